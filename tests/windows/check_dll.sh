#!/bin/sh
# Checks a Windows build of bpnet: its export table is named bpnet and lists exactly the twelve
# natives, it imports only KERNEL32 and msvcrt, and it uses no instruction outside its variant's
# sets (the statically linked runtime included).
#   check_dll.sh <objdump> <dll> <sse|avx|ssefma|avxfma>
set -eu
objdump=$1
dll=$2
variant=$3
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
Java_zelk_neuralnet_PlainBPNSSE_setWIH"
fail=0
headers=$("$objdump" -p "$dll")

name=$(echo "$headers" | sed -n 's/^Name[[:space:]]*[0-9a-f]* //p')
if [ "$name" != "bpnet.dll" ]; then
    echo "export table names '$name', expected bpnet.dll"
    fail=1
fi

# The names follow "[Ordinal/Name Pointer] Table", one "\t[   0] Java_..." line each.
exported=$(echo "$headers" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort)
if [ "$exported" != "$(echo "$expected" | sort)" ]; then
    echo "exported names differ from the twelve natives (< expected, > exported):"
    printf '%s\n' "$exported" > "${TMPDIR:-/tmp}/exported.$$"
    echo "$expected" | sort | diff - "${TMPDIR:-/tmp}/exported.$$" || true
    rm -f "${TMPDIR:-/tmp}/exported.$$"
    fail=1
fi

imports=$(echo "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
if [ "$imports" != "kernel32.dll msvcrt.dll " ]; then
    echo "imports $imports; expected kernel32.dll msvcrt.dll only"
    fail=1
fi

code=$("$objdump" -d --no-show-raw-insn "$dll")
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
[ $fail -eq 0 ] && echo "$dll: exports, imports and instruction sets as expected"
exit $fail
