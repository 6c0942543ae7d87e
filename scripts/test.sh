#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine and runs every test, in these stages:
#
#   deps      system packages (apt-get) and npm packages (npm ci)
#   checks    the host's layer check, the code's format, and the host core under clang's
#             thread-safety analysis
#   native    native Linux build + ctest (host core, stand-ins, window shell); the same tests
#             under AddressSanitizer + UndefinedBehaviorSanitizer, each fuzz target for 30 s,
#             and the host core and platform layer under ThreadSanitizer
#   windows   mingw-w64 cross build + the Win32 tests under Wine
#   packages  the .deb and the Windows installer made, installed and started
#   node      the page in headless Chromium, the real window and the whole client end to end
#   bench     every benchmark figure taken once with small lists (bench/run.sh --quick): fails
#             when a figure can no longer be taken; its goals are shown, not enforced
#
#   bash scripts/test.sh                 every stage, in this order
#   bash scripts/test.sh native node     the named stages only, in the order above; a stage
#                                        builds what it needs itself ("deps" is always run)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

all_stages=(deps checks native windows packages node bench)
if (($#)); then
  for s in "$@"; do
    [[ " ${all_stages[*]} " == *" $s "* ]] || { echo "unknown stage: $s (stages: ${all_stages[*]})" >&2; exit 2; }
  done
  wanted=" deps $* "
else
  wanted=" ${all_stages[*]} "
fi
want() { [[ "$wanted" == *" $1 "* ]]; }

native_build() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRAVA_TEST_BUILD=ON >/dev/null
  cmake --build build -j "$jobs"
}

windows_build() {
  cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
  cmake --build build-win -j "$jobs"
}

if want deps; then
  echo "== dependencies"
  bash scripts/install-deps.sh
  if [ -f package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi

if want checks; then
  echo "== layer check"
  bash scripts/check-layers.sh

  echo "== format check"
  bash scripts/format.sh --check

  echo "== lock discipline: the host core under clang's thread-safety analysis"
  CC=clang CXX=clang++ cmake -S . -B build-tsa -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=OFF \
    -DCMAKE_CXX_FLAGS="-Wthread-safety -Wthread-safety-beta -Werror" >/dev/null
  cmake --build build-tsa --target kestrava_core -j "$jobs"
fi

if want native; then
  echo "== native build"
  native_build

  echo "== native tests"
  (cd build && ctest --output-on-failure -j "$jobs")

  echo "== native tests under AddressSanitizer + UndefinedBehaviorSanitizer (and the fuzz targets' build)"
  bash sanitizers/run.sh asan build-asan

  echo "== fuzz targets, 30 s each"
  KESTRAVA_FUZZ_BUILD=build-asan bash fuzz/run.sh 30

  echo "== host core and platform tests under ThreadSanitizer"
  bash sanitizers/run.sh tsan build-tsan
fi

if want windows; then
  echo "== Windows cross build"
  windows_build

  echo "== Windows tests under Wine"
  bash scripts/test-wine.sh build-win
fi

if want packages; then
  echo "== packages: the Debian package and the Windows installer, installed and started"
  want windows || windows_build
  bash scripts/package.sh deb build-pkg
  bash scripts/package.sh windows build-win
  KESTRAVA_PACKAGE_BUILD=build-pkg KESTRAVA_PACKAGE_BUILD_WIN=build-win \
    bash scripts/with-display.sh node --test --test-concurrency=1 tests/package
fi

if want node; then
  echo "== page, window and end-to-end tests"
  want native || native_build
  bash scripts/with-display.sh node --test --test-concurrency=1 tests/ui tests/shell tests/e2e
fi

if want bench; then
  echo "== benchmarks, every figure once (goals shown, not enforced)"
  bash bench/run.sh --quick
fi
