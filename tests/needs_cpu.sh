#!/bin/sh
# Runs a test's command only where the processor and the operating system offer the named
# features, as /proc/cpuinfo lists them (Linux lists avx512f only where it saves the AVX-512
# state; wine runs on the same processor); elsewhere says so and exits 77, which the tests count
# as skipped.
#   needs_cpu.sh <feature>[,<feature>...] <command...>
set -eu
features=$1
shift
for feature in $(echo "$features" | tr , ' '); do
    if ! grep -qw "$feature" /proc/cpuinfo; then
        echo "SKIPPED: this processor or its operating system lacks $feature"
        exit 77
    fi
done
exec "$@"
