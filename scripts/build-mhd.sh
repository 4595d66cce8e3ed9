#!/usr/bin/env bash
# Builds the status server's HTTP library, libmicrohttpd, from Debian's own
# source package with the project's patches (scripts/mhd-*.patch): static, without HTTPS (Debian's binary package links GnuTLS,
# which nosk must not load), once per machine and target, into a cache folder
# outside the source tree: $NOSK_CACHE (default /var/cache/ambrel-nosk).
#   bash scripts/build-mhd.sh [linux|windows]     (default linux)
# Prints the install prefix on its last line.
set -euo pipefail
target=${1:-linux}
cache="${NOSK_CACHE:-/var/cache/ambrel-nosk}"
version=0.9.75
# Bumped with every change to the patches or the options, so that a cached
# build of other sources is never taken.
build=1
prefix="$cache/mhd-$version-$build-$target"
here=$(dirname "$(readlink -f "$0")")
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
$SUDO mkdir -p "$cache"
# One build at a time; a second run waits for the first and then finds it.
exec 7>"$cache/.mhd-lock"
flock 7
if [ -f "$prefix/lib/libmicrohttpd.a" ] && [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
case "$target" in
  linux)
    bash "$here/install-packages.sh" make gcc patch
    host=()
    tools=(CC=gcc)
    # Linked into nosk's executables, which are position independent.
    cflags="-O2 -fPIC"
    ;;
  windows)
    bash "$here/install-packages.sh" make patch g++-mingw-w64-x86-64-posix
    host=(--host=x86_64-w64-mingw32)
    tools=(CC=x86_64-w64-mingw32-gcc-posix)
    cflags="-O2"
    ;;
  *) echo "build-mhd: the target is linux or windows, not '$target'" >&2; exit 2 ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$here/apt-source.sh" libmicrohttpd "$work"
src=$(find "$work" -maxdepth 1 -type d -name "libmicrohttpd-$version" | head -n 1)
[ -n "$src" ] || { echo "build-mhd: Debian's source package is not libmicrohttpd $version" >&2; exit 1; }
for p in "$here"/mhd-*.patch; do
  patch -d "$src" -p1 --quiet --forward <"$p" || { echo "build-mhd: $p does not apply" >&2; exit 1; }
done
mkdir -p "$work/build"
cd "$work/build"
# Only the server core: no TLS, no authentication, no form parsing.
"$src/configure" --prefix="$prefix" "${host[@]}" "${tools[@]}" CFLAGS="$cflags" \
  --disable-shared --enable-static --disable-https --disable-curl --disable-doc --disable-examples \
  --disable-postprocessor --disable-bauth --disable-dauth --disable-httpupgrade --disable-nls \
  --disable-messages --without-gnutls >configure.log 2>&1 ||
  { tail -n 30 configure.log >&2; exit 1; }
grep -q '^#define HTTPS_SUPPORT' MHD_config.h && { echo "build-mhd: HTTPS was left on" >&2; exit 1; }
make -j"$(nproc)" -C src/microhttpd >make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
$SUDO make -C src/microhttpd install >install.log 2>&1 || { tail -n 20 install.log >&2; exit 1; }
$SUDO make -C src/include install >>install.log 2>&1 || { tail -n 20 install.log >&2; exit 1; }
$SUDO install -m 644 "$src/COPYING" "$prefix/COPYING"
$SUDO touch "$prefix/.complete"
echo "$prefix"
