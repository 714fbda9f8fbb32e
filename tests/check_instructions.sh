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
case $flags in
*" -mavx512f "*)
    # AVX-512 Foundation (which implies AVX2), none of its other subsets: VL's EVEX forms of 128-
    # and 256-bit vector operations (registers 16-31 in ymm form, masks, broadcasts), the byte,
    # doubleword and quadword mask operations of BW and DQ, and DQ's and BW's vector operations.
    forbid "AVX-512 beyond the Foundation (VL, BW, DQ)" \
        '%ymm(1[6-9]|2[0-9]|3[01])|%[xy]mm[0-9]+\{%k|\{1to(2|4|8)\}.*%[xy]mm|\sk(mov|add|and|andn|or|xor|xnor|not|test|ortest|shiftl|shiftr)[bdq]\s|\sv(and|andn|or|xor)p[sd]\s.*%zmm|vpmov(m2|[bwdq]2m)|vcvt[a-z]*qq|vpmullq|v(insert|extract)[fi](32x8|64x2)|vfpclass|vrange|vreduce|\svp(add|sub|cmp|max|min|abs|avg|shuf|mullw|movw|sllw|srlw|sraw)[a-z]*[bw]\s.*%zmm|vpermw'
    ;;
*)
    forbid "AVX-512 registers" '%zmm|%k[1-7]'
    # AVX2 adds 256-bit integer operations, gathers, and cross-lane permutes/broadcasts from
    # registers; AVX has the 256-bit vperm2f128, vpermilps/pd and vptest
    forbid "AVX2" '\svp[a-z0-9]+\s.*%ymm|vgather|vperm(d|q|ps|pd) |vpbroadcast|vbroadcasts[sd] +%xmm' \
        '\svperm2f128\s|\svpermilp[sd]\s|\svptest\s'
    case $flags in
    *" -mavx "*) ;;
    *) forbid "VEX-encoded (AVX) instructions" '^ +[0-9a-f]+:\s+v[a-z]' ;;
    esac
    ;;
esac
forbid "gathers" 'vgather|vpgather'  # no build gathers: measured no faster than loads
case $flags in
*" -mfma "*) ;;
*) forbid "fused multiply-add" 'vfn?m(add|sub)' ;;
esac
exit $fail
