#!/usr/bin/env bash
# Checks what the Windows downloads carry, from the files themselves: the
# version information and icon of nosk.exe (read back with windres), the
# setup.exe beside the zip, and Windows line ends in the zip's README.txt.
#   bash scripts/check-windows-package.sh [BUILD_DIR]   (default build-win)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-packages.sh binutils-mingw-w64-x86-64 unzip
build=${1:-build-win}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "check-windows-package: no project version in $build/CMakeCache.txt"; exit 1; }
status=0
fail() { echo "check-windows-package: $*"; status=1; }

resources=$(x86_64-w64-mingw32-windres -i "$build/cli/nosk.exe" -O rc 2>/dev/null) || fail "windres cannot read $build/cli/nosk.exe"
grep -q "VALUE \"FileVersion\", \"$version\"" <<<"$resources" || fail "nosk.exe has no FileVersion $version"
grep -q "VALUE \"ProductName\", \"Ambrel_Nosk\"" <<<"$resources" || fail "nosk.exe has no ProductName"
grep -q "RT_GROUP_ICON" <<<"$resources" || fail "nosk.exe has no icon"

[ -f "$build/Ambrel_Nosk-$version-setup.exe" ] || fail "no $build/Ambrel_Nosk-$version-setup.exe"

zip="$build/Ambrel_Nosk-$version-win64.zip"
readme=$(mktemp)
trap 'rm -f "$readme"' EXIT
unzip -p "$zip" "Ambrel_Nosk-$version-win64/README.txt" >"$readme" || fail "no README.txt in $zip"
# Every line end a CR LF: as many lines ending in CR as lines, and some.
lines=$(tr -cd '\n' <"$readme" | wc -c)
crlf=$(grep -c $'\r$' "$readme" || true)
[ "$lines" -gt 10 ] && [ "$crlf" -eq "$lines" ] || fail "README.txt in $zip has $crlf CR LF line ends of $lines"

[ $status -eq 0 ] && echo "check-windows-package: nosk.exe $version with icon and version information; setup.exe; README.txt with CR LF line ends"
exit $status
