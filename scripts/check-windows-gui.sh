#!/usr/bin/env bash
# Starts Ambrel_Nosk.exe under wine on a virtual display, finds its window by
# caption, opens the window menu with Alt+Space and picks its last entry,
# where the About entry goes (wine puts an "About Wine" of its own above it,
# with the same access key); passes when the About box shows. With a file
# argument, also saves there a picture of the window with its menu open (the
# README's docs/screenshot-windows.png).
#   xvfb-run -a -s "-screen 0 800x600x24" bash scripts/check-windows-gui.sh [shot.png]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-packages.sh wine64 wine xvfb xauth xdotool imagemagick
exe=build-win/app/Ambrel_Nosk.exe
[ -f "$exe" ] || { echo "check-windows-gui: no $exe (run scripts/build-windows.sh)"; exit 1; }
export WINEDEBUG=-all
wine "$exe" >/dev/null 2>&1 &
app=$!
trap 'kill $app 2>/dev/null || true; wineserver -k 2>/dev/null || true' EXIT
# The first window whose caption matches, waited for up to $2 half-seconds.
find_window() {
  local id=""
  for _ in $(seq 1 "$2"); do
    id=$(xdotool search --name "$1" 2>/dev/null | head -n 1 || true)
    [ -n "$id" ] && break
    sleep 0.5
  done
  echo "$id"
}
win=$(find_window '^Ambrel Nosk For Halbrin V1.0$' 120)
[ -n "$win" ] || { echo "check-windows-gui: no window captioned \"Ambrel Nosk For Halbrin V1.0\""; exit 1; }
echo "check-windows-gui: main window found"
sleep 1
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus "$win"
xdotool key --window "$win" alt+space
sleep 1
if [ $# -ge 1 ]; then
  import -window root /tmp/check-windows-gui.png
  convert /tmp/check-windows-gui.png -trim +repage "$1"
  echo "check-windows-gui: picture in $1"
fi
xdotool key End Return
about=$(find_window '^About Ambrel_Nosk$' 20)
[ -n "$about" ] || { echo "check-windows-gui: the window menu has no About entry that opens the About box"; exit 1; }
echo "check-windows-gui: the window menu's About entry opens the About box"
