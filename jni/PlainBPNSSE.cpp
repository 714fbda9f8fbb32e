// The natives of zelk.neuralnet.PlainBPNSSE, zelk.neuralnet.Series and zelk.neuralnet.Changes:
// each checks what Java passed, turns bad input into a Java exception before anything changes,
// and calls the engine (engine/NeuralNet.h). Those of zelk.neuralnet.NetworkNatives trust Network,
// which checked everything before it calls them.
#include <stdarg.h>
#include <stdio.h>

#include "NeuralNet.h"
#include "zelk_neuralnet_Changes.h"
#include "zelk_neuralnet_NetworkNatives.h"
#include "zelk_neuralnet_PlainBPNSSE.h"
#include "zelk_neuralnet_Series.h"

namespace {

// ---- Java exceptions and argument checks --------------------------------------------------------

__attribute__((format(printf, 3, 4))) void throwJava(JNIEnv* env, const char* className,
                                                      const char* format, ...) {
    // The fixed buffer keeps the text at 319 characters plus the terminator: vsnprintf cuts a
    // longer message instead of writing past the end.
    char message[320];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    jclass cls = env->FindClass(className);
    if (cls) env->ThrowNew(cls, message);  // else FindClass left its own error pending
}

const char* const IAE = "java/lang/IllegalArgumentException";
const char* const NPE = "java/lang/NullPointerException";

// Returns null with the exception already pending when the handle is 0, so callers must return at
// once without throwing again. Any other value is taken as the address of a live record; only 0
// can be told apart here.
NeuralNet* netOrThrow(JNIEnv* env, jlong handle) {
    if (!handle) throwJava(env, IAE, "network handle is 0: not a constructed network");
    return reinterpret_cast<NeuralNet*>(handle);
}

// Checks the dimensions; throws and returns false when a block or an index product would not fit
// the engine's 32-bit indexing.
bool checkDimensions(JNIEnv* env, jint nInput, jint nHidden, jint nOutput) {
    const struct {
        const char* name;
        jint value;
    } dims[] = {{"nInput", nInput}, {"nHidden", nHidden}, {"nOutput", nOutput}};
    for (const auto& dim : dims) {
        if (dim.value < 0) {
            throwJava(env, IAE, "%s must be >= 0, got %d", dim.name, (int)dim.value);
            return false;
        }
    }
    // The sums below are formed in 64 bits because nInput 2147483647 plus 2 would overflow a jint.
    // With 8 lanes the largest nHidden that passes is 2147483639.
    const int64_t limit = INT32_MAX;
    const int lanes = _nn_lanes();
    if ((int64_t)nInput + 2 > limit || (int64_t)nHidden + lanes > limit) {
        throwJava(env, IAE, "network too large: nInput %d, nHidden %d (each must stay below %d)",
                  (int)nInput, (int)nHidden, (int)(limit - lanes));
        return false;
    }
    // Dimensions that fit one by one can still have too large a product: nInput 99999 and nHidden
    // 30000 give 100000 x 30000 = 3000000000 floats before any padding, above the limit of
    // 2147483647.
    if (_nn_wihFloats(nInput, nHidden) > limit) {
        throwJava(env, IAE,
                  "network too large: (nInput + 1) x (nHidden + pad) = %lld input-to-hidden "
                  "weights for nInput %d, nHidden %d; at most %lld",
                  (long long)_nn_wihFloats(nInput, nHidden), (int)nInput, (int)nHidden,
                  (long long)limit);
        return false;
    }
    if (_nn_whoFloats(nHidden, nOutput) > limit) {
        throwJava(env, IAE,
                  "network too large: (nHidden + 1) x nOutput = %lld hidden-to-output weights "
                  "for nHidden %d, nOutput %d; at most %lld",
                  (long long)_nn_whoFloats(nHidden, nOutput), (int)nHidden, (int)nOutput,
                  (long long)limit);
        return false;
    }
    return true;
}

// Returns 0 with an OutOfMemoryError pending when the record cannot be made. The weight blocks are
// not freed here: the constructor that allocated its own blocks does that itself, while blocks
// passed in by handle stay with whoever owns them.
jlong construct(JNIEnv* env, jint nInput, jint nHidden, jint nOutput, float* wih, float* who) {
    NeuralNet* net = _nn_create(nInput, nHidden, nOutput, wih, who);
    if (!net) {
        throwJava(env, "java/lang/OutOfMemoryError", "cannot allocate a network of %d inputs, "
                  "%d hidden units, %d outputs", (int)nInput, (int)nHidden, (int)nOutput);
        return 0;
    }
    return reinterpret_cast<jlong>(net);
}

// The size in bytes of the buffer's elements, which its capacity counts; 0, with an exception
// thrown, when it is none of java.nio's buffer types.
int elementBytes(JNIEnv* env, jobject buffer, const char* name) {
    // JNI reports a direct buffer's capacity in elements, so the caller multiplies it by this
    // size: a FloatBuffer of 101 elements holds 404 bytes, a ByteBuffer of 404 elements the same.
    static const struct {
        const char* className;
        int bytes;
    } types[] = {{"java/nio/ByteBuffer", 1}, {"java/nio/FloatBuffer", 4},
                 {"java/nio/CharBuffer", 2}, {"java/nio/ShortBuffer", 2},
                 {"java/nio/IntBuffer", 4},  {"java/nio/LongBuffer", 8},
                 {"java/nio/DoubleBuffer", 8}};
    for (const auto& type : types) {
        jclass cls = env->FindClass(type.className);
        if (!cls) return 0;  // FindClass left its error pending
        const bool matches = env->IsInstanceOf(buffer, cls);
        // Dropped on every pass because setInOut runs this loop for three buffers in one native
        // call: up to 3 x 7 = 21 class references would pile up, where JNI guarantees room for
        // only 16 local ones.
        env->DeleteLocalRef(cls);
        if (matches) return type.bytes;
    }
    throwJava(env, IAE, "%s buffer is not a java.nio buffer", name);
    return 0;
}

// Whether the buffer is read-only; throws and returns false when that cannot be asked.
bool isReadOnly(JNIEnv* env, jobject buffer, bool* readOnly) {
    // The return value says whether the question could be asked; the answer itself goes to
    // *readOnly, which must not be read after false.
    jclass cls = env->FindClass("java/nio/Buffer");
    if (!cls) return false;
    const jmethodID method = env->GetMethodID(cls, "isReadOnly", "()Z");
    env->DeleteLocalRef(cls);
    if (!method) return false;
    *readOnly = env->CallBooleanMethodA(buffer, method, nullptr);
    // If the Java call threw, the value it returned means nothing, so the pending exception
    // decides.
    return !env->ExceptionCheck();
}

// The address of a direct, writable buffer of at least minBytes that starts at a multiple of
// `alignment`; throws and returns false for any other buffer.
bool bufferAddress(JNIEnv* env, jobject buffer, const char* name, int64_t minBytes,
                   size_t alignment, float** address) {
    if (!buffer) {
        throwJava(env, NPE, "%s buffer is null", name);
        return false;
    }
    // JNI gives null for a buffer on the Java heap, whose memory the GC may move and whose address
    // therefore cannot be kept in the record.
    void* p = env->GetDirectBufferAddress(buffer);
    if (!p) {
        throwJava(env, IAE, "%s buffer must be a direct buffer (ByteBuffer.allocateDirect)", name);
        return false;
    }
    const int bytes = elementBytes(env, buffer, name);
    bool readOnly;
    // The order matters: when elementBytes has thrown it returns 0, and the short circuit then
    // avoids calling a Java method with an exception pending.
    if (!bytes || !isReadOnly(env, buffer, &readOnly)) return false;
    // Evaluation writes into all three buffers.
    if (readOnly) {
        throwJava(env, IAE, "%s buffer is read-only", name);
        return false;
    }
    // Widened to 64 bits before the comparison, as minBytes is. For nInput 100, setInOut asks for
    // (100 + 1) x 4 = 404 bytes, so a FloatBuffer of 100 elements (400 bytes) is refused: the bias
    // slot is missing.
    const int64_t capacity = (int64_t)env->GetDirectBufferCapacity(buffer) * bytes;
    if (capacity < minBytes) {
        throwJava(env, IAE, "%s buffer holds %lld bytes; this network needs at least %lld",
                  name, (long long)capacity, (long long)minBytes);
        return false;
    }
    // With 8 lanes the two input buffers need multiples of 32 bytes: an address ending in 0x10
    // leaves a remainder of 16 and is refused. The aligned vector loads and stores on x86-64 fault
    // on such an address.
    if (reinterpret_cast<uintptr_t>(p) % alignment) {
        throwJava(env, IAE, "%s buffer starts at address 0x%llx, which is not a multiple of %d "
                  "bytes (use ByteBuffer.alignedSlice(%d))", name,
                  (unsigned long long)reinterpret_cast<uintptr_t>(p), (int)alignment,
                  (int)alignment);
        return false;
    }
    *address = static_cast<float*>(p);
    return true;
}

// The record keeps the bound buffers' objects reachable with global references, so that the GC
// never frees memory the record writes. holdBuffers takes the new ones (throwing and returning
// false, with the old binding kept, when it cannot) and lets go of those bound before.
void releaseBuffers(JNIEnv* env, NeuralNet* net) {
    // Each slot is taken by reference and cleared after its deletion, so a second call finds only
    // nulls and deletes nothing twice.
    for (void*& owner : net->bufferOwners) {
        if (owner) env->DeleteGlobalRef(static_cast<jobject>(owner));
        owner = nullptr;
    }
}

// Works in two phases: all three new references are taken first, and only then are the old ones
// dropped. Binding the same buffer objects again is therefore fine, since they are never without a
// reference in between.
bool holdBuffers(JNIEnv* env, NeuralNet* net, const jobject (&buffers)[3]) {
    jobject held[3] = {};
    for (int i = 0; i < 3; ++i) {
        held[i] = env->NewGlobalRef(buffers[i]);
        if (!held[i]) {
            // Undoes what was taken so far: a failure at i = 2 deletes the references 0 and 1. The
            // exception check after it keeps an error the VM has already raised from being
            // replaced.
            for (int j = 0; j < i; ++j) env->DeleteGlobalRef(held[j]);
            if (!env->ExceptionCheck())
                throwJava(env, "java/lang/OutOfMemoryError", "no room for a global reference");
            return false;
        }
    }
    // Nothing from here on can fail, so the record never ends up with a mixture of old and new
    // owners.
    releaseBuffers(env, net);
    for (int i = 0; i < 3; ++i) net->bufferOwners[i] = held[i];
    return true;
}

// Whether two byte ranges share memory (an empty range shares none).
bool overlap(const float* a, int64_t aBytes, const float* b, int64_t bBytes) {
    // Addresses are compared as integers because < between pointers into unrelated objects is
    // unspecified. The ranges are half-open: 404 bytes from address 1000 end at 1404, and a buffer
    // starting at 1404 does not overlap them.
    const uintptr_t aStart = reinterpret_cast<uintptr_t>(a), bStart = reinterpret_cast<uintptr_t>(b);
    return aBytes > 0 && bBytes > 0 && aStart < bStart + bBytes && bStart < aStart + aBytes;
}

// Evaluation writes into all three buffers and compares the two inputs: they must be distinct
// memory. Throws and returns false when two share memory.
bool checkDistinct(JNIEnv* env, const float* input, const float* oldInp, int64_t inputBytes,
                   const float* output, int64_t outputBytes) {
    // Names the first pair that clashes. A network with no outputs has an output range of 0 bytes,
    // which clashes with nothing; the input ranges always hold at least the 4 bytes of the bias
    // slot.
    const char* shared = overlap(input, inputBytes, oldInp, inputBytes)     ? "input and previous input"
                         : overlap(input, inputBytes, output, outputBytes)  ? "input and output"
                         : overlap(oldInp, inputBytes, output, outputBytes) ? "previous input and output"
                                                                            : nullptr;
    if (shared) throwJava(env, IAE, "the %s buffers share memory; each buffer needs its own", shared);
    return !shared;
}

const char* kindName(int kind) { return kind == NN_BLOCK_WIH ? "input-to-hidden" : "hidden-to-output"; }

// Says what a weight block was allocated for.
void describeBlock(NNBlockShape shape, char (&text)[96]) {
    // Passing the array by reference keeps its size in the type, so sizeof is 96 here and not the
    // size of a pointer. The longest text, with two ten-digit numbers, takes 66 characters.
    snprintf(text, sizeof text, "%s %s block for %s %d, %s %d",
             shape.kind == NN_BLOCK_WIH ? "an" : "a", kindName(shape.kind),
             shape.kind == NN_BLOCK_WIH ? "nInput" : "nHidden", shape.ins,
             shape.kind == NN_BLOCK_WIH ? "nHidden" : "nOutput", shape.outs);
}

// Checks that a block handle is not 0 and that the block is of the kind and shape a network
// needs; throws and returns false otherwise. Blocks of other shapes would be read and written
// past their end.
bool checkBlock(JNIEnv* env, jlong block, NNBlockShape needed) {
    if (!block) {
        throwJava(env, IAE, "%s block handle is 0", kindName(needed.kind));
        return false;
    }
    // The shape is looked up from the block's address alone, so a non-zero handle has to be the
    // address of a live weight block, such as getWIH or getWHO returns.
    const NNBlockShape got = _nn_blockShape(reinterpret_cast<const float*>(block));
    // Kind and both dimensions must match, not just the total size: hidden-to-output blocks for 3
    // x 6 and 5 x 4 both hold 24 floats ((3 + 1) x 6 and (5 + 1) x 4), but their rows have
    // different lengths.
    if (got.kind == needed.kind && got.ins == needed.ins && got.outs == needed.outs) return true;
    char neededText[96], gotText[96];
    describeBlock(needed, neededText);
    describeBlock(got, gotText);
    throwJava(env, IAE, "wrong weight block: this network needs %s; got %s", neededText, gotText);
    return false;
}

// Only an array that is too short is refused; a longer one passes. The needed count is 64-bit
// because it may exceed what a Java array length can express.
bool checkWeightArray(JNIEnv* env, jdoubleArray array, const char* name, int64_t needed) {
    if (!array) {
        throwJava(env, NPE, "%s weight array is null", name);
        return false;
    }
    const jsize length = env->GetArrayLength(array);
    if (length < needed) {
        throwJava(env, IAE, "%s weight array holds %d values; this network needs %lld", name,
                  (int)length, (long long)needed);
        return false;
    }
    return true;
}

}  // namespace

