#!/usr/bin/env bash
# Installs what the benchmark needs, builds it in Release (build-bench) and
# runs it: one markdown table on stdout, progress on stderr. Extra arguments
# go to the benchmark (e.g. --reps 3 --line-reps 1).
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS=0

bash scripts/install-deps.sh
bash scripts/install-packages.sh lrzsz

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release \
  -DNOSK_BUILD_BENCH=ON -DNOSK_BUILD_GUI=OFF -DNOSK_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target nosk nosk_bench_responder nosk_bench >/dev/null
echo "bench: installed and built in ${SECONDS} s" >&2

# timeout signals the whole process group, children included, if the
# benchmark ever hangs; the benchmark also stops its children itself.
status=0
timeout --kill-after=10 600 build-bench/bench/nosk_bench \
  --nosk build-bench/cli/nosk --responder build-bench/bench/nosk_bench_responder "$@" || status=$?
echo "bench: total run time ${SECONDS} s (install, build and benchmark)"
exit "$status"
