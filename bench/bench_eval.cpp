// Native timings of one build of the engine: eval driven like a Java caller drives it, the
// caller's share of that loop, the change scan alone, an empty native call, and the latency floor
// of the output sum; then a summary of the ratios the build is judged by, on this processor.
//
// One source, linked against each build's library; BPNET_VARIANT_CODE names the build expected.
#include <benchmark/benchmark.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "test_network.h"
#include "workload.h"

namespace {

using bench::Shape;

jint getInfo() { return Java_zelk_neuralnet_PlainBPNSSE_getInfo(nullptr, nullptr); }

// One network of the build with its two input buffers and output buffer, fed as a Java caller
// feeds it: before each call the whole input vector goes into the buffer that is current for this
// call (the buffers exchange roles at every call), then eval, then the outputs are read. The
// engine's own call counter brings the periodic rebuild every 502nd call at its real rate.
class Driver {
public:
    Driver(const Shape& s, int k)
        : shape_(s), k_(k), weights_(s, 7), seq_(s.nInput, k, 11),
          net_(jni_, s.nInput, s.nHidden, s.nOutput) {
        net_.copyWeights(weights_.wih, weights_.who);
        handle_ = net_.handle();
        current_[0] = net_.bufferA();
        current_[1] = net_.bufferB();
    }

    // One call as the caller makes it; returns the vector evaluated.
    const float* call(bool evaluate = true) {
        const float* v = seq_.next();
        memcpy(current_[calls_ & 1], v, sizeof(float) * shape_.nInput);
        ++calls_;
        if (evaluate) Java_zelk_neuralnet_PlainBPNSSE_eval(nullptr, nullptr, handle_);
        return v;
    }

    // One call as a caller who names its changes makes it: the current buffer, which holds the
    // vector of two calls ago, gets the inputs changed by this call and the previous one (the
    // whole vector on the first two calls and on the call after each rebuild, which zeroes it);
    // the list names this call's.
    void callNamed() {
        const float* v = seq_.next();
        float* in = current_[calls_ & 1];
        if (calls_ < 2 || calls_ % 502 == 0) {
            memcpy(in, v, sizeof(float) * shape_.nInput);
        } else {
            for (int back = 1; back >= 0; --back) {
                const int* changed = seq_.changedInputs(back);
                for (int j = 0; j < k_; ++j) in[changed[j]] = v[changed[j]];
            }
        }
        ++calls_;
        int* list = net_.namedList();
        const int* changed = seq_.changedInputs(0);
        for (int j = 0; j < k_; ++j) list[j] = changed[j];
        Java_zelk_neuralnet_Changes_eval(nullptr, nullptr, handle_, k_);
    }

    // `count` calls as one series: the caller writes the vectors back to back into its array,
    // then one call evaluates them all.
    void series(int count) {
        if (!inputs_) {
            inputs_ = jni_.floatArray(std::vector<float>((size_t)count * shape_.nInput));
            outputs_ = jni_.floatArray(std::vector<float>((size_t)count * shape_.nOutput));
        }
        float* p = static_cast<float*>(jni_.env()->GetPrimitiveArrayCritical(inputs_, nullptr));
        for (int c = 0; c < count; ++c) memcpy(p + (size_t)c * shape_.nInput, seq_.next(),
                                               sizeof(float) * shape_.nInput);
        jni_.env()->ReleasePrimitiveArrayCritical(inputs_, p, 0);
        Java_zelk_neuralnet_Series_eval(jni_.env(), nullptr, handle_, inputs_, count, outputs_);
    }

    float firstOutput() { return net_.outputBuffer()[0]; }

