// A deterministic workload for one build of the library, driven through its native methods
// only, so that the same code runs against a Linux .so (dlopen) and a Windows DLL (LoadLibrary)
// and the two can be compared number for number. Everything is recorded as float bit patterns.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "driver.h"

namespace trace {

// Named sequences of 32-bit words, written as text: "<name> <count>" on one line, the words
// in hex on the next.
using Trace = std::map<std::string, std::vector<uint32_t>>;

inline uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

inline float fromBits(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

inline bool write(const Trace& t, const char* path) {
    FILE* f = fopen(path, "w");
    if (!f) return false;
    for (const auto& [name, words] : t) {
        fprintf(f, "%s %u\n", name.c_str(), (unsigned)words.size());
        for (uint32_t w : words) fprintf(f, "%08x ", (unsigned)w);
        fputc('\n', f);
    }
    return fclose(f) == 0;
}

inline bool read(Trace& t, const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) return false;
    char name[256];
    unsigned count;
    bool ok = true;
    while (ok && fscanf(f, "%255s %u", name, &count) == 2) {
        std::vector<uint32_t>& words = t[name];
        words.resize(count);
        for (unsigned i = 0; ok && i < count; ++i) {
            unsigned w;
            ok = fscanf(f, "%x", &w) == 1;
            words[i] = w;
        }
    }
    ok = ok && feof(f);
    fclose(f);
    return ok;
}

// splitmix64: the same numbers from every C++ library, unlike the <random> distributions.
struct Random {
    uint64_t state;
    explicit Random(uint64_t seed) : state(seed) {}
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform(double lo, double hi) { return lo + (hi - lo) * ((double)(next() >> 11) * 0x1p-53); }
    int index(int n) { return (int)(next() % (uint64_t)n); }
};

struct Shape {
    const char* name;
    int nInput, nHidden, nOutput;
};

// nHidden a multiple of 8: every unit is updated by whole vectors in both lane counts.
// 12: whole vectors with 4 lanes, a 4-unit scalar tail with 8. 13: a tail in every build.
constexpr Shape SHAPES[] = {
    {"h16", 40, 16, 3},
    {"h24", 33, 24, 5},
    {"h12", 21, 12, 2},
    {"h13", 20, 13, 4},
};
constexpr int CALLS = 1100;  // across two periodic resets (every 502nd call)

// The table of a freshly built record: positions, ordinates, slopes and intercepts.
inline void recordTable(const Natives& n, const std::string& prefix, Trace& out) {
    FakeJni jni;
    DrivenNetwork net(jni, n, 1, 1, 1);
    const NeuralNet* r = net.record();
    auto put = [&](const char* name, const float* a, int count) {
        std::vector<uint32_t>& w = out[prefix + ".table." + name];
        for (int i = 0; i < count; ++i) w.push_back(bits(a[i]));
    };
    put("x", r->xAxis, NN_TABLE_POINTS);
    put("y", r->yAxis, NN_TABLE_POINTS);
    put("k", r->k, NN_TABLE_POINTS - 1);  // the last slot belongs to no segment
    put("d", r->d, NN_TABLE_POINTS - 1);
}

// One network evaluated CALLS times on inputs that change in 0 to 9 places per call; records
// the hidden sums and the outputs after every call. A twin evaluates the same vectors in series
// of 1 to 7 calls and must give the same outputs.
inline void recordSeries(const Natives& n, const Shape& s, const std::string& prefix, Trace& out) {
    FakeJni jni;
    DrivenNetwork net(jni, n, s.nInput, s.nHidden, s.nOutput);
    DrivenNetwork twin(jni, n, s.nInput, s.nHidden, s.nOutput);
    Random rng(1000u * s.nHidden + s.nInput);
    std::vector<double> wih((size_t)(s.nInput + 1) * s.nHidden), who((size_t)(s.nHidden + 1) * s.nOutput);
    for (double& w : wih) w = rng.uniform(-1.0, 1.0);
    for (double& w : who) w = rng.uniform(-2.0, 2.0);
    net.copyWeights(wih, who);
    twin.copyWeights(wih, who);
    std::vector<float> pending, twinOutputs;  // the twin's vectors not yet evaluated, its outputs
    int count = 0, length = 1;

    std::vector<float> input(s.nInput);
    for (float& x : input) x = (float)rng.uniform(-1.0, 1.0);
    std::vector<uint32_t>& hidden = out[prefix + "." + s.name + ".hidden"];
    std::vector<uint32_t>& outputs = out[prefix + "." + s.name + ".out"];
    for (int call = 0; call < CALLS; ++call) {
        for (int c = call % 10; c > 0; --c)
            input[rng.index(s.nInput)] = rng.index(5) == 0 ? 0.0f : (float)rng.uniform(-1.0, 1.0);
        for (float o : net.eval(input)) outputs.push_back(bits(o));
        for (float h : net.hidden()) hidden.push_back(bits(h));
        pending.insert(pending.end(), input.begin(), input.end());
        if (++count == length || call == CALLS - 1) {
            for (float o : twin.series(pending, count)) twinOutputs.push_back(o);
            pending.clear();
            count = 0;
            length = length % 7 + 1;
        }
    }
    for (size_t i = 0; i < outputs.size(); ++i)
        if (i >= twinOutputs.size() || bits(twinOutputs[i]) != outputs[i]) {
            fprintf(stderr, "%s: output %zu of the series differs from single calls\n", s.name, i);
            exit(1);
        }
    if (jni.exceptionPending()) {
        fprintf(stderr, "%s: unexpected %s: %s\n", s.name, jni.pendingClass().c_str(),
                jni.pendingMessage().c_str());
        exit(1);
    }
}

// Everything above for one build, under the prefix of its variant code.
inline void recordBuild(const Natives& n, Trace& out) {
    FakeJni jni;
    const std::string prefix = std::to_string(n.getInfo(jni.env(), nullptr));
    recordTable(n, prefix, out);
    for (const Shape& s : SHAPES) recordSeries(n, s, prefix, out);
}

}  // namespace trace
