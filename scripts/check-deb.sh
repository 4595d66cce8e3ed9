#!/usr/bin/env bash
# Installs the package that scripts/build-deb.sh made, checks what it put on
# the machine (nosk --version and a demo run, the man pages and nosk(1)'s
# sections, the README in /usr/share/doc, the desktop entry and the window its Exec line opens on a
# virtual display), then purges it and checks that none of its files is
# left. Needs root (CI runs on a throw-away Debian 12); a copy left
# installed by an earlier run is purged first.
set -euo pipefail
cd "$(dirname "$0")/.."
pkg=ambrel-nosk
caption="Ambrel Nosk For Halbrin V1.0"
fail() { echo "check-deb: FAIL: $*"; exit 1; }
shopt -s nullglob
debs=(build-deb/${pkg}_*_amd64.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one build-deb/${pkg}_*_amd64.deb (run scripts/build-deb.sh), found ${#debs[@]}"
deb=$(realpath "${debs[0]}")
version=$(dpkg-deb -f "$deb" Version)

export DEBIAN_FRONTEND=noninteractive
bash scripts/install-packages.sh desktop-file-utils man-db xvfb xauth xdotool
if dpkg -s "$pkg" >/dev/null 2>&1; then
  echo "check-deb: $pkg already installed: purging it first"
  dpkg --purge "$pkg" >/dev/null
fi

apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "$deb" >/dev/null
[ "$(dpkg-query -W -f '${Version}' "$pkg")" = "$version" ] || fail "$pkg $version is not the installed version"
files=$(dpkg -L "$pkg")
echo "check-deb: installed $pkg $version ($(grep -c . <<<"$files") paths)"

# The command, from the PATH, as a user would start it.
[ "$(command -v nosk)" = /usr/bin/nosk ] || fail "nosk on the PATH is $(command -v nosk), not /usr/bin/nosk"
[ "$(nosk --version)" = "nosk $version" ] || fail "nosk --version says '$(nosk --version)', the package is $version"
echo "check-deb: nosk --version: $(nosk --version)"
nosk demo --quiet >/dev/null || fail "nosk demo failed"
echo "check-deb: nosk demo: served and fetched back a 4 MiB image"

# The man pages: found by man, and nosk(1) read section by section: its
# synopsis has every command's usage, each command's section is whole.
[ "$(man -w nosk)" = /usr/share/man/man1/nosk.1.gz ] || fail "man -w nosk: '$(man -w nosk 2>&1)'"
[ "$(man -w Ambrel_Nosk)" = /usr/share/man/man1/Ambrel_Nosk.1.gz ] || fail "man -w Ambrel_Nosk: '$(man -w Ambrel_Nosk 2>&1)'"
bash docs/check-manpage.sh /usr/share/man/man1/nosk.1.gz nosk . /usr/share/man/man1/Ambrel_Nosk.1.gz ||
  fail "nosk(1) does not read as it should"
echo "check-deb: man pages nosk(1) and Ambrel_Nosk(1) found"

# The README and the status page's description, where Debian keeps a
# package's documents: the README whole, each picture by its caption.
doc=/usr/share/doc/$pkg
[ -f "$doc/README.md.gz" ] || fail "no $doc/README.md.gz"
readme=$(zcat "$doc/README.md.gz") || fail "$doc/README.md.gz is not gzip"
[ "$(grep -c '^#' <<<"$readme")" = "$(grep -c '^#' README.md)" ] ||
  fail "$doc/README.md.gz does not hold README.md's headings"
! grep -q '](docs/' <<<"$readme" || fail "$doc/README.md.gz links to files the package does not hold"
[ "$(grep -c '^\[Picture: ' <<<"$readme")" = "$(grep -c '^!\[' README.md)" ] ||
  fail "$doc/README.md.gz does not give each picture by its caption"
grep -q 'described in status-page.txt' <<<"$readme" || fail "the README does not point to status-page.txt"
grep -q 'status page' "$doc/status-page.txt" || fail "no description of the status page in $doc/status-page.txt"
echo "check-deb: $doc holds the README and the status page's description"

# The desktop entry: valid, its icon installed, its Exec line starts our
# program, which opens its window.
entry=/usr/share/applications/$pkg.desktop
[ -f "$entry" ] || fail "no $entry"
desktop-file-validate "$entry" || fail "$entry is not valid"
icon=$(sed -n 's/^Icon=//p' "$entry")
for size in 16 32 48; do
  [ -f "/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png" ] || fail "no ${size}x${size} icon '$icon'"
done
exec_line=$(sed -n 's/^Exec=//p' "$entry")
prog=$(command -v "${exec_line%% *}") || fail "Exec=$exec_line: not on the PATH"
dpkg -S "$prog" | grep -q "^$pkg:" || fail "Exec=$exec_line starts $prog, which is not from $pkg"
# An empty COM folder: the program must not reach a real port while it runs.
comdir=$(mktemp -d)
trap 'rm -rf "$comdir"' EXIT
NOSK_COM_DIR=$comdir xvfb-run -a bash -c '
  $1 >/dev/null 2>&1 &
  app=$!
  win=
  for _ in $(seq 1 40); do
    win=$(xdotool search --onlyvisible --name "^$2\$" 2>/dev/null | head -n 1 || true)
    [ -n "$win" ] && break
    kill -0 $app 2>/dev/null || break
    sleep 0.5
  done
  sleep 2
  alive=no; kill -0 $app 2>/dev/null && alive=yes
  size=$([ -n "$win" ] && xdotool getwindowgeometry "$win" | sed -n "s/ *Geometry: //p")
  kill $app 2>/dev/null || true
  wait $app 2>/dev/null || true
  [ -n "$win" ] || { echo "check-deb: FAIL: no window \"$2\" from Exec=$1"; exit 1; }
  [ $alive = yes ] || { echo "check-deb: FAIL: $1 ended by itself"; exit 1; }
  echo "check-deb: Exec=$1 opened the window \"$2\" ($size) and kept running"
' _ "$exec_line" "$caption"

# Purge, then none of the package's files may be left; folders left must
# belong to another package.
dpkg --purge "$pkg" >/dev/null
! dpkg -s "$pkg" >/dev/null 2>&1 || fail "$pkg still known to dpkg after purge"
left=0
while IFS= read -r path; do
  [ "$path" = /. ] && continue
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    dpkg -S "$path" >/dev/null 2>&1 || { echo "check-deb: left behind: folder $path"; left=1; }
  elif [ -e "$path" ] || [ -L "$path" ]; then
    echo "check-deb: left behind: $path"; left=1
  fi
done <<<"$files"
[ $left -eq 0 ] || fail "files left after purge"
echo "check-deb: purged; none of its $(grep -c . <<<"$files") paths left behind"