// ---- Weight import from Java arrays ------------------------------------------------------------

namespace {

// Hands the array's elements to `convert`; 0 when they cannot be obtained, else 1.
template <typename Convert>
int convertElements(JNIEnv* env, jdoubleArray array, Convert convert) {
    // Until the release below, this thread must make no other JNI calls and must not block, so
    // `convert` has to be plain computation on the elements. That also rules out throwing a Java
    // exception from inside it.
    double* src = static_cast<double*>(env->GetPrimitiveArrayCritical(array, nullptr));
    if (!src) return 0;
    convert(src);
    // Mode 0 frees the VM's copy, if it made one, after copying it back. The callbacks in use take
    // const double*, so the values that go back are the ones that came.
    env->ReleasePrimitiveArrayCritical(array, src, 0);
    return 1;
}

}  // namespace

// Exported with the engine's internal operations.
extern "C" {

// Neither length is checked here: the array must hold at least len doubles and dest must have room
// for len floats. A result of 0 means that nothing was converted.
NN_API int _nn_copyD2F(JNIEnv* env, jdoubleArray _src, float* dest, int len) {
    return convertElements(env, _src, [&](const double* src) { _nn_convertD2F(src, dest, len); });
}

NN_API int _nn_copyD2FPad(JNIEnv* env, jdoubleArray _src, float* dest, int nInp, int nHid) {
    return convertElements(env, _src,
                           [&](const double* src) { _nn_convertD2FPad(src, dest, nInp, nHid); });
}

}  // extern "C"

