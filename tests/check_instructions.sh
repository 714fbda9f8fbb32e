#!/bin/sh
# Checks that a build of bpnet uses no instruction outside its variant's sets.
#   check_instructions.sh <objdump> <library> <sse|avx|ssefma|avxfma>
set -eu
code=$("$1" -d --no-show-raw-insn "$2")
variant=$3
fail=0
forbid() {  # forbid <description> <extended regex over the disassembly>
    if echo "$code" | grep -Eq "$2"; then
        echo "$variant build uses $1:"
        echo "$code" | grep -E "$2" | head -5
        fail=1
    fi
}
forbid "AVX-512 registers" '%zmm|%k[1-7]'
# AVX2 adds 256-bit integer operations, gathers, and cross-lane permutes/broadcasts from registers
forbid "AVX2" '\svp[a-z0-9]+\s.*%ymm|vgather|vperm(d|q|ps|pd) |vpbroadcast|vbroadcasts[sd] +%xmm'
case $variant in
sse) forbid "VEX-encoded (AVX) instructions" '^ +[0-9a-f]+:\s+v[a-z]' ;;
avx) forbid "fused multiply-add" 'vfn?m(add|sub)' ;;
esac
exit $fail
