// What the benchmarks evaluate: the network shapes, the number of inputs that change per call,
// seeded weights, and the input vectors a caller produces call after call.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <math.h>

#include <random>
#include <string>
#include <vector>

namespace bench {

struct Shape {
    int nInput, nHidden, nOutput;
    std::string name() const {
        return std::to_string(nInput) + "x" + std::to_string(nHidden) + "x" + std::to_string(nOutput);
    }
};

// Changed inputs per call; ALL changes every input on every call.
constexpr int ALL = -1;

inline std::string changesName(int k) { return k == ALL ? "all" : std::to_string(k); }

// The comma-separated list in environment variable `name` ("768x256x1,256x32x1", "0,6,all"),
// each item parsed by `parse`; `fallback` when the variable is not set. scripts/bench.sh sets
// them for a user's own network and has checked them; a malformed item stops the run.
template <class T, class Parse>
std::vector<T> listFromEnvironment(const char* name, std::vector<T> fallback, Parse parse) {
    const char* list = getenv(name);
    if (!list) return fallback;
    std::vector<T> items;
    const std::string all = list;
    for (size_t start = 0, end = 0; end != std::string::npos; start = end + 1) {
        end = all.find(',', start);
        T item;
        if (!parse(all.substr(start, end == std::string::npos ? end : end - start), item)) {
            fprintf(stderr, "%s: cannot read \"%s\"\n", name, list);
            exit(2);
        }
        items.push_back(item);
    }
    return items;
}

// The shapes and changes measured: the defaults, or those of BPNET_BENCH_SHAPES and
// BPNET_BENCH_CHANGES.
inline const std::vector<Shape> SHAPES = listFromEnvironment<Shape>(
    "BPNET_BENCH_SHAPES", {{256, 32, 1}, {1024, 256, 1}, {1024, 128, 4}, {64, 16, 1}, {768, 256, 1}},
    [](const std::string& item, Shape& s) {
        char end;
        return sscanf(item.c_str(), "%dx%dx%d%c", &s.nInput, &s.nHidden, &s.nOutput, &end) == 3;
    });
inline const std::vector<int> CHANGES =
    listFromEnvironment<int>("BPNET_BENCH_CHANGES", {0, 1, 4, 16, ALL}, [](const std::string& item, int& k) {
        char end;
        k = ALL;
        return item == "all" || sscanf(item.c_str(), "%d%c", &k, &end) == 1;
    });

// Weights as the Java side holds them, row-major: wih (nInput+1) x nHidden, who (nHidden+1) x
// nOutput, the bias rows last. Scaled so that the hidden and output sums mostly fall inside the
// sigmoid table's range rather than on its flat ends.
struct Weights {
    std::vector<double> wih, who;
    Weights(const Shape& s, unsigned seed) {
        std::mt19937 rng(seed);
        const double a = 2.5 / sqrt(s.nInput + 1.0), b = 4.0 / sqrt(s.nHidden + 1.0);
        wih.resize((size_t)(s.nInput + 1) * s.nHidden);
        who.resize((size_t)(s.nHidden + 1) * s.nOutput);
        for (auto& w : wih) w = std::uniform_real_distribution<double>(-a, a)(rng);
        for (auto& w : who) w = std::uniform_real_distribution<double>(-b, b)(rng);
    }
};

// The caller's input vectors: a vector of nInput values in [-1, 1) of which k distinct entries
// get new values before each call (k = ALL: every entry). The changes are drawn in advance, for
// PERIOD calls that then repeat, so that drawing them costs the timed loop nothing; that many
// calls that no branch predictor learns the changed positions, as none learns a search's.
class InputSequence {
public:
    static constexpr int PERIOD = 1 << 16;

    InputSequence(int nInput, int k, unsigned seed) : n_(nInput), k_(k) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        if (k == ALL) {
            // Consecutive vectors differ in every entry.
            pool_.resize((size_t)POOL * n_);
            for (auto& x : pool_) x = value(rng);
            return;
        }
        if (k > nInput) {
            fprintf(stderr, "%d changes per call asked of %d inputs\n", k, nInput);
            abort();
        }
        x_.resize(n_);
        for (auto& x : x_) x = value(rng);
        index_.resize((size_t)PERIOD * k);
        value_.resize((size_t)PERIOD * k);
        std::vector<char> taken(n_);
        for (int c = 0; c < PERIOD; ++c) {
            int* idx = &index_[(size_t)c * k];
            for (int j = 0; j < k; ++j) {
                int i;
                do i = std::uniform_int_distribution<int>(0, n_ - 1)(rng); while (taken[i]);
                taken[i] = 1;
                idx[j] = i;
                value_[(size_t)c * k + j] = value(rng);
            }
            for (int j = 0; j < k; ++j) taken[idx[j]] = 0;
        }
    }

    int size() const { return n_; }

    // The k inputs that the vector last returned by next() changed (back = 0), or those that the
    // vector before it changed (back = 1).
    const int* changedInputs(int back) const {
        int c = call_ - 1 - back;
        if (c < 0) c += PERIOD;
        return &index_[(size_t)c * k_];
    }

    // The vector of the next call (the caller's own array, nInput floats).
    const float* next() {
        const int c = call_;
        call_ = call_ + 1 == (k_ == ALL ? POOL : PERIOD) ? 0 : call_ + 1;
        if (k_ == ALL) return &pool_[(size_t)c * n_];
        const int* idx = &index_[(size_t)c * k_];
        const float* val = &value_[(size_t)c * k_];
        for (int j = 0; j < k_; ++j) x_[idx[j]] = val[j];
        return x_.data();
    }

private:
    static constexpr int POOL = 4;
    int n_, k_;
    int call_ = 0;
    std::vector<float> x_, value_, pool_;
    std::vector<int> index_;
};

// A dense forward pass in double precision with the library's table sigmoid applied to the
// float-rounded sums: what the benchmarked evaluations must agree with, within rounding.
template <class Sigmoid>
std::vector<double> referenceOutputs(const Shape& s, const Weights& w, const float* input,
                                     Sigmoid sigmoid) {
    std::vector<double> t(s.nHidden + 1, 1.0), out(s.nOutput);
    for (int h = 0; h < s.nHidden; ++h) {
        double sum = w.wih[(size_t)s.nInput * s.nHidden + h];
        for (int i = 0; i < s.nInput; ++i) sum += input[i] * w.wih[(size_t)i * s.nHidden + h];
        t[h] = sigmoid((float)sum);
    }
    for (int o = 0; o < s.nOutput; ++o) {
        double sum = 0.0;
        for (int h = 0; h <= s.nHidden; ++h) sum += t[h] * w.who[(size_t)h * s.nOutput + o];
        out[o] = sigmoid((float)sum);
    }
    return out;
}

// Stops the run when an implementation's outputs stray from the reference: a benchmark that
// feeds the wrong vectors or reads the wrong buffer would time the wrong work.
inline void checkOutputs(const std::string& what, const float* out, const std::vector<double>& ref,
                         double tolerance = 1e-4) {
    for (size_t o = 0; o < ref.size(); ++o) {
        if (!(fabs(out[o] - ref[o]) <= tolerance)) {
            fprintf(stderr, "%s: output %zu is %.9g, the reference %.9g\n", what.c_str(), o,
                    (double)out[o], ref[o]);
            exit(2);
        }
    }
}

}  // namespace bench
