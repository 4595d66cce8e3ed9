#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages.
set -euo pipefail
bash "$(dirname "$0")/install-packages.sh" \
  build-essential cmake make pkg-config ccache \
  libgtest-dev libcli11-dev nlohmann-json3-dev libmd-dev \
  libwxgtk3.2-dev xvfb xauth \
  ser2net
# The status server's HTTP library, built once per machine.
bash "$(dirname "$0")/build-mhd.sh" linux >/dev/null
