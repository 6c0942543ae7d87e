#!/usr/bin/env bash
# Builds the packages a user installs, from a Release build:
#
#   bash scripts/package.sh [deb] [build-folder]   build-pkg/kestrava_<version>_amd64.deb
#   bash scripts/package.sh windows [build-folder] build-win-pkg/kestrava-setup-<version>.exe
#
# The version is the CMake project version. A real sing-box placed in src-host/binaries/
# (sing-box.exe for Windows) goes into the package as binaries/sing-box; without one the
# package says so and relies on the program's other places to look for the engine. The
# engine file can be named with KESTRAVA_PACKAGE_ENGINE instead. Packages carry no build-time
# fallback path: an installed program never looks in a folder of the building machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

kind=${1:-deb}
jobs=$(nproc)

case "$kind" in
  deb)
    build=${2:-build-pkg}
    engine=${KESTRAVA_PACKAGE_ENGINE:-$root/src-host/binaries/sing-box}
    # Debian's build flags (hardening included), as a Debian package build would use them.
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)" \
      -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
      -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
      -DKESTRAVA_PACKAGE_ENGINE="$engine" -DKESTRAVA_ENGINE_FALLBACK= >/dev/null
    # Only what the package carries; `cmake --build <build> --target package` builds it all.
    cmake --build "$build" --target kestrava kestrava_package_documents -j "$jobs"
    (cd "$build" && cpack -G DEB)
    ;;
  windows)
    build=${2:-build-win-pkg}
    engine=${KESTRAVA_PACKAGE_ENGINE:-$root/src-host/binaries/sing-box.exe}
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
      -DKESTRAVA_PACKAGE_ENGINE="$engine" -DKESTRAVA_ENGINE_FALLBACK= >/dev/null
    cmake --build "$build" --target installer -j "$jobs"
    ;;
  *)
    echo "usage: bash scripts/package.sh [deb|windows] [build-folder]" >&2
    exit 2
    ;;
esac
