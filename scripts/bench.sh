#!/usr/bin/env bash
# Installs what the benchmark needs, builds it in Release (build-bench) and
# runs it: one markdown table on stdout, progress on stderr. Extra arguments
# go to the benchmark (e.g. --reps 3 --line-reps 1). With --wine, the
# Windows build (scripts/build-windows.sh) is measured under wine at the line
# rate beside nosk; the machine's own serial ports are hidden from wine for
# the run, as in scripts/test-windows.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS=0
wine=0
args=()
for a in "$@"; do
  if [ "$a" = --wine ]; then wine=1; else args+=("$a"); fi
done

bash scripts/install-deps.sh
bash scripts/install-packages.sh lrzsz

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release \
  -DNOSK_BUILD_BENCH=ON -DNOSK_BUILD_GUI=OFF -DNOSK_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target nosk nosk_bench_responder nosk_bench >/dev/null
bench=(build-bench/bench/nosk_bench --nosk build-bench/cli/nosk --responder build-bench/bench/nosk_bench_responder)
if [ "$wine" = 1 ]; then
  bash scripts/build-windows.sh >/dev/null
  bash scripts/install-packages.sh wine64 wine
  bench+=(--wine-exe "$PWD/build-win/cli/nosk.exe")
fi
echo "bench: installed and built in ${SECONDS} s" >&2

# timeout signals the whole process group, children included, if the
# benchmark ever hangs; the benchmark also stops its children itself.
status=0
if [ "$wine" = 1 ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export WINEPREFIX="${NOSK_WINEPREFIX:-${NOSK_CACHE:-/var/cache/ambrel-nosk}/wineprefix}" WINEDEBUG=-all
  $SUDO mkdir -p "$WINEPREFIX"
  # A wineserver started outside would keep the real ports: stop it first.
  wineserver -k 2>/dev/null || true
  $SUDO env WINEPREFIX="$WINEPREFIX" WINEDEBUG=-all unshare -m bash -c '
    for port in /dev/ttyS*; do [ -e "$port" ] && mount --bind /dev/null "$port"; done
    status=0
    timeout --kill-after=10 900 "$@" || status=$?
    wineserver -k 2>/dev/null || true
    exit $status' bench "${bench[@]}" "${args[@]}" || status=$?
else
  timeout --kill-after=10 600 "${bench[@]}" "${args[@]}" || status=$?
fi
echo "bench: total run time ${SECONDS} s (install, build and benchmark)"
exit "$status"
