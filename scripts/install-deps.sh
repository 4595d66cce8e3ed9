#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake pkg-config \
  libgtest-dev libcli11-dev \
  libwxgtk3.2-dev xvfb xauth \
  ser2net \
  >/dev/null
