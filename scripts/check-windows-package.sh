#!/usr/bin/env bash
# Checks what the Windows downloads carry, from the files themselves: for
# nosk.exe and Ambrel_Nosk.exe the version information (read back with
# windres), the manifest, and the product's icon as the first icon group,
# the one the shell, the Start-menu link and the uninstall entry show
# (index 0; read with wrestool and compared with res/nosk.ico byte for
# byte); the setup.exe beside the zip, and Windows line ends in the zip's
# README.txt.
#   bash scripts/check-windows-package.sh [BUILD_DIR]   (default build-win)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-packages.sh binutils-mingw-w64-x86-64 unzip icoutils
build=${1:-build-win}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "check-windows-package: no project version in $build/CMakeCache.txt"; exit 1; }
status=0
fail() { echo "check-windows-package: $*"; status=1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for exe in "$build/cli/nosk.exe" "$build/app/Ambrel_Nosk.exe"; do
  name=$(basename "$exe")
  resources=$(x86_64-w64-mingw32-windres -i "$exe" -O rc 2>/dev/null) || { fail "windres cannot read $exe"; continue; }
  for value in "FileVersion\", \"$version" "ProductVersion\", \"$version" "ProductName\", \"Ambrel_Nosk" \
               "CompanyName\", \"Ambrel_Nosk maintainers" "LegalCopyright\", \"Copyright Ambrel_Nosk maintainers"; do
    grep -qF "VALUE \"$value\"" <<<"$resources" || fail "$name has no version value ${value%%\"*} \"${value#*\", \"}\""
  done
  # The manifest, as Windows reads it: resource 1 of type 24.
  if wrestool -x --raw -t 24 -n 1 "$exe" >"$work/manifest" 2>/dev/null && [ -s "$work/manifest" ]; then
    grep -q '<assembly' "$work/manifest" || fail "$name: its manifest is no assembly manifest"
  else
    fail "$name has no manifest"
  fi
  # The first group in the resource directory's order (named ones sort
  # before numbered ones): the product's icon, with all its pictures.
  first=$(wrestool -l -t 14 "$exe" 2>/dev/null | head -n 1 | sed -n "s/.*--name=\([^ ]*\) .*/\1/p" | tr -d "'")
  if [ -z "$first" ]; then
    fail "$name has no icon"
    continue
  fi
  rm -f "$work"/*.ico
  wrestool -x -t 14 -n "$first" -o "$work/" "$exe" 2>/dev/null
  ico=$(ls "$work"/*.ico 2>/dev/null | head -n 1)
  size=$(stat -c %s res/nosk.ico)
  # wrestool pads the file it writes with zeros.
  if [ -z "$ico" ] || ! cmp -s -n "$size" "$ico" res/nosk.ico || [ -n "$(tail -c +$((size + 1)) "$ico" | tr -d '\0' | head -c 1)" ]; then
    fail "$name: its first icon group ($first) is not res/nosk.ico"
  fi
done

[ -f "$build/Ambrel_Nosk-$version-setup.exe" ] || fail "no $build/Ambrel_Nosk-$version-setup.exe"

zip="$build/Ambrel_Nosk-$version-win64.zip"
readme="$work/README.txt"
unzip -p "$zip" "Ambrel_Nosk-$version-win64/README.txt" >"$readme" || fail "no README.txt in $zip"
# Every line end a CR LF: as many lines ending in CR as lines, and some.
lines=$(tr -cd '\n' <"$readme" | wc -c)
crlf=$(grep -c $'\r$' "$readme" || true)
[ "$lines" -gt 10 ] && [ "$crlf" -eq "$lines" ] || fail "README.txt in $zip has $crlf CR LF line ends of $lines"

[ $status -eq 0 ] && echo "check-windows-package: nosk.exe and Ambrel_Nosk.exe $version with the product's icon first, a manifest and version information; setup.exe; README.txt with CR LF line ends"
exit $status
