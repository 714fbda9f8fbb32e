#!/bin/sh
# Checks a Linux build of bpnet: it exports exactly the native methods and the engine's internal
# functions, binds only the oldest glibc symbol versions, and uses no instruction outside its
# variant's sets.
#   check_library.sh <library> [compile flags of the build...]
set -eu
here=$(dirname "$0")
lib=$1
shift
expected=$( (cat "$here/expected_natives.txt"; printf '%s\n' _nn_calcDiff _nn_calcPad _nn_clean \
    _nn_copyD2F _nn_copyD2FPad _nn_discrete_sigmoid_activation_eval _nn_evalNamedValues \
    _nn_discrete_sigmoid_activation_init _nn_init) | sort)
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$exported" != "$expected" ]; then
    echo "exported symbols differ from the expected (< expected, > exported):"
    printf '%s\n' "$exported" > "${TMPDIR:-/tmp}/exported.$$"
    echo "$expected" | diff - "${TMPDIR:-/tmp}/exported.$$" || true
    rm -f "${TMPDIR:-/tmp}/exported.$$"
    exit 1
fi

# Loadable with any x86-64 glibc: no symbol from a newer version than the first.
newer=$(objdump -T "$lib" | grep -o 'GLIBC_[0-9.]*' | sort -u | grep -v '^GLIBC_2\.2\.5$' || true)
if [ -n "$newer" ]; then
    echo "needs glibc symbols of versions $newer"
    exit 1
fi

exec "$here/check_instructions.sh" objdump "$lib" "$@"
