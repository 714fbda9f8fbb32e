#!/bin/sh
# Installs the Debian packages that building the libraries and the jar needs (scripts/demo.sh);
# with --test, also those of the tests (scripts/test.sh); with --bench, those of the benchmarks
# (scripts/bench.sh). Quick when they are all present. The AArch64 builds are cross-built with
# Debian's aarch64-linux-gnu GCC; the tests run them under qemu-aarch64-static, their Java suite
# on the arm64 JDK (a multiarch package: the arm64 architecture is added first). Maven and its
# packaged plugins build the test project that uses the local Maven repository the build writes,
# offline.
set -eu
packages="cmake g++ openjdk-17-jdk-headless g++-mingw-w64-x86-64-posix g++-aarch64-linux-gnu"
for option in "$@"; do
    case $option in
        # PyTorch for /usr/bin/python3 (about 160 packages, 600 MB; a couple of minutes), for the
        # test that loads a model trained in it
        --test) packages="$packages junit5 libgtest-dev wine64 qemu-user qemu-user-static \
openjdk-17-jre-headless:arm64 maven libmaven-resources-plugin-java \
libmaven-compiler-plugin-java libexec-maven-plugin-java python3-torch" ;;
        --bench) packages="$packages libbenchmark-dev libopenblas-dev gnuplot-nox" ;;
        *) echo "deps.sh: unknown option $option (expected --test or --bench)" >&2; exit 2 ;;
    esac
done
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages:$missing (run as root to install them)" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
case $missing in
    *:arm64*) dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64 ;;
esac
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing >/dev/null
