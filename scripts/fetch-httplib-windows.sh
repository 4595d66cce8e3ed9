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
export DEBIAN_FRONTEND=noninteractive
# Source packages need a deb-src entry; Debian's default sources have none.
src_list=/etc/apt/sources.list.d/ambrel-nosk-src.sources
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
  $SUDO tee "$src_list" >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
fi
bash "$(dirname "$(readlink -f "$0")")/install-packages.sh" dpkg-dev
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source -qq cpp-httplib >/dev/null 2>&1) || {
  # A list fetched before the deb-src entry was added knows no sources.
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  (cd "$work" && apt-get source -qq cpp-httplib >/dev/null)
}
src=$(find "$work" -maxdepth 1 -type d -name 'cpp-httplib-*' | head -n 1)
[ -f "$src/httplib.h" ] || { echo "fetch-httplib-windows: no httplib.h in Debian's source package" >&2; exit 1; }
$SUDO mkdir -p "$dest"
$SUDO cp "$src/httplib.h" "$src/LICENSE" "$dest/"
$SUDO touch "$dest/.complete"
echo "$dest"
