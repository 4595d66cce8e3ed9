#!/usr/bin/env bash
# Stands in for nosk in the benchmark (--nosk bench/nosk-under-wine.sh) to
# measure nosk.exe under wine: the pty path given with --port is handed to
# wine as COM(100+N) for /dev/pts/N, which `--map` has mapped in wine's
# registry beforehand (`bash bench/nosk-under-wine.sh --map` once).
# NOSK_EXE names nosk.exe.
set -euo pipefail
if [ "${1:-}" = --map ]; then
  reg=$(mktemp --suffix=.reg)
  { printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
    for n in $(seq 0 99); do printf '"COM%d"="/dev/pts/%d"\r\n' $((100 + n)) "$n"; done; } >"$reg"
  wine regedit /S "$reg" >/dev/null 2>&1
  rm -f "$reg"
  wineserver -k 2>/dev/null || true
  exit 0
fi
args=("$@")
for i in "${!args[@]}"; do
  if [ "${args[$i]}" = --port ]; then
    pts=${args[$((i + 1))]}
    args[$((i + 1))]="COM$((100 + ${pts#/dev/pts/}))"
  fi
done
exec wine "$NOSK_EXE" "${args[@]}"
