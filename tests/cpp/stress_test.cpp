// Long runs and threads, meant to be run under the sanitizers as well as plainly.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <thread>

#include "test_network.h"

namespace {

// The outputs of a seeded series of evaluations of one network on the shared blocks.
std::vector<float> evaluateSeries(FakeJni& jni, jlong wih, jlong who, unsigned seed, int calls) {
    TestNetwork net(jni, 64, 24, 3, wih, who);
    Scenario s(seed);
    std::vector<float> in(64), outputs;
    for (int call = 0; call < calls; ++call) {
        s.perturb(in, 1 + call % 6);
        const auto out = net.eval(in);
        outputs.insert(outputs.end(), out.begin(), out.end());
    }
    return outputs;
}

TEST(Threads, NetworksSharingWeightsEvaluateAtOnce) {
    FakeJni setupJni;
    TestNetwork owner(setupJni, 64, 24, 3);
    Scenario s(21);
    owner.copyWeights(s.weights(65 * 24, 1), s.weights(25 * 3, 1));
    const int threads = 4, calls = 1200;
    std::vector<std::vector<float>> alone(threads), together(threads);
    for (int t = 0; t < threads; ++t) {
        FakeJni jni;
        alone[t] = evaluateSeries(jni, owner.wih(), owner.who(), 100 + t, calls);
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            FakeJni jni;  // a JNIEnv belongs to one thread
            together[t] = evaluateSeries(jni, owner.wih(), owner.who(), 100 + t, calls);
        });
    for (auto& w : workers) w.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(alone[t], together[t]) << "thread " << t;
}

long residentKilobytes() {
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * 4;
}

TEST(LongRun, AMillionConstructionsAndReleasesDoNotGrowMemory) {
    FakeJni jni;
    JNIEnv* env = jni.env();
    // Every other cycle adopts the blocks of the previous one, as networks sharing weights do.
    jlong wih = 0, who = 0;
    auto cycle = [&](int i) {
        const int owner = i - i % 2;  // odd cycles adopt the blocks of the one before
        const int nInput = 10 + owner % 7, nHidden = 3 + owner % 5, nOutput = 1 + owner % 3;
        if (i % 2) {
            const jlong net = Java_zelk_neuralnet_PlainBPNSSE_ConsNet__IIIJJ(
                env, nullptr, nInput, nHidden, nOutput, wih, who);
            Java_zelk_neuralnet_PlainBPNSSE_free__J(env, nullptr, net);
            Java_zelk_neuralnet_PlainBPNSSE_free__JJ(env, nullptr, wih, who);
        } else {
            const jlong net =
                Java_zelk_neuralnet_PlainBPNSSE_ConsNet__III(env, nullptr, nInput, nHidden, nOutput);
            wih = Java_zelk_neuralnet_PlainBPNSSE_getWIH(env, nullptr, net);
            who = Java_zelk_neuralnet_PlainBPNSSE_getWHO(env, nullptr, net);
            Java_zelk_neuralnet_PlainBPNSSE_free__J(env, nullptr, net);
        }
    };
    // A million cycles by default; the sanitized runs, which check every allocation, do fewer.
    const char* configured = getenv("BPNET_LONG_RUN_CYCLES");
    const int cycles = configured ? atoi(configured) : 1000000;
    for (int i = 0; i < 20000; ++i) cycle(i);  // let the allocator settle
    const long before = residentKilobytes();
    for (int i = 0; i < cycles; ++i) cycle(i);
    const long after = residentKilobytes();
    EXPECT_GT(before, 0);
    // Each cycle allocates about 25 KB; a leak of any part of it would show as gigabytes.
    EXPECT_LT(after - before, 4096) << "resident memory grew from " << before << " to " << after
                                    << " KB";
    EXPECT_FALSE(jni.exceptionPending());
}

}  // namespace
