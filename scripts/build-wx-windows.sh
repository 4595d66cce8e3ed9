#!/usr/bin/env bash
# Cross-builds wxWidgets for Windows (static, core and base only) from
# Debian's own source package, once per machine, into a cache folder outside
# the source tree: $NOSK_CACHE (default /var/cache/ambrel-nosk). Later builds
# and CI runs on the same machine find it there and skip this step.
# Prints the install prefix on its last line.
set -euo pipefail
cache="${NOSK_CACHE:-/var/cache/ambrel-nosk}"
prefix="$cache/wx-3.2-msw-static"
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
$SUDO mkdir -p "$cache"
# One build at a time; a second run waits for the first and then finds it.
exec 9>"$cache/.wx-lock"
flock 9
if [ -x "$prefix/bin/wx-config" ] && [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
bash "$(dirname "$(readlink -f "$0")")/install-packages.sh" make g++-mingw-w64-x86-64-posix

work="$cache/wx-src"
$SUDO rm -rf "$work"
bash "$(dirname "$(readlink -f "$0")")/apt-source.sh" wxwidgets3.2 "$work"
cd "$work"
srcdir=$(find . -maxdepth 1 -type d -name 'wxwidgets3.2-*' | head -n 1)
mkdir -p build-msw
cd build-msw
# Only what the dialog uses; SVG must be off without libpng, and the +dfsg
# source carries no bundled image libraries.
"../$srcdir/configure" --prefix="$prefix" --host=x86_64-w64-mingw32 \
  CC=x86_64-w64-mingw32-gcc-posix CXX=x86_64-w64-mingw32-g++-posix \
  --disable-shared --with-msw --without-zlib --without-libpng --without-libjpeg --without-libtiff \
  --without-expat --without-regex --without-liblzma --without-nanosvg --without-opengl --disable-svg \
  --disable-xrc --disable-html --disable-webview --disable-mediactrl --disable-stc --disable-richtext \
  --disable-propgrid --disable-ribbon --disable-aui --disable-sound --disable-tests >configure.log 2>&1 ||
  { tail -n 30 configure.log >&2; exit 1; }
make -j"$(nproc)" >make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
make install >install.log 2>&1 || { tail -n 20 install.log >&2; exit 1; }
touch "$prefix/.complete"
cd /
rm -rf "$work"
echo "$prefix"
