#!/usr/bin/env bash
# Installs, builds and runs every test. The desktop tests need a display:
# they get a virtual one from xvfb-run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh --all
bash scripts/install-test-peers.sh
xvfb-run -a ctest --test-dir build --output-on-failure -j2 --timeout 300
