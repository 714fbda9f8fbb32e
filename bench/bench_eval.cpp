// Native timings of one build of the engine: eval driven like a Java caller drives it, the
// caller's share of that loop, the change scan alone, an empty native call, and the latency floor
// of the output sum.
//
// One source, linked against each build's library; BPNET_VARIANT_CODE names the build expected.
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>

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
        : shape_(s), weights_(s, 7), seq_(s.nInput, k, 11), net_(jni_, s.nInput, s.nHidden, s.nOutput) {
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
    bench::Weights weights_;
    bench::InputSequence seq_;
    FakeJni jni_;
    TestNetwork net_;
    jlong handle_ = 0;
    float* current_[2] = {};
    long calls_ = 0;
};

void evalLoop(benchmark::State& state, Shape s, int k) {
    Driver d(s, k);
    d.check("eval " + s.name() + " k=" + bench::changesName(k));
    for (auto _ : state) {
        d.call();
        benchmark::DoNotOptimize(d.firstOutput());
    }
}

// The same loop without eval: what the caller's writing of the vector costs.
void writeLoop(benchmark::State& state, Shape s, int k) {
    Driver d(s, k);
    for (auto _ : state) benchmark::DoNotOptimize(d.call(false));
}

// The difference step with the changed-input list alone, on one fixed pair of vectors.
void scanLoop(benchmark::State& state, int nInput, int changes) {
    FakeJni jni;
    TestNetwork net(jni, nInput, 8, 1);
    bench::InputSequence seq(nInput, changes, 5);
    const float* previous = seq.next();
    memcpy(net.bufferB(), previous, sizeof(float) * nInput);
    memcpy(net.bufferA(), seq.next(), sizeof(float) * nInput);
    net.bufferA()[nInput] = net.bufferB()[nInput] = 1.0f;
    NeuralNet* record = net.record();
    _nn_calcDiff(record);
    int listed = 0;
    while (record->paramNotZero[listed] >= 0) ++listed;
    if (listed != changes) {
        fprintf(stderr, "scan: %d inputs listed, %d changed\n", listed, changes);
        exit(2);
    }
    for (auto _ : state) {
        _nn_calcDiff(record);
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

void separateChain(benchmark::State& state) {
    ChainData d;
    float acc = 0.0f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(d.w);
        acc = acc * 0.0f;
        for (int h = 0; h < CHAIN; ++h) acc = acc + d.w[h] * d.t[h];
    }
    benchmark::DoNotOptimize(acc);
}

__attribute__((target("fma"))) void fusedChain(benchmark::State& state) {
    ChainData d;
    float acc = 0.0f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(d.w);
        acc = acc * 0.0f;
        for (int h = 0; h < CHAIN; ++h) acc = __builtin_fmaf(d.w[h], d.t[h], acc);
    }
    benchmark::DoNotOptimize(acc);
}

void noopLoop(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(getInfo());
}

// The fastest repetition: other work on the machine only ever adds time.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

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
    for (const Shape& s : bench::SHAPES) {
        for (int k : bench::CHANGES) {
            const std::string tag = s.name() + "/k" + bench::changesName(k);
            benchmark::RegisterBenchmark(("eval/" + tag).c_str(), evalLoop, s, k)
                ->ComputeStatistics("min", fastest);
            benchmark::RegisterBenchmark(("write/" + tag).c_str(), writeLoop, s, k)
                ->ComputeStatistics("min", fastest);
        }
    }
    for (int changes : {0, 4})
        benchmark::RegisterBenchmark(("scan/1024/k" + std::to_string(changes)).c_str(), scanLoop,
                                     1024, changes)
            ->ComputeStatistics("min", fastest);
    benchmark::RegisterBenchmark("noop/getInfo", noopLoop);
    benchmark::RegisterBenchmark("chain/separate/257", separateChain)->ComputeStatistics("min", fastest);
    if (__builtin_cpu_supports("fma"))
        benchmark::RegisterBenchmark("chain/fused/257", fusedChain)->ComputeStatistics("min", fastest);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
