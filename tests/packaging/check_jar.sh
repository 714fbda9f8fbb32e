#!/bin/sh
# Checks bpnet-all.jar as a user meets it, on one JDK: the manifest (version, module name, native
# access), class files for Java 11, a modular program that requires zelk.bpnet from a copy of the
# jar under another name, and the demo; no "restricted method" warning may appear (Java 22+).
#   check_jar.sh <JDK folder> <bpnet-all.jar> <version> <scratch folder>
# Exit status 77 (skipped) when the JDK is not installed.
set -eu
jdk=$1 jar=$2 version=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
if [ ! -x "$jdk/bin/javac" ]; then
    echo "SKIPPED: no JDK in $jdk"
    exit 77
fi
rm -rf "$work"
mkdir -p "$work/mods" "$work/out"

(cd "$work" && "$jdk/bin/jar" --extract --file "$jar" META-INF/MANIFEST.MF)
for line in "Implementation-Title: bpnet" "Implementation-Version: $version" \
    "Automatic-Module-Name: zelk.bpnet" "Enable-Native-Access: ALL-UNNAMED" \
    "Main-Class: zelk.neuralnet.Demo"; do
    tr -d '\r' < "$work/META-INF/MANIFEST.MF" | grep -qx "$line" || fail "the manifest lacks \"$line\""
done

"$jdk/bin/jar" --list --file "$jar" | sed -n 's/\.class$//p' | tr / . > "$work/classes"
[ -s "$work/classes" ] || fail "no classes in $jar"
# shellcheck disable=SC2046
"$jdk/bin/javap" -v -cp "$jar" $(cat "$work/classes") > "$work/javap"
majors=$(sed -n 's/^ *major version: //p' "$work/javap" | sort | uniq -c | awk '{print $2 "x" $1}')
[ "$majors" = "55x$(wc -l < "$work/classes")" ] ||
    fail "class file versions (version x count): $majors; expected 55 (Java 11) for all"

# Whatever the file is called, the module is zelk.bpnet.
cp "$jar" "$work/mods/some-other-name.jar"
"$jdk/bin/javac" -d "$work/out" --module-path "$work/mods" \
    "$here/example/module-info.java" "$here/example/Main.java"
run() {
    log=$1
    shift
    "$@" > "$work/$log" 2>&1 || { cat "$work/$log"; fail "$*"; }
    cat "$work/$log"
    if grep -i "restricted method" "$work/$log"; then
        fail "a restricted-method warning"
    fi
}
run module.log "$jdk/bin/java" --enable-native-access=zelk.bpnet \
    --module-path "$work/mods:$work/out" --module example/example.Main
grep -q "^module zelk.bpnet, " "$work/module.log" || fail "the program did not use module zelk.bpnet"

run demo.log "$jdk/bin/java" -jar "$jar" --seconds 0.2 --checked 600
grep -q ": OK$" "$work/demo.log" || fail "the demo's check did not pass"