// ---- Native methods -----------------------------------------------------------------------------

JNIEXPORT jlong JNICALL Java_zelk_neuralnet_PlainBPNSSE_ConsNet__III(JNIEnv* env, jclass,
                                                                     jint _nInput, jint _nHidden,
                                                                     jint _nOutput) {
    // Comes before the allocation, so the block sizes are computed only from dimensions already
    // known to be non-negative and within 32-bit indexing.
    if (!checkDimensions(env, _nInput, _nHidden, _nOutput)) return 0;
    float *wih, *who;
    if (!_nn_allocWeights(_nInput, _nHidden, _nOutput, &wih, &who)) {
        throwJava(env, "java/lang/OutOfMemoryError", "cannot allocate the weights of a network "
                  "of %d inputs, %d hidden units, %d outputs", (int)_nInput, (int)_nHidden,
                  (int)_nOutput);
        return 0;
    }
    const jlong handle = construct(env, _nInput, _nHidden, _nOutput, wih, who);
    // No handle reaches Java in this case, so nobody else could ever free these two blocks.
    if (!handle) _nn_freeWeights(wih, who);
    return handle;
}

JNIEXPORT jlong JNICALL Java_zelk_neuralnet_PlainBPNSSE_ConsNet__IIIJJ(JNIEnv* env, jclass,
                                                                       jint _nInput, jint _nHidden,
                                                                       jint _nOutput, jlong _wih,
                                                                       jlong _who) {
    if (!checkDimensions(env, _nInput, _nHidden, _nOutput)) return 0;
    if (!_wih || !_who) {
        throwJava(env, IAE, "weight block handles must not be 0 (got wih 0x%llx, who 0x%llx)",
                  (unsigned long long)_wih, (unsigned long long)_who);
        return 0;
    }
    // The second block is looked at only if the first one passed, so at most one exception is
    // raised. If construct fails afterwards, both blocks stay allocated, for they belong to the
    // caller.
    if (!checkBlock(env, _wih, _nn_shapeFor(NN_BLOCK_WIH, _nInput, _nHidden, _nOutput)) ||
        !checkBlock(env, _who, _nn_shapeFor(NN_BLOCK_WHO, _nInput, _nHidden, _nOutput)))
        return 0;
    return construct(env, _nInput, _nHidden, _nOutput, reinterpret_cast<float*>(_wih),
                     reinterpret_cast<float*>(_who));
}

