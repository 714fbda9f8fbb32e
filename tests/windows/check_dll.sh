#!/bin/sh
# Checks a Windows build of bpnet: its export table is named bpnet and lists exactly the names of
# its export list (the natives and the named entry), it imports only KERNEL32 and msvcrt, and it
# uses no instruction outside its variant's sets (the statically linked runtime included).
#   check_dll.sh <objdump> <dll> <export list> [compile flags of the build...]
set -eu
objdump=$1
dll=$2
list=$3
shift 3
here=$(dirname "$0")/..
expected=$(sort "$list")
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
if [ "$exported" != "$expected" ]; then
    echo "exported names differ from $list (< expected, > exported):"
    printf '%s\n' "$exported" > "${TMPDIR:-/tmp}/exported.$$"
    echo "$expected" | diff - "${TMPDIR:-/tmp}/exported.$$" || true
    rm -f "${TMPDIR:-/tmp}/exported.$$"
    fail=1
fi

imports=$(echo "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
if [ "$imports" != "kernel32.dll msvcrt.dll " ]; then
    echo "imports $imports; expected kernel32.dll msvcrt.dll only"
    fail=1
fi

"$here/check_instructions.sh" "$objdump" "$dll" "$@" || fail=1
[ $fail -eq 0 ] && echo "$dll: exports, imports and instruction sets as expected"
exit $fail
