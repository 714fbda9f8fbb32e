#!/bin/sh
# The demo's command line: the version on the first line, -h, --help and --version, and wrong
# options and values (anything but plain decimal numbers) refused with status 2 and a message.
#   demo_cli.sh <java> <bpnet-all.jar> <version> <scratch folder>
set -eu
java=$1 jar=$2 version=$3 work=$4
mkdir -p "$work"
failures=0
# expect <status> <text expected in the output> <demo arguments...>
expect() {
    want=$1 text=$2
    shift 2
    status=0
    "$java" -jar "$jar" "$@" > "$work/out" 2> "$work/err" || status=$?
    first=$(head -n 1 "$work/out")
    if [ "$status" != "$want" ] || ! cat "$work/out" "$work/err" | grep -qF -- "$text" ||
        [ "$first" != "bpnet $version demo" ]; then
        echo "FAILED: demo $* gave status $status (expected $want, with \"$text\"):"
        cat "$work/out" "$work/err"
        failures=$((failures + 1))
    fi
}
expect 0 "--seconds S" --help
expect 0 "--checked N" -h
expect 0 "--checked N" --seconds 1 --help
expect 0 "bpnet $version demo" --version
expect 0 "(600 evaluations" --seconds 0 --checked 600
expect 2 "unknown option --bogus" --bogus
expect 2 "unknown option 3" 3
expect 2 "--seconds -1: expected a number from 0" --seconds -1
expect 2 "--seconds abc: expected a number" --seconds abc
expect 2 "--seconds NaN: expected" --seconds NaN
expect 2 "--seconds Infinity: expected" --seconds Infinity
expect 2 "--seconds needs a value" --seconds
expect 2 "--checked 2.5: expected a whole number" --checked 2.5
expect 2 "--checked -3: expected" --checked -3
# Java's number syntax beyond plain decimals: suffixes, hexadecimal, exponents, signs, no digit
# before or after the point, blanks
expect 2 "--seconds 1d: expected a number from 0 to 1000000 in plain decimal" --seconds 1d
expect 2 "--seconds 2f: expected" --seconds 2f
expect 2 "--checked 0x1p3: expected a whole number" --checked 0x1p3
expect 2 "--seconds 1e-1: expected" --seconds 1e-1
expect 2 "--checked 1e3: expected" --checked 1e3
expect 2 "--seconds +1: expected" --seconds +1
expect 2 "--seconds .5: expected" --seconds .5
expect 2 "--seconds 1.: expected" --seconds 1.
expect 2 "--seconds  1: expected" --seconds " 1"
expect 2 "--seconds 1000001: expected a number from 0 to 1000000" --seconds 1000001
expect 2 "--checked 1000000001: expected" --checked 1000000001
expect 2 "usage: java -jar bpnet-all.jar" --info --checked x
[ $failures = 0 ]
