// Every build of the build table loaded side by side into one process, driven with the same weights and inputs:
// builds with the same multiply form must keep bit-identical hidden sums when every unit is
// covered by whole vectors in both lane counts, and all builds agree within rounding.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include <cmath>
#include <string>

#include "bpnet_builds.h"
#include "test_network.h"

namespace {

struct Build {
    std::string name;
    void* handle;
    jint (*getInfo)(JNIEnv*, jclass);
    jlong (*consNet)(JNIEnv*, jclass, jint, jint, jint);
    void (*copyWeights)(JNIEnv*, jclass, jlong, jdoubleArray, jdoubleArray);
    void (*setInOut)(JNIEnv*, jclass, jlong, jobject, jobject, jobject);
    void (*eval)(JNIEnv*, jclass, jlong);
    void (*freeNet)(JNIEnv*, jclass, jlong);
    void (*freeBlocks)(JNIEnv*, jclass, jlong, jlong);
    jlong (*getWIH)(JNIEnv*, jclass, jlong);
    jlong (*getWHO)(JNIEnv*, jclass, jlong);

    explicit Build(const std::string& variant) : name(variant) {
        const std::string path = std::string(BPNET_LIBRARY_DIR) + "/libbpnet_" + variant + ".so";
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) throw std::runtime_error(dlerror());
        symbol(getInfo, "getInfo");
        symbol(consNet, "ConsNet__III");
        symbol(copyWeights, "copyWeights");
        symbol(setInOut, "setInOut");
        symbol(eval, "eval");
        symbol(freeNet, "free__J");
        symbol(freeBlocks, "free__JJ");
        symbol(getWIH, "getWIH");
        symbol(getWHO, "getWHO");
    }

    template <typename F>
    void symbol(F& f, const char* method) {
        const std::string symbolName = std::string("Java_zelk_neuralnet_PlainBPNSSE_") + method;
        f = reinterpret_cast<F>(dlsym(handle, symbolName.c_str()));
        if (!f) throw std::runtime_error("missing " + symbolName);
    }
};

// The hidden sums after every call, and the outputs of the last call.
struct Trace {
    std::vector<std::vector<float>> hidden;
    std::vector<float> outputs;
};

Trace evaluateSeries(Build& build, int nInput, int nHidden, int nOutput, int calls,
                     unsigned seed) {
    FakeJni jni;
    JNIEnv* env = jni.env();
    Scenario s(seed);
    const jlong net = build.consNet(env, nullptr, nInput, nHidden, nOutput);
    build.copyWeights(env, nullptr, net, jni.doubleArray(s.weights((nInput + 1) * nHidden, 1)),
                      jni.doubleArray(s.weights((nHidden + 1) * nOutput, 1)));
    AlignedFloats a(nInput + 1), b(nInput + 1), out(nOutput);
    build.setInOut(env, nullptr, net, jni.directBuffer(a.data(), (nInput + 1) * 4),
                   jni.directBuffer(b.data(), (nInput + 1) * 4),
                   jni.directBuffer(out.data(), nOutput * 4));
    std::vector<float> input(nInput);
    s.perturb(input, nInput);
    Trace result;
    const NeuralNet* record = reinterpret_cast<NeuralNet*>(net);
    for (int call = 0; call < calls; ++call) {
        float* current = call % 2 == 0 ? a.data() : b.data();
        std::copy(input.begin(), input.end(), current);
        build.eval(env, nullptr, net);
        result.hidden.emplace_back(record->hidden, record->hidden + nHidden);
        s.perturb(input, 1 + call % 9);
    }
    result.outputs.assign(out.data(), out.data() + nOutput);
    const jlong wih = build.getWIH(env, nullptr, net), who = build.getWHO(env, nullptr, net);
    build.freeNet(env, nullptr, net);
    build.freeBlocks(env, nullptr, wih, who);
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
        Build build(b.name);
        EXPECT_EQ(build.getInfo(nullptr, nullptr), b.code) << b.name;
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
    Build sse(buildWith(4, false).name), avx(buildWith(8, false).name);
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
