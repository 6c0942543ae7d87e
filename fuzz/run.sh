#!/usr/bin/env bash
# Builds the fuzz targets (clang's libFuzzer, -DKESTRAVA_FUZZ=ON) and runs each in turn:
#
#   bash fuzz/run.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 300; CI gives 30); all targets unless some are named. The
# build folder is $KESTRAVA_FUZZ_BUILD (default build-fuzz in the checkout). Each target
# starts from its seeds in fuzz/corpus/<target>/ and from what earlier runs in the same
# build folder found (<build>/fuzz/found/<target>/); the seeds are never written to.
# Prints executions, executions per second, covered edges and features per target, and
# fails when a target fails: the input that did it is in <build>/fuzz/artifacts/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-300}
shift || true
build=${KESTRAVA_FUZZ_BUILD:-build-fuzz}
all_targets=(bridge_commands router_message page_file address_check engine_config
             socks5_request http_proxy_request control_plane_request)
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")

# The same configuration as the ASan stage (sanitizers/run.sh asan), whose build folder CI
# hands over, so that nothing is compiled twice.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_C_FLAGS_DEBUG=-g -O1" "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" -DKESTRAVA_FUZZ=ON >/dev/null
cmake --build "$build" --target "${targets[@]/%/_fuzz}" -j "$(nproc)"

out="$build/fuzz"
mkdir -p "$out/artifacts" "$out/logs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
failed=()
summary=()
for t in "${targets[@]}"; do
  mkdir -p "$out/found/$t"
  dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=("-dict=fuzz/dict/$t.dict")
  log="$out/logs/$t.log"
  echo "== fuzz $t: ${seconds}s"
  status=0
  "$out/${t}_fuzz" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$t-" "${dict[@]}" \
    "$out/found/$t" "fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  corpus=$(find "$out/found/$t" "fuzz/corpus/$t" -type f | wc -l)
  line=$(printf '%-22s %10s runs %8s/s  cov %5s  ft %6s  corpus %5s' \
    "$t" "${runs:-?}" "${speed:-?}" "${cov:-?}" "${ft:-?}" "$corpus")
  if [ "$status" -ne 0 ]; then
    line="$line  FAILED (exit $status, see $log)"
    failed+=("$t")
    grep -E 'ERROR|runtime error|==[0-9]+==|^[a-z_0-9]+: |artifact|Test unit written' "$log" | head -20 || true
  fi
  echo "$line"
  summary+=("$line")
done

echo "== fuzz summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "failed: ${failed[*]} (inputs in $out/artifacts/)"
  exit 1
fi
