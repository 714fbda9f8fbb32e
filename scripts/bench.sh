#!/bin/sh
# Builds the Release libraries and the benchmarks, runs them all (Google Benchmark over every
# Linux build, the one-thread OpenBLAS baseline, the Java harness in one Java 17 JVM per build,
# and where a JDK 25 or newer is found the Vector API peer in one Java 25 JVM per build), prints
# the table and the ratios, and writes bench/results/<processor>.csv and .png.
set -eu
cd "$(dirname "$0")/.."

usage() {
    cat <<'EOF'
usage: scripts/bench.sh [--quick] [--shape NxHxO]... [--changes K[,K...]]

Measures every Linux build of bpnet against dense OpenBLAS sgemv, plain Java 17 and (with a
JDK 25 or newer under /usr/lib/jvm or in $JAVA25_HOME) the Java 25 Vector API, and writes
bench/results/<processor>.csv and .png. Takes about ten minutes; nothing fails on timing.

  --quick            short timings, to check that everything works: the figures mean little,
                     so they go to build-bench/quick-results/ and leave bench/results/ alone
  --shape NxHxO      measure this network: inputs x hidden units x outputs, e.g. 768x256x1
                     (may be given more than once); the run then measures these shapes and
                     1024x256x1 and 256x32x1, the shapes of the targets, instead of the defaults
                     (256x32x1, 1024x256x1, 1024x128x4, 64x16x1, 768x256x1)
  --changes K[,K...] inputs that change per call, numbers or "all", e.g. 6 (default
                     0,1,4,16,all); 4, the targets' figure, is always measured
  -h, --help         this text
EOF
}

# Bad usage: the problem, then how to ask for help; exit 2.
bad() {
    echo "scripts/bench.sh: $1" >&2
    echo "run scripts/bench.sh --help for the options" >&2
    exit 2
}

quick=0
user_shapes=""
user_changes=""
while [ $# -gt 0 ]; do
    case $1 in
        -h | --help) usage; exit 0 ;;
        --quick) quick=1 ;;
        --shape=* | --changes=*) opt=${1%%=*}; value=${1#*=}; shift; set -- "$opt" "$value" "$@"; continue ;;
        --shape | --changes)
            [ $# -ge 2 ] || bad "$1 needs a value"
            if [ "$1" = --shape ]; then
                printf '%s\n' "$2" | grep -Eqx '[1-9][0-9]{0,5}x[1-9][0-9]{0,5}x[1-9][0-9]{0,5}' ||
                    bad "--shape $2: expected inputs x hidden units x outputs, each from 1, e.g. 768x256x1"
                user_shapes="$user_shapes $2"
            else
                printf '%s\n' "$2" | grep -Eqx '(0|[1-9][0-9]{0,5}|all)(,(0|[1-9][0-9]{0,5}|all))*' ||
                    bad "--changes $2: expected numbers of changed inputs or \"all\", comma-separated, e.g. 6 or 0,6,all"
                user_changes="$user_changes $(printf '%s' "$2" | tr ',' ' ')"
            fi
            shift ;;
        *) bad "unknown option $1" ;;
    esac
    shift
done

# The shapes and changes of the run, as comma-separated lists.
# shellcheck disable=SC2086 # the lists split into their items
if [ -n "$user_shapes" ]; then
    shape_list=$(printf '%s\n' $user_shapes 1024x256x1 256x32x1 | awk '!seen[$0]++' | paste -sd, -)
else
    shape_list=256x32x1,1024x256x1,1024x128x4,64x16x1,768x256x1
fi
# shellcheck disable=SC2086
if [ -n "$user_changes" ]; then
    # numbers ascending, then all
    change_list=$(printf '%s\n' $user_changes 4 | sort -u | sort -n |
        awk '$0 == "all" { a = 1; next } { print } END { if (a) print "all" }' | paste -sd, -)
else
    change_list=0,1,4,16,all
