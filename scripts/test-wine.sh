#!/usr/bin/env bash
# Runs the cross-built Win32 tests under Wine, in a Wine prefix of their own.
set -euo pipefail
build=${1:-build-win}
export WINEPREFIX="$(cd "$build" && pwd)/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w
fi
(cd "$build" && ctest --output-on-failure)
wineserver -k || true
