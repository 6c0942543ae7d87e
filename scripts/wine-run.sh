#!/usr/bin/env bash
# Runs one cross-built test program under Wine for CTest. Wine's server, its services and any
# Windows process a test leaves behind inherit the standard streams of whoever started them;
# they get a file here instead of CTest's output pipe, which CTest would otherwise wait on
# until its time-out. The program's output is passed on once it has ended.
set -u
out=$(mktemp)
wine "$@" </dev/null >"$out" 2>&1
status=$?
cat "$out"
rm -f "$out"
exit $status