fi
for shape in $(printf '%s' "$shape_list" | tr ',' ' '); do
    n_in=${shape%%x*}
    rest=${shape#*x}
    n_hid=${rest%%x*}
    n_out=${rest#*x}
    # the run holds several copies of the weights per network; keep them within memory
    if [ $(( (n_in + 1) * n_hid )) -gt 16777216 ] || [ $(( (n_hid + 1) * n_out )) -gt 16777216 ]; then
        bad "--shape $shape: more than 16777216 weights in a layer"
    fi
    for k in $(printf '%s' "$change_list" | tr ',' ' '); do
        [ "$k" = all ] || [ "$k" -le "$n_in" ] ||
            bad "shape $shape has only $n_in inputs, fewer than the $k changed per call that the run measures on every shape (4 always)"
    done
done

scripts/deps.sh --bench

# The processor names every table, CSV and plot, and the results' file names.
cpu_field() { sed -n "s/^$1[[:space:]]*: //p" /proc/cpuinfo | head -n 1; }
model_name=$(cpu_field 'model name' | tr -d "'\"")
processor="${model_name:-unnamed x86-64 processor} (family $(cpu_field 'cpu family'), model $(cpu_field model))"
slug=$(printf '%s' "$processor" | tr '[:upper:]' '[:lower:]' | sed -e 's/(r)\|(tm)//g' -e 's/[^a-z0-9]\{1,\}/-/g' \
    -e 's/^-//' -e 's/-$//' -e 's/-family-/-family/' -e 's/-model-/-model/')

# A JDK 25 or newer for the Vector API peer: $JAVA25_HOME, else the newest under /usr/lib/jvm.
jdk_feature() { sed -n 's/^JAVA_VERSION="\([0-9]*\).*/\1/p' "$1/release" 2>/dev/null || true; }
jdk25=""
if [ -n "${JAVA25_HOME:-}" ]; then
    v=$(jdk_feature "$JAVA25_HOME")
    if [ ! -x "$JAVA25_HOME/bin/javac" ] || [ "${v:-0}" -lt 25 ]; then
        bad "JAVA25_HOME=$JAVA25_HOME is not a JDK 25 or newer (its release file says version ${v:-none})"
    fi
    jdk25=$JAVA25_HOME
else
    best=0
    for home in /usr/lib/jvm/*; do
        v=$(jdk_feature "$home")
        if [ -x "$home/bin/javac" ] && [ "${v:-0}" -ge 25 ] && [ "$v" -gt "$best" ]; then
            jdk25=$home
            best=$v
        fi
    done
fi

build="build-bench"
raw=$build/bench-raw
cmake -S . -B $build -DCMAKE_BUILD_TYPE=Release -DBPNET_BENCHMARKS=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build $build -j "$(nproc)" >/dev/null
rm -rf $raw
if [ $quick = 1 ]; then
    results=$build/quick-results
    gbench="--benchmark_min_time=0.01 --benchmark_repetitions=2"
    java_opts="--quick"
else
    results=bench/results
    gbench="--benchmark_min_time=0.1 --benchmark_repetitions=7"
    java_opts=""
fi
java_opts="$java_opts --shapes $shape_list --changes $change_list"
mkdir -p $raw $results
gbench="$gbench --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true"
# the native benchmarks read the run's shapes and changes from these
export BPNET_BENCH_SHAPES="$shape_list" BPNET_BENCH_CHANGES="$change_list"

# Runs a benchmark with its console output in a log, shown when it fails.
logged() {
    log=$1
    shift
    "$@" >"$log" 2>&1 || { cat "$log" >&2; echo "failed: $*" >&2; exit 1; }
}

echo "Processor: $processor"
echo "Shapes: $shape_list; inputs changed per call: $change_list$([ $quick = 1 ] && echo '; QUICK RUN')"
echo "Java 17: $(java -version 2>&1 | head -n 1)"
if [ -n "$jdk25" ]; then
    echo "Java 25 Vector API peer: $jdk25"
    vector_classes=$build/bench-java25
    rm -rf $vector_classes
    logged $raw/javac25.log "$jdk25/bin/javac" --add-modules jdk.incubator.vector -cp $build/bpnet-bench.jar \
        -d $vector_classes bench/java25/zelk/bench/VectorIncremental.java bench/java25/zelk/bench/VectorNamed.java \
        bench/java25/zelk/bench/VectorChanges.java bench/java25/zelk/bench/VectorWhole.java
else
    echo "Java 25 Vector API peer: skipped, no JDK 25 or newer under /usr/lib/jvm (set JAVA25_HOME to one)"
fi

# The builds, from the build table that CMake wrote: "<name> <needs AVX> <needs FMA3> <needs
# AVX-512F>" per line.
builds=$build/bpnet_builds.txt
# A build runs only where the processor offers its instruction sets.
runs_here() {
    # shellcheck disable=SC2046 # the line's words are the arguments
    set -- $(grep "^$1 " "$builds")
    { [ "$2" = false ] || grep -qw avx /proc/cpuinfo; } &&
        { [ "$3" = false ] || grep -qw fma /proc/cpuinfo; } &&
        { [ "$4" = false ] || grep -qw avx512f /proc/cpuinfo; }
}

# Other work on the machine shows in every figure; say so.
busy() {
    load=$(cut -d' ' -f1 /proc/loadavg)
    case $load in
        0.*) ;;
        *) echo "note: load average $load $1: other work shares the processors, figures will be noisy" ;;
    esac
}
busy "before the run"

# One BLAS thread, like one evaluation thread of the engine.
export OPENBLAS_NUM_THREADS=1

# shellcheck disable=SC2013 # one word per line: the build's name
for b in $(cut -d" " -f1 "$builds"); do
    if ! runs_here "$b"; then
        echo "== $b: this processor lacks its instruction sets, skipped"
        continue
    fi
    library="-Dzelk.bpnet.library=$PWD/$build/lib/libbpnet_$b.so"
    # The baseline again next to each build, so that each build's ratios compare figures taken
    # minutes apart at most.
    echo "== $b: OpenBLAS baseline"
    # shellcheck disable=SC2086
    logged $raw/dense-$b.log $build/bin/bench_dense $gbench --benchmark_out=$raw/dense-$b.csv \
        --benchmark_out_format=csv
    echo "== $b: native"
    # shellcheck disable=SC2086
    logged $raw/native-$b.log $build/bin/bench_eval_$b $gbench --benchmark_out=$raw/native-$b.csv \
        --benchmark_out_format=csv
    echo "== $b: Java 17"
    # shellcheck disable=SC2086
    logged $raw/java-$b.log java -cp "$build/bpnet.jar:$build/bpnet-bench.jar" "$library" \
        -Dzelk.bench.loop.library="$PWD/$build/lib/libbpnet_benchloop.so" \
        zelk.bench.EvalBench $raw/java-$b.csv $java_opts
    if [ -n "$jdk25" ]; then
        echo "== $b: Java 25, against the Vector API peer"
        # shellcheck disable=SC2086
        logged $raw/java25-$b.log "$jdk25/bin/java" --add-modules jdk.incubator.vector \
            --enable-native-access=ALL-UNNAMED -cp "$build/bpnet.jar:$build/bpnet-bench.jar:$vector_classes" \
            "$library" zelk.bench.EvalBench $raw/java25-$b.csv --vector-peer $java_opts
    fi
done

# The networks on the Java engine, for users without natives; the raw natives of that JVM, which
# its outputs are checked against bit for bit, are the sse build's.
echo "== java engine: Java 17"
# shellcheck disable=SC2086
logged $raw/java-java.log java -cp "$build/bpnet.jar:$build/bpnet-bench.jar" -Dzelk.bpnet.variant=java \
    -Dzelk.bpnet.library="$PWD/$build/lib/libbpnet_sse.so" \
    -Dzelk.bench.loop.library="$PWD/$build/lib/libbpnet_benchloop.so" \
    zelk.bench.EvalBench $raw/java-java.csv $java_opts

busy "after the run"
echo
quick_flag=""
heading="bpnet eval on $processor: ns per evaluation (log scale; lower is better)"
if [ $quick = 1 ]; then
    quick_flag=--quick
    heading="$heading. QUICK RUN: short timings, the figures mean little"
fi
# shellcheck disable=SC2086
java -cp "$build/bpnet.jar:$build/bpnet-bench.jar" zelk.bench.Report $raw "$results/$slug.csv" "$processor" "$shape_list" \
    "$change_list" $quick_flag
gnuplot -e "raw='$raw'; out='$results/$slug.png'; shapes='$(printf '%s' "$shape_list" | tr ',' ' ')'; heading='$heading'" \
    bench/plot.gp
echo
echo "wrote $results/$slug.csv and $results/$slug.png"
