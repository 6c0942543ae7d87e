#!/usr/bin/env bash
# Builds what the benchmarks need in build/ (KESTRAVA_BUILD_DIR to change it) and prints the
# client's figures against the baselines measured in the same run (medians, ratios), each
# with its goal and "met" or "MISSED".
#
#   bash bench/run.sh                      every figure
#   bash bench/run.sh start roundtrip      some of: start roundtrip connect nodes memory light
#                                          measure live
#   BENCH_RUNS=11 bash bench/run.sh        runs per figure (default 7)
#   bash bench/run.sh --markdown FILE      also write the table to FILE
#   bash bench/run.sh --quick              every figure once with small lists, and the page's
#                                          own figures in headless Chromium (bench/page.mjs)
#                                          at 2,000 nodes, and its connections view with 2,000
#                                          open connections (bench/connections.mjs): goals
#                                          shown, not enforced; fails
#                                          only when a figure cannot be taken (the test
#                                          command's "bench" stage)
#
# Every wait has a limit: a figure that cannot be taken fails with its reason, the others are
# still taken, and the run exits non-zero. The connect figure starts the engine stand-in on
# the fixed port 127.0.0.1:2080, which must be free. Figures are timings on a shared machine:
# run it when nothing else is busy.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${KESTRAVA_BUILD_DIR:-build}
quick=false
for a in "$@"; do [ "$a" = --quick ] && quick=true; done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRAVA_TEST_BUILD=ON >/dev/null
cmake --build "$build" -j2 --target kestrava kestrava-test kestrava-bench-bare \
  kestrava-bench-connect sing-box kestrava-control-plane kestrava-socks-node kestrava_fake_logind
status=0
KESTRAVA_BUILD_DIR="$build" bash scripts/with-display.sh node bench/bench.mjs "$@" || status=$?
if $quick; then
  echo "== the page's own figures in headless Chromium, 2,000 nodes, one run"
  BENCH_RUNS=1 node bench/page.mjs 2000 || status=$?
  echo "== the connections view in headless Chromium, 2,000 open connections updated once a second"
  node bench/connections.mjs 2000 || status=$?
fi
exit "$status"
