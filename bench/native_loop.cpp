// The Java harness's yardstick for the cost of JNI: the same caller loop as the Java one (write
// the whole vector into the current buffer, eval), run natively inside the same JVM, so that the
// two loops can be timed in interleaved rounds. The engine's eval is looked up in the build that
// the JVM has already loaded; this library links against no build.
#include <dlfcn.h>
#include <jni.h>
#include <stdint.h>
#include <string.h>

namespace {

typedef void(JNICALL* EvalFn)(JNIEnv*, jclass, jlong);

// The caller's input sequence as the Java side exported it into a direct buffer (see
// zelk.bench.InputSequence#export): a header of ints {nInput, k, cycle length, next call},
// then for k >= 0 the vector, k indices and k values per call; for every input changing, the
// vectors of the cycle.
struct Sequence {
    int32_t nInput, k, cycle, call;
};

const float* next(Sequence* s) {
    char* base = reinterpret_cast<char*>(s + 1);
    const int c = s->call;
    s->call = c + 1 == s->cycle ? 0 : c + 1;
    if (s->k < 0) return reinterpret_cast<const float*>(base) + (size_t)c * s->nInput;
    float* x = reinterpret_cast<float*>(base);
    const int32_t* index = reinterpret_cast<const int32_t*>(x + s->nInput) + (size_t)c * s->k;
    const float* value =
        reinterpret_cast<const float*>(x + s->nInput + (size_t)s->cycle * s->k) + (size_t)c * s->k;
    for (int j = 0; j < s->k; ++j) x[index[j]] = value[j];
    return x;
}

}  // namespace

extern "C" {

// The address of eval in the already loaded library at `path`, or 0.
JNIEXPORT jlong JNICALL Java_zelk_bench_NativeLoop_evalAddress(JNIEnv* env, jclass, jstring path) {
    const char* p = env->GetStringUTFChars(path, nullptr);
    if (!p) return 0;
    void* lib = dlopen(p, RTLD_NOW | RTLD_NOLOAD);
    env->ReleaseStringUTFChars(path, p);
    if (!lib) return 0;
    return reinterpret_cast<jlong>(dlsym(lib, "Java_zelk_neuralnet_PlainBPNSSE_eval"));
}

// Runs `calls` calls of the caller loop on network `net`, whose input buffers are `a` and `b`;
// `parity` says which of them is current for the first call. `sequence` holds the input
// sequence and advances with it.
JNIEXPORT void JNICALL Java_zelk_bench_NativeLoop_run(JNIEnv* env, jclass, jlong eval, jlong net,
                                                     jobject a, jobject b, jobject sequence,
                                                     jint parity, jint calls) {
    float* buffers[2] = {static_cast<float*>(env->GetDirectBufferAddress(a)),
                         static_cast<float*>(env->GetDirectBufferAddress(b))};
    Sequence* seq = static_cast<Sequence*>(env->GetDirectBufferAddress(sequence));
    const EvalFn evalFn = reinterpret_cast<EvalFn>(eval);
    const size_t bytes = sizeof(float) * seq->nInput;
    for (int c = 0; c < calls; ++c) {
        memcpy(buffers[(parity + c) & 1], next(seq), bytes);
        evalFn(nullptr, nullptr, net);
    }
}

}  // extern "C"
