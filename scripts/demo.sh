#!/bin/sh
# Builds everything, the Windows and the AArch64 libraries first so that the jar carries the
# natives of both systems and both processors, then runs the demo from the jar:
# java -jar build/bpnet-all.jar.
#   scripts/demo.sh [--seconds S] [--checked N] [--info] [--help]
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

echo "building the Windows libraries (build-win)..."
cmake -S . -B build-win -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >/dev/null
cmake --build build-win -j "$jobs" \
    --target bpnet_libraries >/dev/null
echo "building the AArch64 Linux libraries (build-arm64)..."
cmake -S . -B build-arm64 -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake >/dev/null
cmake --build build-arm64 -j "$jobs" --target bpnet_libraries >/dev/null
echo "building the Linux libraries and bpnet-all.jar (build)..."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs" >/dev/null
echo
exec java -jar build/bpnet-all.jar "$@"
