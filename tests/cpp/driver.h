// Loads a build of bpnet and drives its networks as a Java caller does, through the natives
// only: aligned input buffers, the role exchange after every evaluation, weights as doubles.
// The one driver of the suites linked with a build, the cross-build test, the Windows DLL tests
// and the benchmarks.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <type_traits>
#include <vector>

#ifdef _WIN32
#include <malloc.h>
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "NeuralNet.h"
#include "fake_jni.h"
#include "zelk_neuralnet_Changes.h"
#include "zelk_neuralnet_PlainBPNSSE.h"
#include "zelk_neuralnet_Series.h"

#ifdef _WIN32
inline void* alignedAlloc64(size_t bytes) { return _aligned_malloc(bytes, 64); }
inline void alignedFree64(void* p) { _aligned_free(p); }
#else
inline void* alignedAlloc64(size_t bytes) { return aligned_alloc(64, bytes); }
inline void alignedFree64(void* p) { free(p); }
#endif

// Memory at a 64-byte boundary, zero-filled, with `extraBytes` of room before the first float so
// that a test can also hand out misaligned addresses.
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

// The natives the driver calls, the one list of them: its name here, and its JNI name after
// Java_zelk_neuralnet_. Their types come from the JNI headers that javac generates, so that a
// changed Java declaration fails the build of the tests rather than a call.
#define BPNET_DRIVEN_NATIVES(X)                   \
    X(getInfo, PlainBPNSSE_getInfo)               \
    X(consNet, PlainBPNSSE_ConsNet__III)          \
    X(consNetOn, PlainBPNSSE_ConsNet__IIIJJ)      \
    X(copyWeights, PlainBPNSSE_copyWeights)       \
    X(setInOut, PlainBPNSSE_setInOut)             \
    X(eval, PlainBPNSSE_eval)                     \
    X(freeNet, PlainBPNSSE_free__J)               \
    X(freeBlocks, PlainBPNSSE_free__JJ)           \
    X(getWIH, PlainBPNSSE_getWIH)                 \
    X(getWHO, PlainBPNSSE_getWHO)                 \
    X(series, Series_eval)                        \
    X(changesList, Changes_list)                  \
    X(changesEval, Changes_eval)

// The natives of one build.
struct Natives {
#define BPNET_NATIVE_FIELD(field, name) decltype(&Java_zelk_neuralnet_##name) field = nullptr;
    BPNET_DRIVEN_NATIVES(BPNET_NATIVE_FIELD)
#undef BPNET_NATIVE_FIELD

    // `lookup` maps a symbol name to its address (null when missing); false if any is missing.
    template <typename Lookup>
    bool resolve(Lookup lookup) {
        bool ok = true;
        auto get = [&](auto& f, const char* method) {
            const std::string name = std::string("Java_zelk_neuralnet_") + method;
            void* p = lookup(name.c_str());
            if (!p) {
                fprintf(stderr, "missing export %s\n", name.c_str());
                ok = false;
            }
            f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(p);
        };
#define BPNET_RESOLVE(field, name) get(field, #name);
        BPNET_DRIVEN_NATIVES(BPNET_RESOLVE)
#undef BPNET_RESOLVE
        return ok;
    }
};

// Loads the library at `path` as a JVM does (dlopen, LoadLibrary) and looks up its natives.
// Returns the library's handle, or null, with the reason on stderr; the library stays loaded.
inline void* loadBuild(const std::string& path, Natives& natives) {
#ifdef _WIN32
    HMODULE lib = LoadLibraryA(path.c_str());
    if (!lib) fprintf(stderr, "LoadLibrary(%s): error %lu\n", path.c_str(), GetLastError());
    auto lookup = [lib](const char* name) { return reinterpret_cast<void*>(GetProcAddress(lib, name)); };
#else
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) fprintf(stderr, "%s\n", dlerror());
    auto lookup = [lib](const char* name) { return dlsym(lib, name); };
#endif
    return lib && natives.resolve(lookup) ? reinterpret_cast<void*>(lib) : nullptr;
}

