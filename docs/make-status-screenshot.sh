#!/usr/bin/env bash
# Makes docs/status-page.png: the status page of `nosk serve --status` with
# three boards (one under way, one done, one waiting) in headless Chromium,
# taken by the page's own test.
#   bash docs/make-status-screenshot.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bash scripts/install-test-peers.sh
cmake --build "$build" -j2 --target nosk nosk_cli_tests >/dev/null
NOSK_STATUS_SCREENSHOT="$PWD/docs/status-page.png" \
  "$build/tests/nosk_cli_tests" --gtest_filter='StatusPage.RowsAppearAndBarsMoveInChromium'
echo "docs/status-page.png"
