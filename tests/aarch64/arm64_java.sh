#!/bin/sh
# Starts the arm64 JVM under qemu-aarch64-static with the arguments given, once the jar is seen
# to carry the AArch64 libraries; exits 77 (skipped) when it carries none.
#   arm64_java.sh <jar tool> <bpnet-all.jar> <qemu-aarch64-static> <arm64 java> [java arguments...]
set -eu
jartool=$1 jar=$2 qemu=$3 java=$4
shift 4
if ! "$jartool" --list --file "$jar" | grep -qx 'zelk/natives/linux-aarch64/libbpnet_neon.so'; then
    echo "SKIPPED: $jar carries no AArch64 libraries: cross-build them before the x86-64 build" \
        "bundles them (scripts/test.sh does)"
    exit 77
fi
for f in "$qemu" "$java"; do
    if [ ! -x "$f" ]; then
        echo "$f not found: dpkg --add-architecture arm64, apt-get update, then apt-get install" \
            "qemu-user-static openjdk-17-jre-headless:arm64"
        exit 1
    fi
done
exec "$qemu" "$java" "$@"
