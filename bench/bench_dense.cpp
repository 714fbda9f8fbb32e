// The baseline a native user would pick: the whole forward pass on every call with OpenBLAS
// sgemv on one thread, through the same table sigmoid as the engine, fed the same vectors.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "NeuralNet.h"
#include "zelk_neuralnet_PlainBPNSSE.h"
#include "workload.h"

namespace {

using bench::Shape;

class Dense {
public:
    Dense(const Shape& s, int k)
        : s_(s), weights_(s, 7), seq_(s.nInput, k, 11), table_(_nn_init(0, 0, 0)),
          wih_(weights_.wih.begin(), weights_.wih.end()),
          who_(weights_.who.begin(), weights_.who.end()), x_(s.nInput + 1, 1.0f),
          hidden_(s.nHidden + 1, 1.0f), out_(s.nOutput) {}
    ~Dense() { Java_zelk_neuralnet_PlainBPNSSE_free__J(nullptr, nullptr, reinterpret_cast<jlong>(table_)); }
    Dense(const Dense&) = delete;
    Dense& operator=(const Dense&) = delete;

    // One call: the caller writes its vector, then both layers are computed in full.
    const float* call() {
        const float* v = seq_.next();
        memcpy(x_.data(), v, sizeof(float) * s_.nInput);  // x_[nInput] stays 1: the bias input
        // hidden[h] = sum over i of x[i] * wih[i][h]
        cblas_sgemv(CblasRowMajor, CblasTrans, s_.nInput + 1, s_.nHidden, 1.0f, wih_.data(),
                    s_.nHidden, x_.data(), 1, 0.0f, hidden_.data(), 1);
        for (int h = 0; h < s_.nHidden; ++h)
            hidden_[h] = _nn_discrete_sigmoid_activation_eval(table_, hidden_[h]);
        hidden_[s_.nHidden] = 1.0f;  // the bias unit
        cblas_sgemv(CblasRowMajor, CblasTrans, s_.nHidden + 1, s_.nOutput, 1.0f, who_.data(),
                    s_.nOutput, hidden_.data(), 1, 0.0f, out_.data(), 1);
        for (int o = 0; o < s_.nOutput; ++o)
            out_[o] = _nn_discrete_sigmoid_activation_eval(table_, out_[o]);
        return v;
    }

    float firstOutput() const { return out_[0]; }

    void check(const std::string& what) {
        const float* v = call();
        NeuralNet* table = table_;
        bench::checkOutputs(what, out_.data(), bench::referenceOutputs(s_, weights_, v, [table](float x) {
                                return _nn_discrete_sigmoid_activation_eval(table, x);
                            }));
    }

private:
    Shape s_;
    bench::Weights weights_;
    bench::InputSequence seq_;
    NeuralNet* table_;  // a record of the engine, used for its sigmoid table only
    std::vector<float> wih_, who_, x_, hidden_, out_;
};

void denseLoop(benchmark::State& state, Shape s, int k) {
    Dense d(s, k);
    d.check("dense " + s.name());
    for (auto _ : state) {
        d.call();
        benchmark::DoNotOptimize(d.firstOutput());
    }
}

}  // namespace

int main(int argc, char** argv) {
    openblas_set_num_threads(1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The dense pass does the same work whatever changed; k = 4 feeds it like the engine's rows.
    for (const Shape& s : bench::SHAPES)
        benchmark::RegisterBenchmark(("openblas/" + s.name() + "/k4").c_str(), denseLoop, s, 4);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