    // Runs past two periodic rebuilds and compares the outputs of the last call with the
    // reference forward pass of the vector that call evaluated.
    void check(const std::string& what) {
        const float* v = nullptr;
        for (int c = 0; c < 1100; ++c) v = call();
        NeuralNet* record = net_.record();
        bench::checkOutputs(what, net_.outputBuffer(),
                            bench::referenceOutputs(shape_, weights_, v, [record](float x) {
                                return _nn_discrete_sigmoid_activation_eval(record, x);
                            }));
    }

private:
    Shape shape_;
    int k_;
    bench::Weights weights_;
    bench::InputSequence seq_;
    FakeJni jni_;
    TestNetwork net_;
    jlong handle_ = 0;
    float* current_[2] = {};
    long calls_ = 0;
    jfloatArray inputs_ = nullptr, outputs_ = nullptr;  // the series' arrays, made at first use
};

void evalLoop(benchmark::State& state, Shape s, int k) {
    Driver d(s, k);
    d.check("eval " + s.name() + " k=" + bench::changesName(k));
    for (auto _ : state) {
        d.call();
        benchmark::DoNotOptimize(d.firstOutput());
    }
}

// The caller names its changes: no scan.
void namedLoop(benchmark::State& state, Shape s, int k) {
    Driver d(s, k);
    d.check("eval " + s.name() + " k=" + bench::changesName(k));
    for (auto _ : state) {
        d.callNamed();
        benchmark::DoNotOptimize(d.firstOutput());
    }
}

// The same loop without eval: what the caller's writing of the vector costs.
void writeLoop(benchmark::State& state, Shape s, int k) {
    Driver d(s, k);
    for (auto _ : state) benchmark::DoNotOptimize(d.call(false));
}

// The difference step with the changed-input list alone, on one fixed pair of vectors.
class Scan {
public:
    Scan(int nInput, int changes) : net_(jni_, nInput, 8, 1) {
        bench::InputSequence seq(nInput, changes, 5);
        const float* previous = seq.next();
        memcpy(net_.bufferB(), previous, sizeof(float) * nInput);
        memcpy(net_.bufferA(), seq.next(), sizeof(float) * nInput);
        net_.bufferA()[nInput] = net_.bufferB()[nInput] = 1.0f;
        run();
        int listed = 0;
        while (net_.record()->paramNotZero[listed] >= 0) ++listed;
        if (listed != changes) {
            fprintf(stderr, "scan: %d inputs listed, %d changed\n", listed, changes);
            exit(2);
        }
    }
    void run() { _nn_calcDiff(net_.record()); }

private:
    FakeJni jni_;
    TestNetwork net_;
};

void scanLoop(benchmark::State& state, int nInput, int changes) {
    Scan scan(nInput, changes);
    for (auto _ : state) {
        scan.run();
        benchmark::ClobberMemory();
    }
}

// The floor of eval's output sum: nHidden+1 products summed in ascending order into one
// accumulator, a chain of dependent additions (separate rounding) or fused multiply-adds. Each
// sum starts from the last one times zero, so that consecutive sums cannot overlap: the time is
// the chain's latency (one multiplication more).
constexpr int CHAIN = 257;

struct ChainData {
    float w[CHAIN], t[CHAIN];
    ChainData() {
        for (int h = 0; h < CHAIN; ++h) w[h] = 0.001f * (float)(h % 7), t[h] = 0.5f;
    }
};

float separateChainOnce(const ChainData& d, float acc) {
    acc = acc * 0.0f;
    for (int h = 0; h < CHAIN; ++h) acc = acc + d.w[h] * d.t[h];
    return acc;
}

__attribute__((target("fma"))) float fusedChainOnce(const ChainData& d, float acc) {
    acc = acc * 0.0f;
    for (int h = 0; h < CHAIN; ++h) acc = __builtin_fmaf(d.w[h], d.t[h], acc);
    return acc;
}

template <float (*Once)(const ChainData&, float)>
void chainLoop(benchmark::State& state) {
    ChainData d;
    float acc = 0.0f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(d.w);
        acc = Once(d, acc);
    }
    benchmark::DoNotOptimize(acc);
}

void noopLoop(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(getInfo());
}

// The fastest repetition: other work on the machine only ever adds time.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// ---- Summary ----------------------------------------------------------------------------------
// The ratios this build is judged by, each from figures taken side by side in this run: short
// bursts of every kind in turn, the fastest burst of each kind kept.

std::string processorName() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);)
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown processor";
}

double nowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
}

// ns per unit of `work(n)`, the fastest of `bursts` bursts taken by `run` in turn with the others.
struct Timed {
    std::function<void(int)> work;
    int n;
    double best = 1e300;
    void burst() {
        const double t0 = nowNs();
        work(n);
        best = std::min(best, (nowNs() - t0) / n);
    }
};

void runInTurn(std::vector<Timed*> timed, int bursts) {
    for (Timed* t : timed) t->burst();  // warm up
    for (Timed* t : timed) t->best = 1e300;
    for (int b = 0; b < bursts; ++b)
        for (Timed* t : timed) t->burst();
}

double chainFloor(bool fused) {
    ChainData d;
    float acc = 0.0f;
    Timed chain{[&](int n) {
                    for (int r = 0; r < n; ++r) {
                        benchmark::DoNotOptimize(d.w);
                        acc = fused ? fusedChainOnce(d, acc) : separateChainOnce(d, acc);
                    }
                },
                200};
    runInTurn({&chain}, 30);
    benchmark::DoNotOptimize(acc);
    return chain.best;
}

