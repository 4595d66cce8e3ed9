#!/usr/bin/env bash
# Makes docs/screenshot.png: the desktop program serving a file to a device
# played by `nosk fetch`, over a socat pty pair, under Xvfb with a small
# window manager; installs what it needs (openbox socat xdotool imagemagick).
# Run as: xvfb-run -a -s "-screen 0 760x260x24" bash docs/make-screenshot.sh
set -eu
cd "$(dirname "$0")/.."
bash scripts/install-packages.sh openbox socat xdotool imagemagick
B=${BUILD:-build}
head -c 1048576 /dev/urandom > /tmp/firmware.bin
openbox >/dev/null 2>&1 &
socat pty,raw,echo=0,link=/tmp/nA pty,raw,echo=0,link=/tmp/nB & S=$!
sleep 1
"$B/app/Ambrel_Nosk" & P=$!
sleep 2
W=$(xdotool search --name "Ambrel Nosk For" | head -1)
xdotool windowactivate --sync "$W"
xdotool key --window "$W" ctrl+a
xdotool type --delay 30 "/tmp/nA"          # a device path typed into the port list
xdotool mousemove 631 148 click 1           # File
sleep 1.5
xdotool key ctrl+l
xdotool type --delay 20 "/tmp/firmware.bin"
xdotool key Return
sleep 1
xdotool mousemove 130 182 click 1           # Send
sleep 0.5
"$B/cli/nosk" fetch --port /tmp/nB --length 640000 --block 4096 --quiet
sleep 0.5
import -window root /tmp/shot.png
convert /tmp/shot.png -crop 632x146+65+67 +repage docs/screenshot.png
kill "$P" "$S"
