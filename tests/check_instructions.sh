#!/bin/sh
# Checks that a build of bpnet uses no instruction outside the sets its compile flags allow.
#   check_instructions.sh <objdump> <library> [compile flags of the build...]
set -eu
code=$("$1" -d --no-show-raw-insn "$2")
name=$(basename "$2")
shift 2
flags=" $* "
fail=0
forbid() {  # forbid <description> <extended regex over the disassembly> [regex of exceptions]
    found=$(echo "$code" | grep -E "$2" | grep -Ev "${3:-^$}" || true)
    if [ -n "$found" ]; then
        echo "$name uses $1:"
        echo "$found" | head -5
        fail=1
    fi
}
forbid "AVX-512 registers" '%zmm|%k[1-7]'
# AVX2 adds 256-bit integer operations, gathers, and cross-lane permutes/broadcasts from registers;
# AVX has the 256-bit vperm2f128, vpermilps/pd and vptest
forbid "AVX2" '\svp[a-z0-9]+\s.*%ymm|vgather|vperm(d|q|ps|pd) |vpbroadcast|vbroadcasts[sd] +%xmm' \
    '\svperm2f128\s|\svpermilp[sd]\s|\svptest\s'
case $flags in
*" -mavx "*) ;;
*) forbid "VEX-encoded (AVX) instructions" '^ +[0-9a-f]+:\s+v[a-z]' ;;
esac
case $flags in
*" -mfma "*) ;;
*) forbid "fused multiply-add" 'vfn?m(add|sub)' ;;
esac
exit $fail