JNIEXPORT void JNICALL Java_zelk_neuralnet_PlainBPNSSE_copyWeights(JNIEnv* env, jclass, jlong _net,
                                                                   jdoubleArray _wih,
                                                                   jdoubleArray _who) {
    // The Java arrays carry no row padding, unlike the input-to-hidden block: 2 inputs, 3 hidden
    // units and 1 output need (2 + 1) x 3 = 9 and (3 + 1) x 1 = 4 doubles. The extra row in each
    // holds the bias weights.
    NeuralNet* net = netOrThrow(env, _net);
    if (!net) return;
    // Both arrays are checked before either block is written.
    if (!checkWeightArray(env, _wih, "input-to-hidden", (int64_t)(net->nInput + 1) * net->nHidden) ||
        !checkWeightArray(env, _who, "hidden-to-output", _nn_whoFloats(net->nHidden, net->nOutput)))
        return;
    // The arrays are converted one after the other, so only one is held in a critical section at a
    // time. If the first cannot be obtained, the second block is left as it was too.
    if (!convertElements(env, _wih, [&](const double* w) { _nn_importWih(net, w); })) return;
    convertElements(env, _who, [&](const double* w) { _nn_importWho(net, w); });
}

JNIEXPORT void JNICALL Java_zelk_neuralnet_PlainBPNSSE_setInOut(JNIEnv* env, jclass, jlong _net,
                                                                jobject bbInput, jobject bbOldinput,
                                                                jobject BBOutput) {
    NeuralNet* net = netOrThrow(env, _net);
    if (!net) return;
    // One float more than nInput, for the bias slot at the end.
    const int64_t inputBytes = (int64_t)(net->nInput + 1) * sizeof(float);
    const int64_t outputBytes = (int64_t)net->nOutput * sizeof(float);
    // Only the two input buffers must start at a vector boundary; the output buffer needs no more
    // than float alignment.
    const size_t vectorBytes = sizeof(float) * _nn_lanes();
    float *input, *oldInp, *output;
    // holdBuffers stands last because it is the first step to change the record: if any earlier
    // check fails, the previous binding, pointers and references alike, stays in force.
    if (!bufferAddress(env, bbInput, "input", inputBytes, vectorBytes, &input) ||
        !bufferAddress(env, bbOldinput, "previous input", inputBytes, vectorBytes, &oldInp) ||
        !bufferAddress(env, BBOutput, "output", outputBytes, sizeof(float), &output) ||
        !checkDistinct(env, input, oldInp, inputBytes, output, outputBytes) ||
        !holdBuffers(env, net, {bbInput, bbOldinput, BBOutput}))
        return;
    // A non-null net->input is what the eval methods test to see whether buffers are bound, so the
    // three pointers are set together and only once the references are held.
    net->input = input;
    net->oldInp = oldInp;
    net->output = output;
}

