#!/bin/sh
# Builds the Release libraries and the benchmarks, runs them all (Google Benchmark over every
# Linux build, the one-thread OpenBLAS baseline, the Java harness in one JVM per build), prints
# the table and the ratios, and writes bench/results/latest.csv and bench/results/latest.png.
#   --quick  short runs, to check that everything works (the figures mean little, so they go to
#            build-bench/quick-results and leave bench/results alone)
set -eu
cd "$(dirname "$0")/.."
quick=0
case "${1:-}" in
    --quick) quick=1 ;;
    "") ;;
    *) echo "usage: scripts/bench.sh [--quick]" >&2; exit 1 ;;
esac
scripts/deps.sh --bench

build=build-bench
raw=$build/bench-raw
results=bench/results
cmake -S . -B $build -DCMAKE_BUILD_TYPE=Release -DBPNET_BENCHMARKS=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build $build -j "$(nproc)" >/dev/null
rm -rf $raw
if [ $quick = 1 ]; then
    results=$build/quick-results
    gbench="--benchmark_min_time=0.01 --benchmark_repetitions=2"
    java_quick=--quick
else
    gbench="--benchmark_min_time=0.1 --benchmark_repetitions=7"
    java_quick=
fi
mkdir -p $raw $results
gbench="$gbench --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true"

# A build runs only where the processor offers its instruction sets.
runs_here() {
    case $1 in
        sse) true ;;
        avx) grep -qw avx /proc/cpuinfo ;;
        *fma) grep -qw avx /proc/cpuinfo && grep -qw fma /proc/cpuinfo ;;
    esac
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
# Runs a benchmark with its console output in a log, shown when it fails.
logged() {
    log=$1
    shift
    "$@" >"$log" 2>&1 || { cat "$log" >&2; echo "failed: $*" >&2; exit 1; }
}

for b in sse avx ssefma avxfma; do
    if ! runs_here $b; then
        echo "== $b: this processor lacks its instruction sets, skipped"
        continue
    fi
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
    echo "== $b: Java"
    logged $raw/java-$b.log java -cp "$build/bpnet.jar:$build/bpnet-bench.jar" \
        -Dzelk.bpnet.library="$PWD/$build/lib/libbpnet_$b.so" \
        -Dzelk.bench.loop.library="$PWD/$build/lib/libbpnet_benchloop.so" \
        zelk.bench.EvalBench $raw/java-$b.csv $java_quick
done

busy "after the run"
echo
java -cp "$build/bpnet-bench.jar" zelk.bench.Report $raw $results
gnuplot -e "raw='$raw'; out='$results/latest.png'" bench/plot.gp
echo
echo "wrote $results/latest.csv and $results/latest.png"
