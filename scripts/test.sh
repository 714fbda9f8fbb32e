#!/bin/sh
# Builds everything and runs every test: the Linux libraries, the jar and their suites (the
# AArch64 builds' Java suite on an arm64 JVM under qemu among them), the AArch64 builds' engine
# suites under qemu, then the Windows builds' suites under wine.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh --test
jobs=$(nproc)

# The Windows libraries first, so that the jar built next carries the natives of both systems.
cmake -S . -B build-win -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DBPNET_LINUX_BUILD_DIR="$PWD/build" >/dev/null
cmake --build build-win -j "$jobs" --target bpnet_libraries
# The AArch64 libraries too, cross-built, with their tests.
cmake -S . -B build-arm64 -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
    -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake >/dev/null
cmake --build build-arm64 -j "$jobs"

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")
(cd build-arm64 && ctest --output-on-failure -j "$jobs")

# The Windows tests compare the DLLs with the Linux libraries just built, and load the DLLs
# bundled in the jar.
cmake --build build-win -j "$jobs"
# wine's helper processes keep CTest's output pipe open unless the server is up before the tests
export WINEPREFIX="$PWD/build-win/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
mkdir -p "$WINEPREFIX"  # the server needs the folder; wineboot fills it on the first run
/usr/lib/wine/wineserver -p >/dev/null 2>&1
/usr/lib/wine/wine64 wineboot >/dev/null 2>&1 || true
status=0
(cd build-win && ctest --output-on-failure) || status=$?
/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
exit $status