JNIEXPORT void JNICALL Java_zelk_neuralnet_PlainBPNSSE_eval(JNIEnv* env, jclass, jlong _net) {
    NeuralNet* net = reinterpret_cast<NeuralNet*>(_net);
    // One unlikely branch covers both errors, which keeps the normal path short. Inside it,
    // netOrThrow raises the exception for a zero handle and returns null, so the second exception
    // is thrown only for a real record without buffers.
    if (__builtin_expect(!net || !net->input, 0)) {
        if (netOrThrow(env, _net))
            throwJava(env, "java/lang/IllegalStateException",
                      "no buffers bound: call setInOut before eval");
        return;
    }
    _nn_eval(net);
}

JNIEXPORT void JNICALL Java_zelk_neuralnet_Series_eval(JNIEnv* env, jclass, jlong _net,
                                                       jfloatArray inputs, jint count,
                                                       jfloatArray outputs) {
    NeuralNet* net = netOrThrow(env, _net);
    if (!net) return;
    if (!net->input) {
        throwJava(env, "java/lang/IllegalStateException",
                  "no buffers bound: call setInOut before eval");
        return;
    }
    if (!inputs || !outputs) {
        throwJava(env, NPE, "%s array is null", inputs ? "outputs" : "inputs");
        return;
    }
    if (count < 0) {
        throwJava(env, IAE, "count must be >= 0, got %d", (int)count);
        return;
    }
    const struct {
        jfloatArray array;
        const char* name;
        int size;
    } arrays[] = {{inputs, "inputs", net->nInput}, {outputs, "outputs", net->nOutput}};
    for (const auto& a : arrays) {
        const jsize length = env->GetArrayLength(a.array);
        // Multiplied in 64 bits: 70000 vectors of 40000 inputs are 2800000000 values, which would
        // wrap to a negative number in 32 bits and let a short array pass.
        if (length < (int64_t)count * a.size) {
            throwJava(env, IAE, "%s array holds %d values; %d vectors of %d need %lld", a.name,
                      (int)length, (int)count, a.size, (long long)count * a.size);
            return;
        }
    }
    // Outputs written over inputs not yet read would change the later vectors.
    if (env->IsSameObject(inputs, outputs)) {
        throwJava(env, IAE, "inputs and outputs are the same array; each needs its own");
        return;
    }
    // Stands after the checks, so bad arguments raise their exception even with a count of 0.
    if (count == 0) return;
    // From here to the second release no exception may be thrown, so the outcome is carried out in
    // `result` and `badValue` and turned into an exception afterwards. The outputs are requested
    // only if the inputs were obtained.
    float* in = static_cast<float*>(env->GetPrimitiveArrayCritical(inputs, nullptr));
    float* out = in ? static_cast<float*>(env->GetPrimitiveArrayCritical(outputs, nullptr)) : nullptr;
    // Every input is checked before the first evaluation, so that a bad one changes nothing.
    float badValue = 0.0f;
    // A result of 0 or more is the position of a bad input, so the status codes have to be
    // negative. When an array could not be obtained, NN_SERIES_DONE leads past the first two
    // branches below to the one that tests `out`.
    const int64_t result =
        out ? _nn_evalSeries(net, in, count, out, &badValue) : (int64_t)NN_SERIES_DONE;
    // Mode 0 brings the outputs to the Java array if the VM handed out a copy; after a failure
    // JNI_ABORT drops that copy. The inputs are always released with JNI_ABORT, since nothing in
    // them needs to go back.
    if (out)
        env->ReleasePrimitiveArrayCritical(outputs, out, result == NN_SERIES_DONE ? 0 : JNI_ABORT);
    if (in) env->ReleasePrimitiveArrayCritical(inputs, in, JNI_ABORT);
    if (result >= 0) {
        // the value as Java prints it
        const char* value = badValue != badValue ? "NaN" : badValue > 0 ? "Infinity" : "-Infinity";
        // The position counts through all vectors in a row: with 4 inputs, result 10 is input 10 %
        // 4 = 2 of vector 10 / 4 = 2, both counted from 0.
        throwJava(env, IAE, "input %d of vector %d is %s: inputs must be finite",
                  (int)(result % net->nInput), (int)(result / net->nInput), value);
    } else if (result == NN_SERIES_NO_MEMORY) {
        throwJava(env, "java/lang/OutOfMemoryError", "no memory for the series' change lists");
    } else if (!out && !env->ExceptionCheck()) {
        throwJava(env, "java/lang/OutOfMemoryError", "cannot access the %s array",
                  in ? "outputs" : "inputs");
    }
}

