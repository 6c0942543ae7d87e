#!/usr/bin/env bash
# Runs the cross-built Win32 tests under Wine, in a Wine prefix of their own.
set -euo pipefail
build=${1:-build-win}
export WINEPREFIX="$(cd "$build" && pwd)/wineprefix"
export WINEDEBUG=-all
# No Mono, no Gecko; and no debugger attached to a program that crashes: it ends at once and
# its test fails, instead of waiting for a debugger nobody answers.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
# The window tests need an X display: Wine's windows go to a private Xvfb, never to the
# display of whoever runs the tests.
if [ -z "${KESTRAVA_WINE_XVFB:-}" ]; then
  exec env KESTRAVA_WINE_XVFB=1 xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi
# Whatever happens, leave no Wine server or Windows process of this prefix behind.
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
# The Wine server and Wine's own services are started here, before CTest, with no standard
# streams of ours: started from inside a test they would inherit CTest's output pipe and
# keep it open after the test has ended, and CTest would wait for them until its time-out.
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
wineboot --init </dev/null >/dev/null 2>&1 || true
# A Windows process left running by a failed check would hold the pipe the same way: the
# time-out turns that hang into a failure.
(cd "$build" && ctest --output-on-failure --timeout 300)
