#!/usr/bin/env bash
# The Windows build's HTTP server: Debian ships cpp-httplib split into a
# header and a Linux library, so the Windows build compiles the single
# header of Debian's own source package instead. Fetched once per machine
# into $NOSK_CACHE (default /var/cache/ambrel-nosk)/cpp-httplib; prints that
# folder on its last line.
set -euo pipefail
cache="${NOSK_CACHE:-/var/cache/ambrel-nosk}"
dest="$cache/cpp-httplib"
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
$SUDO mkdir -p "$cache"
exec 8>"$cache/.httplib-lock"
flock 8
if [ -f "$dest/httplib.h" ] && [ -f "$dest/.complete" ]; then
  echo "$dest"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$(dirname "$(readlink -f "$0")")/apt-source.sh" cpp-httplib "$work"
src=$(find "$work" -maxdepth 1 -type d -name 'cpp-httplib-*' | head -n 1)
[ -f "$src/httplib.h" ] || { echo "fetch-httplib-windows: no httplib.h in Debian's source package" >&2; exit 1; }
$SUDO mkdir -p "$dest"
$SUDO cp "$src/httplib.h" "$src/LICENSE" "$dest/"
$SUDO touch "$dest/.complete"
echo "$dest"
