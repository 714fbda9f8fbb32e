// Networks of the build a test program is linked with, driven as a Java caller drives them
// (driver.h), and seeded scenarios for them.
#pragma once

#include <math.h>

#include <random>
#include <vector>

#include "driver.h"
#include "zelk_neuralnet_Changes.h"
#include "zelk_neuralnet_NetworkNatives.h"
#include "zelk_neuralnet_PlainBPNSSE.h"
#include "zelk_neuralnet_Series.h"

// The natives of the build this program is linked with.
inline const Natives& linkedNatives() {
    static const Natives natives = [] {
        Natives n;
#define BPNET_LINK(field, name) n.field = Java_zelk_neuralnet_##name;
        BPNET_DRIVEN_NATIVES(BPNET_LINK)
#undef BPNET_LINK
        return n;
    }();
    return natives;
}

// A network of the linked build.
class TestNetwork : public DrivenNetwork {
public:
    TestNetwork(FakeJni& jni, int nInput, int nHidden, int nOutput, jlong wih = 0, jlong who = 0)
        : DrivenNetwork(jni, linkedNatives(), nInput, nHidden, nOutput, wih, who) {}
};

// Seeded random weights and input sequences whose vectors differ in a few places per call.
struct Scenario {
    std::mt19937 rng;
    explicit Scenario(unsigned seed) : rng(seed) {}

    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
    int index(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

    std::vector<double> weights(size_t n, double scale) {
        std::vector<double> w(n);
        for (auto& x : w) x = uniform(-scale, scale);
        return w;
    }

    // Changes `changes` randomly chosen entries (some to 0, the rest to new values).
    void perturb(std::vector<float>& input, int changes) {
        if (input.empty()) return;
        for (int c = 0; c < changes; ++c) {
            float& x = input[index((int)input.size())];
            x = index(5) == 0 ? 0.0f : (float)uniform(-1.0, 1.0);
        }
    }

    // As perturb, and now and then one input goes to the edge of the float range and back: set to
    // 3e38, then its sign flipped (the difference, -6e38, overflows) or set back to a small value.
    // One input at a time, so that with weights below 1 the sums from scratch stay finite.
    void perturbNearTheRange(std::vector<float>& input, int changes) {
        perturb(input, changes);
        if (input.empty()) return;
        int large = -1;
        for (size_t i = 0; i < input.size(); ++i)
            if (fabsf(input[i]) > 1e30f) large = (int)i;
        if (large < 0) {
            if (index(6) == 0) input[index((int)input.size())] = 3e38f;
        } else if (const int next = index(3); next < 2) {
            input[large] = next == 0 ? -input[large] : 0.5f;
        }
    }
};
