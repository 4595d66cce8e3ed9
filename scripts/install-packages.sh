#!/usr/bin/env bash
# Installs Debian packages that are not installed yet: install-packages.sh PKG...
# Nothing is fetched when all of them are there. Another apt or dpkg run
# holding the lock (a desktop's updater, a second script) is waited for, up
# to NOSK_APT_LOCK_WAIT seconds (default 600), with a message saying so.
set -euo pipefail
(( $# )) || { echo "usage: $0 PACKAGE..." >&2; exit 2; }
missing=()
for pkg in "$@"; do
  [ "$(dpkg-query -W -f '${db:Status-Status}' "$pkg" 2>/dev/null)" = installed ] || missing+=("$pkg")
done
(( ${#missing[@]} )) || exit 0
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-packages: need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  SUDO=sudo
else
  SUDO=
fi
wait_secs=${NOSK_APT_LOCK_WAIT:-600}
# apt-get with the lock waited for: first a try that does not wait, so that
# a held lock is told before the wait starts.
apt_get() {
  local err rc=0
  err=$($SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=0 "$@" 2>&1 >/dev/null) || rc=$?
  if [ $rc -ne 0 ] && grep -q 'Could not get lock' <<<"$err"; then
    echo "install-packages: another apt or dpkg is running; waiting up to ${wait_secs} s for its lock..." >&2
    rc=0
    err=$($SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$wait_secs" "$@" 2>&1 >/dev/null) || rc=$?
  fi
  if [ $rc -ne 0 ]; then
    echo "$err" >&2
    echo "install-packages: 'apt-get $*' failed (exit $rc)" >&2
  fi
  return $rc
}
echo "install-packages: installing ${missing[*]}" >&2
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
