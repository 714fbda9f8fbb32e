#!/bin/sh
# The README's first example as a reader meets it: its first java block, a whole program, written
# to a file named after its class, compiled and run against the jar with the README's own
# commands (its first sh block with a javac line); the output, standard error included, must be the README's
# first text block: no warning either.
#   readme_example.sh <JDK folder> <README.md> <bpnet-all.jar> <scratch folder>
# Exit status 77 (skipped) when the JDK is not installed.
set -eu
jdk=$1 readme=$2 jar=$(cd "$(dirname "$3")" && pwd)/$(basename "$3") work=$4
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
mkdir -p "$work"
# block <language> [text]: the first fenced block of that language (that holds the text)
block() {
    awk -v lang="$1" -v text="${2-}" -f "$here/readme_block.awk" "$readme"
}
block java > "$work/example.java"
class=$(sed -n 's/^public class \([A-Za-z0-9_]*\).*/\1/p' "$work/example.java")
[ -n "$class" ] || fail "the README's first java block has no public class"
mv "$work/example.java" "$work/$class.java"
block text > "$work/expected"
[ -s "$work/expected" ] || fail "the README shows no output of the example"
# The README's commands, with the jar where this build put it.
block sh "javac " | grep -E "^(javac|java) " | sed "s#build/bpnet-all.jar#$jar#" > "$work/commands"
[ "$(wc -l < "$work/commands")" = 2 ] ||
    fail "expected a javac and a java line: $(cat "$work/commands")"
cd "$work"
while read -r command arguments; do
    # shellcheck disable=SC2086
    "$jdk/bin/$command" $arguments >> output 2>&1 || { cat output; fail "$command $arguments"; }
done < commands
cat output
diff expected output || fail "the example's output differs from the README's"
