#!/usr/bin/env bash
# Makes docs/screenshot-windows.png: Ambrel_Nosk.exe under wine with its
# window menu open (the About entry at its end). Needs wine, xdotool and
# imagemagick, and bash scripts/build-windows.sh first.
# Run as: xvfb-run -a -s "-screen 0 800x600x24" bash docs/make-screenshot-windows.sh
set -eu
cd "$(dirname "$0")/.."
export WINEDEBUG=-all
wine build-win/app/Ambrel_Nosk.exe >/dev/null 2>&1 &
W=""
for _ in $(seq 1 120); do
  W=$(xdotool search --name '^Ambrel Nosk For Halbrin V1.0$' 2>/dev/null | head -n 1 || true)
  [ -n "$W" ] && break
  sleep 0.5
done
sleep 1
xdotool windowfocus "$W"
xdotool key --window "$W" alt+space
sleep 1.5
import -window root /tmp/shot-win.png
convert /tmp/shot-win.png -trim +repage docs/screenshot-windows.png
wineserver -k
