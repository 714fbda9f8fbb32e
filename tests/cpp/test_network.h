// Drives one network of the library under test through its native methods, as a Java caller
// would: aligned input buffers, the role exchange after every evaluation, weights as doubles.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <random>
#include <vector>

#include "NeuralNet.h"
#include "fake_jni.h"
#include "zelk_neuralnet_PlainBPNSSE.h"
#include "zelk_neuralnet_Series.h"

#ifdef _WIN32
#include <malloc.h>
inline void* alignedAlloc64(size_t bytes) { return _aligned_malloc(bytes, 64); }
inline void alignedFree64(void* p) { _aligned_free(p); }
#else
inline void* alignedAlloc64(size_t bytes) { return aligned_alloc(64, bytes); }
inline void alignedFree64(void* p) { free(p); }
#endif

// Memory at a 64-byte boundary, with `extraBytes` of room before the first float so that a test
// can also hand out misaligned addresses.
class AlignedFloats {
public:
    explicit AlignedFloats(size_t count, size_t offsetBytes = 0)
        : raw_(static_cast<char*>(alignedAlloc64(roundUp(count * sizeof(float) + offsetBytes + 64)))),
          data_(reinterpret_cast<float*>(raw_ + offsetBytes)), count_(count) {
        memset(raw_, 0, roundUp(count * sizeof(float) + offsetBytes + 64));
    }
    ~AlignedFloats() { alignedFree64(raw_); }
    AlignedFloats(const AlignedFloats&) = delete;
    AlignedFloats& operator=(const AlignedFloats&) = delete;
    float* data() { return data_; }
    size_t size() const { return count_; }
    float& operator[](size_t i) { return data_[i]; }

private:
    static size_t roundUp(size_t n) { return (n + 63) / 64 * 64; }
    char* raw_;
    float* data_;
    size_t count_;
};

class TestNetwork {
public:
    // Constructs with new weight blocks, or adopting (wih, who) when given.
    TestNetwork(FakeJni& jni, int nInput, int nHidden, int nOutput, jlong wih = 0, jlong who = 0)
        : jni_(jni), nInput_(nInput), nHidden_(nHidden), nOutput_(nOutput),
          a_(nInput + 1), b_(nInput + 1), out_(nOutput > 0 ? nOutput : 1) {
        ownsBlocks_ = wih == 0;
        handle_ = wih ? Java_zelk_neuralnet_PlainBPNSSE_ConsNet__IIIJJ(env(), nullptr, nInput,
                                                                       nHidden, nOutput, wih, who)
                      : Java_zelk_neuralnet_PlainBPNSSE_ConsNet__III(env(), nullptr, nInput,
                                                                     nHidden, nOutput);
        Java_zelk_neuralnet_PlainBPNSSE_setInOut(
            env(), nullptr, handle_, jni.directBuffer(a_.data(), (nInput + 1) * 4),
            jni.directBuffer(b_.data(), (nInput + 1) * 4),
            jni.directBuffer(out_.data(), nOutput * 4));
        if (ownsBlocks_) {
            ownWih_ = Java_zelk_neuralnet_PlainBPNSSE_getWIH(env(), nullptr, handle_);
            ownWho_ = Java_zelk_neuralnet_PlainBPNSSE_getWHO(env(), nullptr, handle_);
        }
    }
    // Releases the record, and the weight blocks too when its construction allocated them and
    // they were not handed on with disownBlocks().
    ~TestNetwork() {
        Java_zelk_neuralnet_PlainBPNSSE_free__J(env(), nullptr, handle_);
        if (ownsBlocks_) Java_zelk_neuralnet_PlainBPNSSE_free__JJ(env(), nullptr, ownWih_, ownWho_);
    }
    TestNetwork(const TestNetwork&) = delete;
    TestNetwork& operator=(const TestNetwork&) = delete;

    JNIEnv* env() { return jni_.env(); }
    void disownBlocks() { ownsBlocks_ = false; }
    jlong handle() const { return handle_; }
    NeuralNet* record() const { return reinterpret_cast<NeuralNet*>(handle_); }
    jlong wih() { return Java_zelk_neuralnet_PlainBPNSSE_getWIH(env(), nullptr, handle_); }
    jlong who() { return Java_zelk_neuralnet_PlainBPNSSE_getWHO(env(), nullptr, handle_); }
    float* bufferA() { return a_.data(); }
    float* bufferB() { return b_.data(); }
    float* outputBuffer() { return out_.data(); }

    void copyWeights(const std::vector<double>& wih, const std::vector<double>& who) {
        Java_zelk_neuralnet_PlainBPNSSE_copyWeights(env(), nullptr, handle_, jni_.doubleArray(wih),
                                                    jni_.doubleArray(who));
    }

    // Writes the whole vector into the buffer that is current for this call, evaluates, and
    // returns the outputs.
    std::vector<float> eval(const std::vector<float>& input) {
        float* current = calls_ % 2 == 0 ? a_.data() : b_.data();
        ++calls_;
        for (int i = 0; i < nInput_; ++i) current[i] = input[i];
        Java_zelk_neuralnet_PlainBPNSSE_eval(env(), nullptr, handle_);
        return std::vector<float>(out_.data(), out_.data() + nOutput_);
    }

    // Evaluates `count` vectors lying back to back in one call; returns their outputs, back to
    // back. (The buffers' roles then follow the record, no longer this object's count.)
    std::vector<float> series(const std::vector<float>& inputs, int count) {
        jfloatArray out = jni_.floatArray(std::vector<float>((size_t)count * nOutput_, -9.0f));
        Java_zelk_neuralnet_Series_eval(env(), nullptr, handle_, jni_.floatArray(inputs), count, out);
        return jni_.floats(out);
    }

    std::vector<float> hidden() const {
        return std::vector<float>(record()->hidden, record()->hidden + nHidden_);
    }

private:
    FakeJni& jni_;
    int nInput_, nHidden_, nOutput_;
    AlignedFloats a_, b_, out_;
    jlong handle_ = 0;
    bool ownsBlocks_;
    jlong ownWih_ = 0, ownWho_ = 0;  // the blocks its construction allocated
    long calls_ = 0;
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
};
