#!/usr/bin/env bash
# Runs the cross-built Win32 tests under Wine, in a Wine prefix of their own.
set -euo pipefail
build=${1:-build-win}
export WINEPREFIX="$(cd "$build" && pwd)/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
# Whatever happens, leave no Wine server or Windows process of this prefix behind.
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w
fi
# A Windows process left running by a failed check keeps CTest's output pipe open:
# the time-out turns that hang into a failure.
(cd "$build" && ctest --output-on-failure --timeout 300)
