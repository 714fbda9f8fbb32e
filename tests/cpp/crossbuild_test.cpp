// Every build of the build table loaded side by side into one process, driven with the same
// weights and inputs: builds with the same multiply form must keep bit-identical hidden sums when every unit is
// covered by whole vectors in both lane counts, and all builds agree within rounding.
#include <gtest/gtest.h>
#include <string.h>

#include <cmath>
#include <string>

#include "bpnet_builds.h"
#include "test_network.h"

namespace {

// A build loaded with dlopen.
struct Build {
    const char* name;
    Natives natives;

    explicit Build(const char* variant) : name(variant) {
        const std::string path = std::string(BPNET_LIBRARY_DIR) + "/libbpnet_" + variant + ".so";
        if (!loadBuild(path, natives)) throw std::runtime_error("cannot load " + path);
    }
};

// The hidden sums after every call, and the outputs of the last call.
struct Trace {
    std::vector<std::vector<float>> hidden;
    std::vector<float> outputs;
};

Trace evaluateSeries(const Build& build, int nInput, int nHidden, int nOutput, int calls,
                     unsigned seed) {
    FakeJni jni;
    Scenario s(seed);
    DrivenNetwork net(jni, build.natives, nInput, nHidden, nOutput);
    net.copyWeights(s.weights((nInput + 1) * nHidden, 1), s.weights((nHidden + 1) * nOutput, 1));
    std::vector<float> input(nInput);
    s.perturb(input, nInput);
    Trace result;
    for (int call = 0; call < calls; ++call) {
        result.outputs = net.eval(input);
        result.hidden.push_back(net.hidden());
        s.perturb(input, 1 + call % 9);
    }
    EXPECT_FALSE(jni.exceptionPending());
    return result;
}

// The first build of the table with this lane count and multiply form.
const BpnetBuild& buildWith(int lanes, bool fused) {
    for (const BpnetBuild& b : BPNET_BUILDS)
        if (b.lanes == lanes && b.fused == fused) return b;
    throw std::runtime_error("no build with " + std::to_string(lanes) + " lanes");
}

TEST(CrossBuild, SameMultiplyFormKeepsIdenticalSums) {
    const int nInput = 50, nHidden = 24, nOutput = 3, calls = 1100;
    std::vector<Trace> runs;
    for (const BpnetBuild& b : BPNET_BUILDS) {
        const Build build(b.name);
        EXPECT_EQ(build.natives.getInfo(nullptr, nullptr), b.code) << b.name;
        runs.push_back(evaluateSeries(build, nInput, nHidden, nOutput, calls, 11));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        for (size_t j = i + 1; j < runs.size(); ++j) {
            SCOPED_TRACE(std::string(BPNET_BUILDS[i].name) + " and " + BPNET_BUILDS[j].name);
            for (int call = 0; call < calls; ++call) {
                if (BPNET_BUILDS[i].fused == BPNET_BUILDS[j].fused) {
                    ASSERT_EQ(0, memcmp(runs[i].hidden[call].data(), runs[j].hidden[call].data(),
                                        nHidden * sizeof(float))) << "call " << call;
                } else {  // separate and fused rounding differ, but only within rounding
                    for (int h = 0; h < nHidden; ++h)
                        ASSERT_NEAR(runs[i].hidden[call][h], runs[j].hidden[call][h], 1e-4);
                }
            }
        }
        for (int o = 0; o < nOutput; ++o) EXPECT_NEAR(runs[i].outputs[o], runs[0].outputs[o], 1e-5);
    }
}

TEST(CrossBuild, LaneCountChangesOnlyTheTailUnits) {
    // With 12 hidden units the 8-lane builds run units 8..11 through the scalar tail, which
    // groups the sums differently: only those may differ from the 4-lane build.
    const Build sse(buildWith(4, false).name), avx(buildWith(8, false).name);
    const int nHidden = 12;
    const Trace four = evaluateSeries(sse, 30, nHidden, 2, 400, 12);
    const Trace eight = evaluateSeries(avx, 30, nHidden, 2, 400, 12);
    bool tailDiffers = false;
    for (int call = 0; call < 400; ++call) {
        ASSERT_EQ(0, memcmp(four.hidden[call].data(), eight.hidden[call].data(), 8 * sizeof(float)));
        for (int h = 8; h < nHidden; ++h) {
            ASSERT_NEAR(four.hidden[call][h], eight.hidden[call][h], 1e-4);
            tailDiffers |= four.hidden[call][h] != eight.hidden[call][h];
        }
    }
    EXPECT_TRUE(tailDiffers);
}

}  // namespace