// Gives Java a view of the record's own list, so indices written there reach Changes_eval without
// a copy. The view does not own the memory and must not outlive it. A new ByteBuffer is big-endian
// in Java, while the engine reads native ints, so the Java side has to set the native order.
JNIEXPORT jobject JNICALL Java_zelk_neuralnet_Changes_list(JNIEnv* env, jclass, jlong _net) {
    NeuralNet* net = netOrThrow(env, _net);
    return net ? env->NewDirectByteBuffer(net->named, (jlong)net->nInput * sizeof(int)) : nullptr;
}

JNIEXPORT void JNICALL Java_zelk_neuralnet_Changes_eval(JNIEnv* env, jclass, jlong _net,
                                                        jint count) {
    NeuralNet* net = reinterpret_cast<NeuralNet*>(_net);
    // The unsigned comparison catches negative counts too: -1 becomes 4294967295, above any
    // nInput. A count equal to nInput is allowed, as the list has that many entries.
    if (__builtin_expect(!net || !net->input || (unsigned)count > (unsigned)net->nInput, 0)) {
        if (!netOrThrow(env, _net)) return;
        if (!net->input)
            throwJava(env, "java/lang/IllegalStateException",
                      "no buffers bound: call setInOut before eval");
        else
            throwJava(env, IAE, "count must be 0 to nInput (%d), got %d", net->nInput, (int)count);
        return;
    }
    // The result is a position in the list, not an input number. If entry 3 names input 250 in a
    // network of 100 inputs, bad is 3 and i is 250.
    const int bad = _nn_evalNamed(net, count);
    if (__builtin_expect(bad == NN_NAMED_DONE, 1)) return;
    const int i = net->named[bad];
    // Tested before net->input[i] is read for the message. The bias slot, index nInput, counts as
    // nonexistent here as well.
    if ((unsigned)i >= (unsigned)net->nInput) {
        throwJava(env, "java/lang/IndexOutOfBoundsException",
                  "entry %d of the list names input %d, which does not exist: this network has %d "
                  "inputs", bad, i, net->nInput);
    } else {
        const float v = net->input[i];
        throwJava(env, IAE, "input %d is %s: inputs must be finite", i,
                  v != v ? "NaN" : v > 0 ? "Infinity" : "-Infinity");
    }
}

