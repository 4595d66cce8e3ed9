#!/usr/bin/env bash
# Builds the fuzz targets with clang under ASan and UBSan and runs each for a
# bounded time: fuzz.sh [seconds-per-target, default 30]. The seeds are copied
# to a temporary corpus so the tree stays as it is; crash inputs and full logs
# are kept under build-fuzz/. Exits non-zero if any target fails.
set -euo pipefail
cd "$(dirname "$0")/.."

secs="${1:-30}"
if ! [[ "$secs" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds-per-target]" >&2
  exit 2
fi

# The project's own dependencies (cmake, CLI11, ...), then clang with its
# fuzzer and sanitizer runtimes.
bash scripts/install-deps.sh
bash scripts/install-packages.sh clang libclang-rt-14-dev

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DNOSK_BUILD_FUZZ=ON -DNOSK_BUILD_GUI=OFF \
  -DNOSK_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz_stream fuzz_responder fuzz_telnet >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
out=build-fuzz/fuzz-results
mkdir -p "$out"

export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

status=0
run() {
  local name=$1 max_len=$2
  local log="$out/$name.log"
  rm -rf "$out/$name-crashes"
  mkdir -p "$out/$name-crashes"
  cp -r "fuzz/corpus/$name" "$work/$name"
  if "build-fuzz/fuzz/fuzz_$name" -max_total_time="$secs" -max_len="$max_len" -print_final_stats=1 \
      -artifact_prefix="$out/$name-crashes/" "$work/$name" >"$log" 2>&1; then
    echo "fuzz_$name: $(grep 'stat::number_of_executed_units' "$log")"
  else
    echo "fuzz_$name: FAILED (full log: $log)"
    grep -m3 -E 'reply check failed|ERROR: |runtime error' "$log" || true
    tail -n 25 "$log"
    ls "$out/$name-crashes"/* 2>/dev/null | sed 's/^/  input kept: /' || true
    status=1
  fi
}

run stream 2048
run responder 64
run telnet 4096
exit $status
