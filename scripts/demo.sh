#!/bin/sh
# Builds the libraries of both systems and both processors and the jar, the Windows and the
# AArch64 libraries first so that the jar carries the natives of all, then runs the demo from the
# jar: java -jar build/bpnet-all.jar. Builds no test (scripts/test.sh does) and installs only what
# this build needs.
#   scripts/demo.sh [--seconds S] [--checked N] [--info] [--help]
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

echo "1/4 building the Windows libraries (build-win)..."
cmake -S . -B build-win -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >/dev/null
cmake --build build-win -j "$jobs" --target bpnet_libraries
echo "2/4 building the AArch64 Linux libraries (build-arm64)..."
cmake -S . -B build-arm64 -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake >/dev/null
cmake --build build-arm64 -j "$jobs" --target bpnet_libraries
echo "3/4 building the Linux libraries, bpnet-all.jar and build/maven-repo (build)..."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j "$jobs" --target bpnet_maven
echo "4/4 the demo: java -jar build/bpnet-all.jar $*"
echo
exec java -jar build/bpnet-all.jar "$@"
