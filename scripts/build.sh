#!/usr/bin/env bash
# Installs the dependencies, then configures ./build and builds the two
# programs, nosk and Ambrel_Nosk. With --all: everything, the tests too
# (scripts/test.sh does that).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DNOSK_WERROR=ON >/dev/null
if [ "${1:-}" = --all ]; then
  cmake --build build -j"$(nproc)"
else
  cmake --build build -j"$(nproc)" --target nosk Ambrel_Nosk
fi
