#!/bin/sh
# Checks bpnet-all.jar as a user meets it, on one JDK: the licence, the manifest (version, native access), the
# module descriptor (zelk.bpnet, exporting the API packages only), class files for Java 11, a
# modular program that requires zelk.bpnet from a copy of the jar under another name, the demo,
# an image made by jlink (where the JDK has jmods) and, where native access can be denied
# (Java 22+), the Java engine running with a warning that names the option to enable it, or with
# the natives required, the error that names it; no "restricted method" warning may appear.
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

(cd "$work" && "$jdk/bin/jar" --extract --file "$jar" META-INF/MANIFEST.MF META-INF/LICENSE)
grep -q "Apache License" "$work/META-INF/LICENSE" || fail "no META-INF/LICENSE with the Apache License"
for line in "Implementation-Title: bpnet" "Implementation-Version: $version" \
    "Enable-Native-Access: ALL-UNNAMED" "Main-Class: zelk.neuralnet.Demo"; do
    tr -d '\r' < "$work/META-INF/MANIFEST.MF" | grep -qx "$line" || fail "the manifest lacks \"$line\""
done
! grep -q "Automatic-Module-Name" "$work/META-INF/MANIFEST.MF" ||
    fail "an Automatic-Module-Name beside the module descriptor"

"$jdk/bin/jar" --describe-module --file "$jar" | sed "s/ jar:file:.*//; /^$/d" > "$work/module"
printf '%s\n' "zelk.bpnet@$version" "exports zelk.neuralnet" "exports zelk.util" \
    "requires java.base mandated" "requires jdk.management static" "contains zelk.loader" \
    "main-class zelk.neuralnet.Demo" > "$work/module.expected"
diff "$work/module.expected" "$work/module" || fail "the module descriptor differs (above)"

# By name javap would take module-info from the JDK: that one goes by its URL.
"$jdk/bin/jar" --list --file "$jar" | sed -n 's/\.class$//p' | tr / . |
    sed "s|^module-info\$|jar:file:$(realpath "$jar")!/module-info.class|" > "$work/classes"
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

# jlink takes the module; the image holds it and java.base only (jdk.management is optional),
# enables native access by default as the README says, and the demo runs there.
if [ -d "$jdk/jmods" ]; then
    "$jdk/bin/jlink" --module-path "$jdk/jmods:$work/mods" --add-modules zelk.bpnet \
        "--add-options= --enable-native-access=zelk.bpnet" --output "$work/image"
    [ "$("$work/image/bin/java" --list-modules | sed 's/@.*//' | tr '\n' ' ')" = \
        "java.base zelk.bpnet " ] || fail "the image holds other modules"
    grep -a -q -- "--enable-native-access=zelk.bpnet" "$work/image/lib/modules" ||
        fail "the image does not record --enable-native-access=zelk.bpnet"
    run image.log "$work/image/bin/java" --module zelk.bpnet/zelk.neuralnet.Demo \
        --seconds 0.2 --checked 600
    grep -q ": OK$" "$work/image.log" || fail "the demo's check did not pass in the image"
    grep -q "^  bpnet $version: " "$work/image.log" || fail "the module's version is not $version"
else
    echo "jlink not tried: $jdk has no jmods"
fi

# With native access denied, the demo runs on the Java engine after a warning that names the
# option that enables native access; with the natives required, the first line of the error names
# it. For the class path and for the module path.
if "$jdk/bin/java" --illegal-native-access=deny -version > /dev/null 2>&1; then
    # denied <log> <module to enable> <java arguments...>: the Java engine and the option in its
    # warning; with the natives required, status 2 and the option on the first line of the
    # error; then it runs with that option.
    denied() {
        required=$1 enable=$2 fallback=java-$1
        shift 2
        run "$fallback" "$jdk/bin/java" --illegal-native-access=deny "$@"
        grep -q "^bpnet build: java " "$work/$fallback" ||
            fail "native access denied: the Java engine did not run"
        grep -q "^WARNING: bpnet runs on its Java engine, .*: cannot load bpnet: this JVM denies native access.*: run java with --enable-native-access=$enable " "$work/$fallback" ||
            fail "native access denied: no warning naming --enable-native-access=$enable"
        status=0
        "$jdk/bin/java" --illegal-native-access=deny -Dzelk.bpnet.requireNatives=true "$@" \
            > "$work/$required" 2>&1 || status=$?
        first=$(grep "^java.lang.UnsatisfiedLinkError: " "$work/$required" || true)
        denial="java.lang.UnsatisfiedLinkError: cannot load bpnet: this JVM denies native access"
        case "$status $first" in
            "2 $denial "*": run java with --enable-native-access=$enable ("*) ;;
            *)
                cat "$work/$required"
                fail "native access denied: status $status, and the first line of the error" \
                    "does not name --enable-native-access=$enable"
                ;;
        esac
        run "$required" "$jdk/bin/java" --illegal-native-access=deny \
            --enable-native-access="$enable" "$@"
    }
    denied denied_classpath.log ALL-UNNAMED -cp "$jar" zelk.neuralnet.Demo --info
    denied denied_modulepath.log zelk.bpnet \
        --module-path "$jar" --module zelk.bpnet/zelk.neuralnet.Demo --info
else
    echo "native access cannot be denied on this JDK: not tried"
fi
