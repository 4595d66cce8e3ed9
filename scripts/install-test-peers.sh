#!/usr/bin/env bash
# The real programs the status server's tests talk to: Prometheus scraping
# /metrics and headless Chromium showing the page, both from Debian. The
# tests skip, saying so, only where these cannot be installed.
set -euo pipefail
bash "$(dirname "$0")/install-packages.sh" prometheus chromium-headless-shell
