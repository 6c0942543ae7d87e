#!/usr/bin/env bash
# The native tests under clang's sanitizers:
#
#   bash sanitizers/run.sh asan [BUILD]   AddressSanitizer + UndefinedBehaviorSanitizer (no
#                                         recovery): the host's test programs (core, platform,
#                                         shell, app) and the stand-ins with their tests
#   bash sanitizers/run.sh tsan [BUILD]   ThreadSanitizer: the host core and its concurrency
#                                         tests, and the platform layer (processes, GSettings)
#
# BUILD defaults to build-asan / build-tsan in the checkout. Every process the tests start
# (test engines and stand-ins included) writes its reports to <BUILD>/sanitizer-reports/,
# not to its standard error, so that tests comparing output are not disturbed and nothing
# is lost with a child's discarded output. The stage fails on a failing test and on any
# report. Suppressions (sanitizers/*.supp) hold only findings inside system libraries.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mode=${1:?usage: sanitizers/run.sh asan|tsan [BUILD]}
jobs=$(nproc)

case "$mode" in
  asan)
    # The fuzz targets' configuration (fuzz/run.sh): ASan and UBSan without recovery over the
    # whole build, plus the fuzzer's coverage instrumentation, so that CI compiles once for
    # the tests here and the fuzz targets after them.
    build=${2:-build-asan}
    CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      "-DCMAKE_C_FLAGS_DEBUG=-g -O1" "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" -DKESTRAVA_FUZZ=ON >/dev/null
    cmake --build "$build" -j "$jobs"
    ;;
  tsan)
    build=${2:-build-tsan}
    CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      "-DCMAKE_C_FLAGS_DEBUG=-g -O1" "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" \
      "-DCMAKE_C_FLAGS=-fsanitize=thread -fno-omit-frame-pointer" \
      "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer" \
      -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread >/dev/null
    cmake --build "$build" -j "$jobs" --target kestrava_core_tests kestrava_platform_tests \
      kestrava_platform_missing_schema_tests kestrava_platform_store_tests
    ;;
  *)
    echo "unknown mode: $mode (asan or tsan)" >&2
    exit 2
    ;;
esac

case "$build" in
  /*) reports="$build/sanitizer-reports" ;;
  *) reports="$root/$build/sanitizer-reports" ;;
esac
rm -rf "$reports"
mkdir -p "$reports"
supp="$root/sanitizers"
export ASAN_OPTIONS="log_path=$reports/report:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="log_path=$reports/report:print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="log_path=$reports/report:suppressions=$supp/tsan.supp:print_suppressions=0:second_deadlock_stack=1"

status=0
# Programs that were not built for this stage appear to ctest as <program>_NOT_BUILT.
(cd "$build" && ctest --output-on-failure -j "$jobs" -E '_NOT_BUILT$') || status=$?

if compgen -G "$reports/*" >/dev/null; then
  echo "== sanitizer reports ($mode)"
  for f in "$reports"/*; do
    echo "-- $f"
    cat "$f"
  done
  status=1
fi
exit "$status"
