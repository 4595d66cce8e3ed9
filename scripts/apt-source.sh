#!/usr/bin/env bash
# Unpacks Debian's source package PACKAGE into the folder DIR (made if need
# be), adding a deb-src entry for bookworm when the machine has none.
#   bash scripts/apt-source.sh PACKAGE DIR
set -euo pipefail
package=$1
dir=$2
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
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
$SUDO mkdir -p "$dir"
(cd "$dir" && $SUDO apt-get source -qq "$package" >/dev/null 2>&1) || {
  # A list fetched before the deb-src entry was added knows no sources.
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  (cd "$dir" && $SUDO apt-get source -qq "$package" >/dev/null)
}
