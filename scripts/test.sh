#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine and runs every test:
#   1. system packages and npm packages
#   2. the host's layer check, and its core under clang's thread-safety analysis
#   3. native Linux build + ctest (host core, stand-ins, window shell); the same tests under
#      AddressSanitizer + UndefinedBehaviorSanitizer, each fuzz target for 30 s, and the host
#      core and platform layer under ThreadSanitizer (sanitizers/run.sh, fuzz/run.sh)
#   4. mingw-w64 cross build + the Win32 tests under Wine
#   5. the packages: the .deb and the Windows installer made, installed and started
#   6. the page in headless Chromium, the real window and the whole client end to end (node --test)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

echo "== dependencies"
bash scripts/install-deps.sh
if [ -f package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

echo "== layer check"
bash scripts/check-layers.sh

echo "== lock discipline: the host core under clang's thread-safety analysis"
CC=clang CXX=clang++ cmake -S . -B build-tsa -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=OFF \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Wthread-safety-beta -Werror" >/dev/null
cmake --build build-tsa --target kestrava_core -j "$jobs"

echo "== native build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRAVA_TEST_BUILD=ON >/dev/null
cmake --build build -j "$jobs"

echo "== native tests"
(cd build && ctest --output-on-failure -j "$jobs")

echo "== native tests under AddressSanitizer + UndefinedBehaviorSanitizer (and the fuzz targets' build)"
bash sanitizers/run.sh asan build-asan

echo "== fuzz targets: 8 targets, 30 s each"
KESTRAVA_FUZZ_BUILD=build-asan bash fuzz/run.sh 30

echo "== host core and platform tests under ThreadSanitizer"
bash sanitizers/run.sh tsan build-tsan

echo "== Windows cross build"
cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build build-win -j "$jobs"

echo "== Windows tests under Wine"
bash scripts/test-wine.sh build-win

echo "== packages: the Debian package and the Windows installer, installed and started"
bash scripts/package.sh deb build-pkg
bash scripts/package.sh windows build-win
KESTRAVA_PACKAGE_BUILD=build-pkg KESTRAVA_PACKAGE_BUILD_WIN=build-win \
  bash scripts/with-display.sh node --test --test-concurrency=1 tests/package

echo "== page, window and end-to-end tests"
node_tests=()
for d in tests/ui tests/shell tests/e2e; do
  [ -d "$d" ] && node_tests+=("$d")
done
if ((${#node_tests[@]})); then
  bash scripts/with-display.sh node --test --test-concurrency=1 "${node_tests[@]}"
fi
