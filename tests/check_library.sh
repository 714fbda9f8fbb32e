#!/bin/sh
# Checks a Linux build of bpnet: it exports exactly the native methods and the engine's internal
# functions, and uses no instruction outside its variant's sets.
#   check_library.sh <library> <sse|avx|ssefma|avxfma>
set -eu
lib=$1
variant=$2
expected="Java_zelk_neuralnet_PlainBPNSSE_ConsNet__III
Java_zelk_neuralnet_PlainBPNSSE_ConsNet__IIIJJ
Java_zelk_neuralnet_PlainBPNSSE_copyWeights
Java_zelk_neuralnet_PlainBPNSSE_eval
Java_zelk_neuralnet_PlainBPNSSE_free__J
Java_zelk_neuralnet_PlainBPNSSE_free__JJ
Java_zelk_neuralnet_PlainBPNSSE_getInfo
Java_zelk_neuralnet_PlainBPNSSE_getWHO
Java_zelk_neuralnet_PlainBPNSSE_getWIH
Java_zelk_neuralnet_PlainBPNSSE_setInOut
Java_zelk_neuralnet_PlainBPNSSE_setWHO
Java_zelk_neuralnet_PlainBPNSSE_setWIH
_nn_calcDiff
_nn_calcPad
_nn_clean
_nn_copyD2F
_nn_copyD2FPad
_nn_discrete_sigmoid_activation_eval
_nn_discrete_sigmoid_activation_init
_nn_init"
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$exported" != "$(echo "$expected" | sort)" ]; then
    echo "exported symbols differ from the expected twenty (< expected, > exported):"
    printf '%s\n' "$exported" > "${TMPDIR:-/tmp}/exported.$$"
    echo "$expected" | sort | diff - "${TMPDIR:-/tmp}/exported.$$" || true
    rm -f "${TMPDIR:-/tmp}/exported.$$"
    exit 1
fi

# Loadable with any x86-64 glibc: no symbol from a newer version than the first.
newer=$(objdump -T "$lib" | grep -o 'GLIBC_[0-9.]*' | sort -u | grep -v '^GLIBC_2\.2\.5$' || true)
if [ -n "$newer" ]; then
    echo "needs glibc symbols of versions $newer"
    exit 1
fi

code=$(objdump -d --no-show-raw-insn "$lib")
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