JNIEXPORT jint JNICALL Java_zelk_neuralnet_NetworkNatives_variantCode(JNIEnv*, jclass) {
    return _nn_variantCode();
}

JNIEXPORT jobject JNICALL Java_zelk_neuralnet_NetworkNatives_inPlace(JNIEnv* env, jclass,
                                                                     jlong _net) {
    // Besides handing out a view of namedValues, this sets the record's inPlace flag, so the call
    // is not a mere query. The handle is used untested, as in the other NetworkNatives methods: it
    // must not be 0.
    NeuralNet* net = reinterpret_cast<NeuralNet*>(_net);
    net->inPlace = 1;
    return env->NewDirectByteBuffer(net->namedValues, (jlong)net->nInput * sizeof(float));
}

JNIEXPORT void JNICALL Java_zelk_neuralnet_NetworkNatives_evalNamed(JNIEnv*, jclass, jlong _net,
                                                                    jint count) {
    // Nothing is returned or thrown, so a wrong handle or count would go unreported; both must be
    // right before the call.
    _nn_evalNamedValues(reinterpret_cast<NeuralNet*>(_net), count);
}

JNIEXPORT jlong JNICALL Java_zelk_neuralnet_NetworkNatives_evalCopied(JNIEnv* env, jclass,
                                                                      jlong _net,
                                                                      jfloatArray values,
                                                                      jfloatArray kept) {
    float* in = static_cast<float*>(env->GetPrimitiveArrayCritical(values, nullptr));
    float* copy = in ? static_cast<float*>(env->GetPrimitiveArrayCritical(kept, nullptr)) : nullptr;
    // The engine's result goes to Java as it is, without an exception. If an array could not be
    // obtained, the value is only a placeholder, because an exception is then pending and Java
    // never sees it.
    const int64_t result = copy ? _nn_evalCopied(reinterpret_cast<NeuralNet*>(_net), in, copy)
                                : (int64_t)NN_COPIED_DONE;
    // Released with mode 0 whatever the result, so that what the engine wrote to `kept` reaches
    // the Java array; `values` is only a source and is released without copying back.
    if (copy) env->ReleasePrimitiveArrayCritical(kept, copy, 0);
    if (in) env->ReleasePrimitiveArrayCritical(values, in, JNI_ABORT);
    if (!copy && !env->ExceptionCheck())
        throwJava(env, "java/lang/OutOfMemoryError", "cannot access the input arrays");
    return result;
}

