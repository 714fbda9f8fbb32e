#!/bin/sh
# A user's Maven project that depends on zelk:bpnet from the local repository the build wrote,
# built and run offline as the README says: its dependency block (the path replaced), its
# settings.xml (Maven's own plugins from Debian's packaged repository), its build block and its
# commands, as written, with a fresh local repository (named in the project's .mvn/maven.config).
# bpnet comes from the build's repository, checksums enforced.
#   maven_consumer.sh <repository folder> <version> <README.md> <scratch folder>
set -eu
repo=$1 version=$2 readme=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
# block <language> <text>: the first of the README's fenced blocks in that language that holds
# the text
block() {
    awk -v lang="$1" -v text="$2" -f "$here/readme_block.awk" "$readme"
}
snippet=$(block xml "<dependencies>" | sed "s#/path/to/bpnet/build/maven-repo#$repo#")
for line in "<url>file://$repo</url>" "<version>$version</version>"; do
    echo "$snippet" | grep -qF "$line" || {
        echo "$snippet"
        echo "FAILED: the README's xml block, its path replaced, lacks $line"
        exit 1
    }
done
mkdir -p "$work/src/main/java/example" "$work/.mvn"
cp "$here/example/Main.java" "$work/src/main/java/example/"
echo "-Dmaven.repo.local=$work/local-repo" > "$work/.mvn/maven.config"
block xml "<settings>" > "$work/settings.xml"
block sh "aether.offline.protocols" > "$work/commands.sh"
cat > "$work/pom.xml" <<END
<project xmlns="http://maven.apache.org/POM/4.0.0">
  <modelVersion>4.0.0</modelVersion>
  <groupId>example</groupId>
  <artifactId>consumer</artifactId>
  <version>1</version>
  <properties>
    <maven.compiler.release>11</maven.compiler.release>
    <project.build.sourceEncoding>UTF-8</project.build.sourceEncoding>
  </properties>
$snippet
$(block xml "<build>")
</project>
END
for f in settings.xml commands.sh; do
    [ -s "$work/$f" ] || { echo "FAILED: no $f in the README"; exit 1; }
done
cd "$work"
sh -eu commands.sh > maven.log 2>&1 || { cat maven.log; echo "FAILED: the README's commands"; exit 1; }
# The README's repository keeps Maven's default checksum policy, which only warns.
if grep "Checksum validation failed.* from bpnet " maven.log; then
    echo "FAILED: a checksum of the build's repository does not match"
    exit 1
fi
grep -E "^(module|output) " maven.log
grep -q "^module null, version $version, build " maven.log ||
    { cat maven.log; echo "FAILED: the program did not run with bpnet $version"; exit 1; }
# The licence, in the POM and in every jar (a zip's names are stored as they are)
artifacts=$repo/zelk/bpnet/$version/bpnet-$version
grep -q "<name>Apache License, Version 2.0</name>" "$artifacts.pom" ||
    { echo "FAILED: the POM names no licence"; exit 1; }
for f in "$artifacts.jar" "$artifacts-sources.jar" "$artifacts-javadoc.jar"; do
    grep -q "META-INF/LICENSE" "$f" || { echo "FAILED: no META-INF/LICENSE in $f"; exit 1; }
done
# What Maven took from the build's repository: the jar with its checksum checked.
cmp "$repo/zelk/bpnet/$version/bpnet-$version.jar" \
    "local-repo/zelk/bpnet/$version/bpnet-$version.jar"
