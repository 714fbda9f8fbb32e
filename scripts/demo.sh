#!/bin/sh
# Builds the libraries of both systems and the jar, the Windows libraries first so that the jar
# carries the natives of both, then runs the demo from the jar: java -jar build/bpnet-all.jar.
# Builds no test (scripts/test.sh does) and installs only what this build needs.
#   scripts/demo.sh [--seconds S] [--checked N] [--info] [--help]
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

echo "1/3 building the Windows libraries (build-win)..."
cmake -S . -B build-win -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >/dev/null
cmake --build build-win -j "$jobs" --target bpnet_libraries
echo "2/3 building the Linux libraries, bpnet-all.jar and build/maven-repo (build)..."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j "$jobs" --target bpnet_maven
echo "3/3 the demo: java -jar build/bpnet-all.jar $*"
echo
exec java -jar build/bpnet-all.jar "$@"
