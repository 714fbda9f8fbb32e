#!/bin/sh
# A user's Maven project that depends on zelk:bpnet from the local repository the build wrote,
# built and run offline: Maven's own plugins come from Debian's packaged repository, bpnet from
# the build's repository (checksums enforced), into a fresh local repository. The repository and
# the dependency are the README's block, pasted as the README says, with the path replaced.
#   maven_consumer.sh <repository folder> <version> <README.md> <scratch folder>
set -eu
repo=$1 version=$2 readme=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
# The README's first xml block, its placeholder path replaced by the build's repository.
snippet=$(awk '$0 == "```xml" && !done { inside = 1; next }
    inside && $0 == "```" { inside = 0; done = 1 }
    inside { print "  " $0 }' "$readme" | sed "s#/path/to/bpnet/build/maven-repo#$repo#")
for line in "<url>file://$repo</url>" "<version>$version</version>"; do
    echo "$snippet" | grep -qF "$line" || {
        echo "$snippet"
        echo "FAILED: the README's xml block, its path replaced, lacks $line"
        exit 1
    }
done
mkdir -p "$work/src/main/java/example"
cp "$here/example/Main.java" "$work/src/main/java/example/"
cat > "$work/settings.xml" <<END
<settings>
  <localRepository>$work/local-repo</localRepository>
  <offline>true</offline>
  <mirrors>
    <mirror>
      <id>debian</id>
      <mirrorOf>external:*</mirrorOf>
      <url>file:///usr/share/maven-repo</url>
    </mirror>
  </mirrors>
</settings>
END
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
  <build>
    <plugins>
      <plugin>
        <artifactId>maven-compiler-plugin</artifactId>
        <version>3.10.1</version>
      </plugin>
      <plugin>
        <groupId>org.codehaus.mojo</groupId>
        <artifactId>exec-maven-plugin</artifactId>
        <version>3.1.0</version>
        <configuration>
          <executable>java</executable>
          <arguments>
            <argument>-classpath</argument>
            <classpath/>
            <argument>example.Main</argument>
          </arguments>
        </configuration>
      </plugin>
    </plugins>
  </build>
</project>
END
cd "$work"
mvn="mvn -B -o -Daether.offline.protocols=file -s settings.xml"
$mvn compile > compile.log 2>&1 || { cat compile.log; echo "FAILED: mvn compile"; exit 1; }
# The README's repository keeps Maven's default checksum policy, which only warns.
if grep "Checksum validation failed.* from bpnet " compile.log; then
    echo "FAILED: a checksum of the build's repository does not match"
    exit 1
fi
$mvn org.codehaus.mojo:exec-maven-plugin:3.1.0:exec > exec.log 2>&1 ||
    { cat exec.log; echo "FAILED: mvn exec"; exit 1; }
grep -E "^(module|output) " exec.log
grep -q "^module null, version $version, build " exec.log ||
    { cat exec.log; echo "FAILED: the program did not run with bpnet $version"; exit 1; }
# What Maven took from the build's repository: the jar with its checksum checked.
cmp "$repo/zelk/bpnet/$version/bpnet-$version.jar" \
    "local-repo/zelk/bpnet/$version/bpnet-$version.jar"
