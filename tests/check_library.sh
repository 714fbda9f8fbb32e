#!/bin/sh
# Checks a Linux build of bpnet: it exports exactly the names of its export list (the native
# methods and the engine's internal functions), needs no libstdc++, binds only the oldest glibc
# symbol versions of its processor, and uses no instruction outside its variant's sets (on
# AArch64: multiply-adds fused exactly when the build fuses).
#   check_library.sh <library> <export list> <fused 0|1> [compile flags of the build...]
set -eu
here=$(dirname "$0")
lib=$1
list=$2
fused=$3
shift 3
case $(readelf -h "$lib" | sed -n 's/^ *Machine: *//p') in
    AArch64) tools=aarch64-linux-gnu- oldest=2.17 ;;  # glibc's first AArch64 release
    *X86-64) tools="" oldest=2.2.5 ;;
    *) echo "$lib: not an x86-64 or AArch64 library"; exit 1 ;;
esac
expected=$(sort "$list")
exported=$("${tools}nm" -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$exported" != "$expected" ]; then
    echo "exported symbols differ from $list (< expected, > exported):"
    printf '%s\n' "$exported" > "${TMPDIR:-/tmp}/exported.$$"
    echo "$expected" | diff - "${TMPDIR:-/tmp}/exported.$$" || true
    rm -f "${TMPDIR:-/tmp}/exported.$$"
    exit 1
fi

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -v '^lib[cm]\.so\.6$' || true)
if [ -n "$needed" ]; then
    echo "needs libraries beyond libc and libm: $needed"
    exit 1
fi

# Loadable with any glibc of the processor: no symbol from a newer version than the first.
newer=$("${tools}objdump" -T "$lib" | grep -o 'GLIBC_[0-9.]*' | sort -u | grep -vx "GLIBC_$oldest" || true)
if [ -n "$newer" ]; then
    echo "needs glibc symbols of versions $newer"
    exit 1
fi

if [ -z "$tools" ]; then
    exec "$here/check_instructions.sh" objdump "$lib" "$@"
fi
# AArch64: fmadd/fmsub/fnmadd/fnmsub (scalar) and fmla/fmls (vector) round once.
code=$("${tools}objdump" -d --no-show-raw-insn "$lib")
fusing=$(echo "$code" | grep -E '\s(fn?m(add|sub)|fml[as])\s' || true)
if [ "$fused" = 0 ] && [ -n "$fusing" ]; then
    echo "$(basename "$lib") fuses multiply-adds, which this build must not:"
    echo "$fusing" | head -5
    exit 1
elif [ "$fused" = 1 ] && ! { echo "$fusing" | grep -q '\sfmla\s' && echo "$fusing" | grep -q '\sfmadd\s'; }; then
    echo "$(basename "$lib") lacks the fused vector (fmla) or scalar (fmadd) multiply-adds of a fused build"
    exit 1
fi
