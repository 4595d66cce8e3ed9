#!/usr/bin/env bash
# Builds the Windows programs into build-win/: nosk.exe, Ambrel_Nosk.exe,
# build-win/Ambrel_Nosk-<version>-win64.zip and the installer
# build-win/Ambrel_Nosk-<version>-setup.exe (NSIS). Installs what it needs from
# Debian's packages; wxWidgets for Windows is cross-built once per machine and
# kept outside the tree (scripts/build-wx-windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
# googletest's source (libgtest-dev) builds the Windows suites; CLI11 and
# the JSON library are header only and serve both platforms.
bash scripts/install-packages.sh \
  cmake make g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libcli11-dev libgtest-dev nlohmann-json3-dev zip \
  nsis
# The status server's HTTP library, cross-built once per machine.
mhd=$(bash scripts/build-mhd.sh windows | tail -n 1)

wx=$(bash scripts/build-wx-windows.sh | tail -n 1)
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DNOSK_WERROR=ON -DNOSK_BUILD_GUI=ON -DNOSK_BUILD_TESTS=ON -DwxWidgets_CONFIG_EXECUTABLE="$wx/bin/wx-config" -DNOSK_MHD_DIR="$mhd" >/dev/null
cmake --build build-win -j"$(nproc)"
(cd build-win && cpack -G ZIP >/dev/null)
cmake --build build-win --target setup >/dev/null
ls -l build-win/cli/nosk.exe build-win/app/Ambrel_Nosk.exe build-win/Ambrel_Nosk-*-win64.zip build-win/Ambrel_Nosk-*-setup.exe