JNIEXPORT void JNICALL Java_zelk_neuralnet_PlainBPNSSE_free__J(JNIEnv* env, jclass, jlong _net) {
    NeuralNet* net = reinterpret_cast<NeuralNet*>(_net);
    if (!net) return;
    // Must come before _nn_free: the global references are stored in the record and could not be
    // found once it is gone. A handle of 0 has already returned without an exception.
    releaseBuffers(env, net);
    _nn_free(net);
}

JNIEXPORT void JNICALL Java_zelk_neuralnet_PlainBPNSSE_free__JJ(JNIEnv*, jclass, jlong wih,
                                                                jlong who) {
    // Several networks can use the same blocks, through the constructor that takes handles or
    // through setWIH and setWHO, and no use count is kept here. The caller must free them only
    // when no network will use them again.
    _nn_freeWeights(reinterpret_cast<float*>(wih), reinterpret_cast<float*>(who));
}

JNIEXPORT jint JNICALL Java_zelk_neuralnet_PlainBPNSSE_getInfo(JNIEnv*, jclass) {
    return _nn_variantCode();
}

JNIEXPORT jlong JNICALL Java_zelk_neuralnet_PlainBPNSSE_getWIH(JNIEnv* env, jclass, jlong net) {
    NeuralNet* n = netOrThrow(env, net);
    // The handle is the block's plain address, in the form that the handle-taking constructor and
    // setWIH accept. Ownership does not change hands.
    return n ? reinterpret_cast<jlong>(n->wih) : 0;
}

JNIEXPORT jlong JNICALL Java_zelk_neuralnet_PlainBPNSSE_getWHO(JNIEnv* env, jclass, jlong net) {
    NeuralNet* n = netOrThrow(env, net);
    return n ? reinterpret_cast<jlong>(n->who) : 0;
}

JNIEXPORT void JNICALL Java_zelk_neuralnet_PlainBPNSSE_setWIH(JNIEnv* env, jclass, jlong net,
                                                              jlong _wih) {
    // The block used so far is not freed. A caller that still needs its handle must fetch it with
    // getWIH before replacing it.
    NeuralNet* n = netOrThrow(env, net);
    if (!n || !checkBlock(env, _wih, _nn_shapeFor(NN_BLOCK_WIH, n->nInput, n->nHidden, n->nOutput)))
        return;
    n->wih = reinterpret_cast<float*>(_wih);  // evaluation notices the change and rebuilds
}

JNIEXPORT void JNICALL Java_zelk_neuralnet_PlainBPNSSE_setWHO(JNIEnv* env, jclass, jlong net,
                                                              jlong _who) {
    NeuralNet* n = netOrThrow(env, net);
    if (!n || !checkBlock(env, _who, _nn_shapeFor(NN_BLOCK_WHO, n->nInput, n->nHidden, n->nOutput)))
        return;
    // Swapping the pointer is enough: the kept hidden sums are built from the inputs and the
    // input-to-hidden weights, so they stay valid with other output weights.
    n->who = reinterpret_cast<float*>(_who);
}
