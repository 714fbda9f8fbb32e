// Every build of the build table loaded side by side into one process, driven with the same
// weights and inputs: builds with the same multiply form must keep bit-identical hidden sums when every unit is
// covered by whole vectors in both lane counts, and all builds agree within rounding. The 16-lane
// builds must give the outputs and sums of the 8-lane ones bit for bit, at every shape.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <cstdint>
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

// Whether this processor and its operating system run the build (GCC's runtime checks of CPUID
// and, for AVX and AVX-512, of the state the OS saves).
bool runsHere(const BpnetBuild& b) {
    return (!b.needsAvx || __builtin_cpu_supports("avx")) &&
           (!b.needsFma || __builtin_cpu_supports("fma")) &&
           (!b.needsAvx512 || __builtin_cpu_supports("avx512f"));
}

// The hidden sums after every call, and the outputs of the last call.
struct Trace {
    std::vector<std::vector<float>> hidden;
    std::vector<float> outputs;
};

// A network of the build with the seed's weights, and a first input vector.
struct Seeded {
    FakeJni jni;
    Scenario s;
    DrivenNetwork net;
    std::vector<float> input;

    Seeded(const Build& build, int nInput, int nHidden, int nOutput, unsigned seed)
        : s(seed), net(jni, build.natives, nInput, nHidden, nOutput), input(nInput) {
        net.copyWeights(s.weights((nInput + 1) * nHidden, 1), s.weights((nHidden + 1) * nOutput, 1));
        s.perturb(input, nInput);
    }
};

