#!/usr/bin/env bash
# Builds the Debian package build-deb/ambrel-nosk_<version>_amd64.deb: a
# Release build with the prefix /usr and Debian's hardening flags, packed by
# cpack -G DEB, then checked by lintian (any error fails). Installs what it
# needs from Debian's packages. Prints the package's path last.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
bash scripts/install-deps.sh
bash scripts/install-packages.sh dpkg-dev file help2man lintian desktop-file-utils man-db

desktop-file-validate res/ambrel-nosk.desktop
# The flags Debian's own packages are built with (hardening included);
# CMake reads CXXFLAGS and LDFLAGS when it first configures the folder.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
export CXXFLAGS="$CXXFLAGS $CPPFLAGS"
cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DNOSK_WERROR=ON -DNOSK_BUILD_TESTS=OFF -DNOSK_MANPAGE=ON >/dev/null
cmake --build build-deb -j"$(nproc)"
rm -f build-deb/*.deb
(cd build-deb && cpack -G DEB >/dev/null)
deb=$(ls build-deb/*.deb)
# Tags are printed (informational ones too); only errors fail the build.
rc=0
tags=$(lintian --fail-on error --display-info "$deb" 2>&1) || rc=$?
grep -v 'running with root privileges' <<<"$tags" || true
[ "$rc" -eq 0 ] || { echo "build-deb: lintian reports errors"; exit 1; }
echo "build-deb: $(stat -c %s "$deb") bytes, built in $((SECONDS - start)) s"
realpath "$deb"
