#!/usr/bin/env bash
# Builds the Windows programs, checks what the downloads carry, runs the
# Windows builds of the serial, channel, request service and command suites
# under wine, and tests nosk.exe under wine against ptys mapped to COM names,
# on wine's console, and installed by the setup.exe. The machine's own
# serial ports are hidden from wine for the run (on some machines /dev/ttyS0
# is the kernel console, and wine would hand it out as a COM port).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-windows.sh
bash scripts/check-windows-package.sh
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
# The Linux side of the wine tests is a native build of the project's suites.
bash scripts/install-deps.sh
bash scripts/install-packages.sh wine64 wine xvfb xauth xdotool imagemagick

cmake -S . -B build-winetest -DNOSK_WERROR=ON -DNOSK_BUILD_GUI=OFF >/dev/null
cmake --build build-winetest -j"$(nproc)" --target nosk_wine_tests >/dev/null

# NOSK_WINEPREFIX lets two checkouts test side by side without sharing a wineserver.
export WINEPREFIX="${NOSK_WINEPREFIX:-${NOSK_CACHE:-/var/cache/ambrel-nosk}/wineprefix}" WINEDEBUG=-all
export NOSK_EXE="$PWD/build-win/cli/nosk.exe" NOSK_GUI_EXE="$PWD/build-win/app/Ambrel_Nosk.exe"
export NOSK_CONSOLE_SCREEN="$PWD/build-win/tests/nosk_console_screen.exe"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-win/CMakeCache.txt)
export NOSK_SETUP="$PWD/build-win/Ambrel_Nosk-$version-setup.exe"
$SUDO mkdir -p "$WINEPREFIX"
# A wineserver started outside would keep the real ports: stop it first, so
# that a fresh one starts inside the namespace.
wineserver -k 2>/dev/null || true
$SUDO unshare -m bash -c '
  set -e
  for port in /dev/ttyS*; do [ -e "$port" ] && mount --bind /dev/null "$port"; done
  status=0
  ctest --test-dir build-win --output-on-failure || status=$?
  # On a virtual display: one test drives the dialog from the keyboard.
  xvfb-run -a -s "-screen 0 800x600x24" build-winetest/tests/nosk_wine_tests || status=$?
  # The wine desktop the installer started belongs to a display that is
  # gone: the dialog needs a wineserver that starts it again on a new one.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  xvfb-run -a -s "-screen 0 800x600x24" bash scripts/check-windows-gui.sh || status=$?
  wineserver -k 2>/dev/null || true
  exit $status'