double scanNs(int nInput, int changes) {
    Scan scan(nInput, changes);
    Timed t{[&](int n) {
                for (int r = 0; r < n; ++r) {
                    scan.run();
                    benchmark::ClobberMemory();
                }
            },
            200};
    runInTurn({&t}, 30);
    return t.best;
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

void printSummary() {
    const bool fused = BPNET_VARIANT_CODE == 29 || BPNET_VARIANT_CODE == 30;
    const bool eightLanes = BPNET_VARIANT_CODE == 26 || BPNET_VARIANT_CODE == 30;
    printf("\nSummary for build %d on %s\n", BPNET_VARIANT_CODE, processorName().c_str());
    const double chain = chainFloor(fused);
    printf("  output chain floor, %d %s: %.0f ns\n", CHAIN,
           fused ? "fused multiply-adds" : "additions after products", chain);
    for (const Shape& s : {Shape{1024, 256, 1}, Shape{256, 32, 1}}) {
        Driver single(s, 4), writer(s, 4), series(s, 4);
        constexpr int COUNT = 64;  // vectors per series call
        Timed eval{[&](int n) { for (int c = 0; c < n; ++c) single.call(); }, COUNT};
        Timed write{[&](int n) { for (int c = 0; c < n; ++c) writer.call(false); }, COUNT};
        Timed many{[&](int n) { series.series(n); }, COUNT};
        runInTurn({&eval, &write, &many}, 300);
        const double evalOnly = eval.best - write.best;
        printf("  %s, 4 inputs changed per call:\n", s.name().c_str());
        if (s.nHidden == 256) {
            const double aim = fused ? 1.4 : 2.0;
            printf("    eval %.0f ns (the caller's write of the vector, %.0f ns, taken off) = "
                   "%.2fx the chain floor (aim <= %.1fx: %s)\n",
                   evalOnly, write.best, evalOnly / chain, aim, verdict(evalOnly / chain <= aim));
        }
        const double aim = s.nHidden == 256 ? 1.6 : 1.4;
        printf("    series of %d: %.0f ns per vector against %.0f ns per single call, both with "
               "the caller's writes: %.2fx the evaluations per second (aim >= %.1fx: %s)\n",
               COUNT, many.best, eval.best, eval.best / many.best, aim,
               verdict(eval.best / many.best >= aim));
    }
    const double perInput = scanNs(1024, 4) / 1024;
    printf("  scan of 1024 inputs, 4 changed: %.3f ns per input", perInput);
    if (eightLanes) printf(" (aim <= 0.06: %s)", verdict(perInput <= 0.06));
    printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (getInfo() != BPNET_VARIANT_CODE) {
        fprintf(stderr, "linked against a build with variant code %d, expected %d\n", (int)getInfo(),
                BPNET_VARIANT_CODE);
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("variant_code", std::to_string(BPNET_VARIANT_CODE));
    benchmark::AddCustomContext("cpu_model", processorName());
    for (const Shape& s : bench::SHAPES) {
        for (int k : bench::CHANGES) {
            const std::string tag = s.name() + "/k" + bench::changesName(k);
            benchmark::RegisterBenchmark(("eval/" + tag).c_str(), evalLoop, s, k)
                ->ComputeStatistics("min", fastest);
            benchmark::RegisterBenchmark(("write/" + tag).c_str(), writeLoop, s, k)
                ->ComputeStatistics("min", fastest);
            if (k != bench::ALL && k <= s.nInput)
                benchmark::RegisterBenchmark(("named/" + tag).c_str(), namedLoop, s, k)
                    ->ComputeStatistics("min", fastest);
        }
    }
    for (int changes : {0, 4})
        benchmark::RegisterBenchmark(("scan/1024/k" + std::to_string(changes)).c_str(), scanLoop,
                                     1024, changes)
            ->ComputeStatistics("min", fastest);
    benchmark::RegisterBenchmark("noop/getInfo", noopLoop);
    benchmark::RegisterBenchmark("chain/separate/257", chainLoop<separateChainOnce>)
        ->ComputeStatistics("min", fastest);
    if (__builtin_cpu_supports("fma"))
        benchmark::RegisterBenchmark("chain/fused/257", chainLoop<fusedChainOnce>)
            ->ComputeStatistics("min", fastest);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary();
    return 0;
}