// One network, constructed with new weight blocks or adopting (wih, who) when given, and bound
// to its own aligned buffers.
class DrivenNetwork {
public:
    DrivenNetwork(FakeJni& jni, const Natives& natives, int nInput, int nHidden, int nOutput,
                  jlong wih = 0, jlong who = 0)
        : jni_(jni), n_(natives), nInput_(nInput), nHidden_(nHidden), nOutput_(nOutput),
          a_(nInput + 1), b_(nInput + 1), out_(nOutput > 0 ? nOutput : 1) {
        ownsBlocks_ = wih == 0;
        handle_ = wih ? n_.consNetOn(env(), nullptr, nInput, nHidden, nOutput, wih, who)
                      : n_.consNet(env(), nullptr, nInput, nHidden, nOutput);
        n_.setInOut(env(), nullptr, handle_, jni.directBuffer(a_.data(), (nInput + 1) * 4),
                    jni.directBuffer(b_.data(), (nInput + 1) * 4),
                    jni.directBuffer(out_.data(), nOutput * 4));
        if (ownsBlocks_) {
            ownWih_ = this->wih();
            ownWho_ = this->who();
        }
    }
    // Releases the record, and the weight blocks too when its construction allocated them and
    // they were not handed on with disownBlocks().
    ~DrivenNetwork() {
        n_.freeNet(env(), nullptr, handle_);
        if (ownsBlocks_) n_.freeBlocks(env(), nullptr, ownWih_, ownWho_);
    }
    DrivenNetwork(const DrivenNetwork&) = delete;
    DrivenNetwork& operator=(const DrivenNetwork&) = delete;

    JNIEnv* env() { return jni_.env(); }
    void disownBlocks() { ownsBlocks_ = false; }
    jlong handle() const { return handle_; }
    NeuralNet* record() const { return reinterpret_cast<NeuralNet*>(handle_); }
    jlong wih() { return n_.getWIH(env(), nullptr, handle_); }
    jlong who() { return n_.getWHO(env(), nullptr, handle_); }
    float* bufferA() { return a_.data(); }
    float* bufferB() { return b_.data(); }
    float* outputBuffer() { return out_.data(); }

    void copyWeights(const std::vector<double>& wih, const std::vector<double>& who) {
        n_.copyWeights(env(), nullptr, handle_, jni_.doubleArray(wih), jni_.doubleArray(who));
    }

    // The input buffer the next evaluation reads.
    float* currentInput() { return calls_ % 2 == 0 ? a_.data() : b_.data(); }

    // Writes the whole vector into the buffer that is current for this call, evaluates, and
    // returns the outputs.
    std::vector<float> eval(const std::vector<float>& input) {
        float* current = currentInput();
        ++calls_;
        for (int i = 0; i < nInput_; ++i) current[i] = input[i];
        n_.eval(env(), nullptr, handle_);
        return std::vector<float>(out_.data(), out_.data() + nOutput_);
    }

    // Writes the whole vector into the current buffer, names the inputs in `named` as the changes
    // from the previous vector, evaluates, and returns the outputs.
    std::vector<float> evalNamed(const std::vector<float>& input, const std::vector<int>& named) {
        float* current = currentInput();
        for (int i = 0; i < nInput_; ++i) current[i] = input[i];
        int* list = namedList();
        for (size_t j = 0; j < named.size(); ++j) list[j] = named[j];
        n_.changesEval(env(), nullptr, handle_, (jint)named.size());
        if (!jni_.exceptionPending()) ++calls_;
        return std::vector<float>(out_.data(), out_.data() + nOutput_);
    }

    // The record's list of named inputs.
    int* namedList() {
        if (!namedList_)
            namedList_ = static_cast<int*>(env()->GetDirectBufferAddress(n_.changesList(env(), nullptr, handle_)));
        return namedList_;
    }

    // Evaluates `count` vectors lying back to back in one call, as that many eval calls would;
    // returns their outputs, back to back.
    std::vector<float> series(const std::vector<float>& inputs, int count) {
        jfloatArray out = jni_.floatArray(std::vector<float>((size_t)count * nOutput_, -9.0f));
        n_.series(env(), nullptr, handle_, jni_.floatArray(inputs), count, out);
        calls_ += count;  // the buffers exchanged roles once per vector
        return jni_.floats(out);
    }

    std::vector<float> hidden() const {
        return std::vector<float>(record()->hidden, record()->hidden + nHidden_);
    }

private:
    FakeJni& jni_;
    const Natives& n_;
    int nInput_, nHidden_, nOutput_;
    AlignedFloats a_, b_, out_;
    jlong handle_ = 0;
    bool ownsBlocks_;
    jlong ownWih_ = 0, ownWho_ = 0;  // the blocks its construction allocated
    long calls_ = 0;
    int* namedList_ = nullptr;
};
