#!/usr/bin/env bash
# Installs the dependencies, then configures and builds into ./build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DNOSK_WERROR=ON >/dev/null
cmake --build build -j"$(nproc)"