Trace evaluateSeries(const Build& build, int nInput, int nHidden, int nOutput, int calls,
                     unsigned seed) {
    Seeded seeded(build, nInput, nHidden, nOutput, seed);
    auto& [jni, s, net, input] = seeded;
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
    std::vector<BpnetBuild> builds;
    for (const BpnetBuild& b : BPNET_BUILDS) {
        if (!runsHere(b)) {
            printf("%s skipped: this processor or its OS lacks the instruction sets it needs\n", b.name);
            continue;
        }
        const Build build(b.name);
        EXPECT_EQ(build.natives.getInfo(nullptr, nullptr), b.code) << b.name;
        runs.push_back(evaluateSeries(build, nInput, nHidden, nOutput, calls, 11));
        builds.push_back(b);
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        for (size_t j = i + 1; j < runs.size(); ++j) {
            SCOPED_TRACE(std::string(builds[i].name) + " and " + builds[j].name);
            for (int call = 0; call < calls; ++call) {
                if (builds[i].fused == builds[j].fused) {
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

// The 16-lane builds and the 8-lane build of the same multiply form, in pairs; the 16-lane builds
// this processor cannot run are named and left out.
std::vector<std::pair<BpnetBuild, BpnetBuild>> sixteenLanePairs() {
    std::vector<std::pair<BpnetBuild, BpnetBuild>> pairs;
    for (const BpnetBuild& b : BPNET_BUILDS) {
        if (b.lanes != 16) continue;
        if (runsHere(b))
            pairs.emplace_back(b, buildWith(8, b.fused));
        else
            printf("%s skipped: this processor or its OS lacks AVX-512F\n", b.name);
    }
    return pairs;
}

// What a mixed sequence leaves after each step: the hidden sums and the step's outputs.
struct Steps {
    std::vector<std::vector<float>> hidden, outputs;
};

// Copying calls, named calls and series of three vectors in turn, a few inputs changed per vector,
// now and then one at the edge of the float range (sums that overflow are rebuilt); `calls`
// evaluations in all.
Steps evaluateMixed(const Build& build, int nInput, int nHidden, int nOutput, int calls,
                    unsigned seed) {
    Seeded seeded(build, nInput, nHidden, nOutput, seed);
    auto& [jni, s, net, input] = seeded;
    std::vector<float> previous(nInput);
    Steps result;
    for (int step = 0, done = 0; done < calls; ++step) {
        std::vector<float> outputs;
        if (step % 3 == 0) {
            outputs = net.eval(input);
            ++done;
        } else if (step % 3 == 1) {
            std::vector<int> named;
            for (int i = 0; i < nInput; ++i)
                if (memcmp(&input[i], &previous[i], sizeof(float))) named.push_back(i);
            outputs = net.evalNamed(input, named);
            ++done;
        } else {
            std::vector<float> vectors;
            for (int v = 0; v < 3; ++v) {
                vectors.insert(vectors.end(), input.begin(), input.end());
                s.perturbNearTheRange(input, 1 + v);
            }
            outputs = net.series(vectors, 3);
            done += 3;
        }
        result.hidden.push_back(net.hidden());
        result.outputs.push_back(outputs);
        previous = input;
        s.perturbNearTheRange(input, 1 + step % 9);
    }
    EXPECT_FALSE(jni.exceptionPending());
    return result;
}

TEST(CrossBuild, SixteenLanesGiveTheBitsOfEightLanes) {
    const auto pairs = sixteenLanePairs();
    if (pairs.empty()) GTEST_SKIP() << "this processor or its OS lacks AVX-512F";
    // At and around the lane boundaries of both builds: units in whole 16-lane vectors, in the
    // 8-lane step after them, and in the scalar tail.
    const int hiddenCounts[] = {1, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 32, 33,
                                40, 47, 48, 63, 64, 65, 72, 80, 96, 129};
    const int outputCounts[] = {1, 2, 3, 4, 6};  // the output sums' paths: 1, 2, 3, four and more
    const int calls = 1100;                       // across two periodic rebuilds
    for (const auto& [wide, eight] : pairs) {
        const Build a(wide.name), b(eight.name);
        ASSERT_EQ(a.natives.getInfo(nullptr, nullptr), wide.code);
        for (size_t k = 0; k < sizeof hiddenCounts / sizeof hiddenCounts[0]; ++k) {
            const int nHidden = hiddenCounts[k], nOutput = outputCounts[k % 5];
            const int nInput = 20 + 17 * (int)(k % 3);
            SCOPED_TRACE(std::string(wide.name) + " against " + eight.name + ", " +
                         std::to_string(nInput) + "x" + std::to_string(nHidden) + "x" +
                         std::to_string(nOutput));
            const Steps x = evaluateMixed(a, nInput, nHidden, nOutput, calls, 30 + (unsigned)k);
            const Steps y = evaluateMixed(b, nInput, nHidden, nOutput, calls, 30 + (unsigned)k);
            ASSERT_EQ(x.hidden.size(), y.hidden.size());
            for (size_t step = 0; step < x.hidden.size(); ++step) {
                ASSERT_EQ(0, memcmp(x.hidden[step].data(), y.hidden[step].data(),
                                    nHidden * sizeof(float))) << "hidden sums, step " << step;
                ASSERT_EQ(x.outputs[step].size(), y.outputs[step].size());
                ASSERT_EQ(0, memcmp(x.outputs[step].data(), y.outputs[step].data(),
                                    x.outputs[step].size() * sizeof(float))) << "outputs, step " << step;
            }
        }
    }
}

TEST(CrossBuild, SixteenLaneActivationsAreTheEightLaneOnesOnFloatBitPatterns) {
    // Every finite float bit pattern u with u % stride == 0 (BPNET_ACTIVATION_STRIDE, default 4099;
    // 1 sweeps them all, a few minutes) becomes a hidden sum exactly: 16 inputs on an identity
    // weight matrix, evaluated with the patterns and then with zeros, which takes every sum back
    // to +0. The activations both builds leave must be the same bits.
    const auto pairs = sixteenLanePairs();
    if (pairs.empty()) GTEST_SKIP() << "this processor or its OS lacks AVX-512F";
    const char* strideText = getenv("BPNET_ACTIVATION_STRIDE");
    const uint64_t stride = strideText ? strtoull(strideText, nullptr, 10) : 4099;
    ASSERT_GT(stride, 0u);
    const int n = 16;
    std::vector<double> identity((n + 1) * n, 0.0), who(n + 1, 0.5);
    for (int i = 0; i < n; ++i) identity[i * n + i] = 1.0;
    for (const auto& [wide, eight] : pairs) {
        SCOPED_TRACE(std::string(wide.name) + " against " + eight.name);
        FakeJni jni;
        const Build a(wide.name), b(eight.name);
        DrivenNetwork x(jni, a.natives, n, n, 1), y(jni, b.natives, n, n, 1);
        x.copyWeights(identity, who);
        y.copyWeights(identity, who);
        const std::vector<float> zeros(n, 0.0f);
        std::vector<float> sums(n, 0.0f);
        uint64_t checked = 0;
        int filled = 0;
        auto checkBatch = [&] {  // the sums gathered, then zeros again
            x.eval(sums);
            y.eval(sums);
            for (int h = 0; h < filled; ++h) {
                ASSERT_EQ(0, memcmp(&x.record()->hidden[h], &sums[h], sizeof(float))) << sums[h];
                ASSERT_EQ(0, memcmp(&x.record()->hiddenTrans[h], &y.record()->hiddenTrans[h],
                                    sizeof(float))) << "hidden sum " << sums[h];
            }
            checked += filled;
            filled = 0;
            x.eval(zeros);
            y.eval(zeros);
        };
        for (uint64_t u = 0; u <= UINT32_MAX && !HasFatalFailure(); u += stride) {
            const uint32_t pattern = (uint32_t)u;
            float f;
            memcpy(&f, &pattern, sizeof f);
            // -0.0 is no change from +0.0, so no sum: +0.0 stands for both.
            if (!std::isfinite(f) || pattern == 0x80000000u) continue;
            sums[filled++] = f;
            if (filled == n) checkBatch();
        }
        if (filled > 0) checkBatch();
        printf("%s: %llu sums checked\n", wide.name, (unsigned long long)checked);
        EXPECT_FALSE(jni.exceptionPending());
    }
}

}  // namespace
