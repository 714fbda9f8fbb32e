// The network record of the bpnet engine and its internal operations.
// The layout is shared by all variants; only the buffers' alignment and the row pad
// depend on the variant's lane count.
#pragma once

#include <jni.h>
#include <stddef.h>
#include <stdint.h>

enum { NN_TABLE_POINTS = 1501 };

struct NeuralNet {
    int nHidden;
    int nInput;
    int nOutput;
    float* input;         // current input, nInput+1 floats (caller's buffer; slot nInput is the bias)
    float* hidden;        // kept weighted input sums of the hidden units
    float* output;        // nOutput floats (caller's buffer)
    float* wih;           // input-to-hidden block, nInput+1 rows of nHidden+pad floats
    float* who;           // hidden-to-output block, nHidden+1 rows of nOutput floats
    int iter;             // evaluations since the last periodic reset
    float* oldInp;        // the input vector the hidden sums belong to (caller's buffer)
    float* diff;          // input - oldInp, nInput+1 floats
    float* hiddenTrans;   // hidden activations, nHidden+1 floats (slot nHidden is the bias)
    int* paramNotZero;    // indices of the changed inputs, closed by -1
    int pad;              // pad floats at the end of every wih row
    float width;          // sigmoid table: segment width
    float recWidth;       // sigmoid table: segments per unit of input
    float xAxis[NN_TABLE_POINTS];
    float yAxis[NN_TABLE_POINTS];
    float k[NN_TABLE_POINTS];  // slope of segment j
    float d[NN_TABLE_POINTS];  // intercept of segment j
    // Which input-to-hidden block, at which version stamp, the hidden sums were built from;
    // null while the sums are empty (after construction, before the first evaluation).
    const float* sumsWih;
    uint64_t sumsStamp;
};

// The record's layout is fixed: fields in this order, 32-bit ints and floats, 64-bit pointers.
static_assert(offsetof(NeuralNet, input) == 16, "record layout");
static_assert(offsetof(NeuralNet, iter) == 56, "record layout");
static_assert(offsetof(NeuralNet, pad) == 96, "record layout");
static_assert(offsetof(NeuralNet, xAxis) == 108, "record layout");
static_assert(offsetof(NeuralNet, d) == 108 + 3 * 4 * NN_TABLE_POINTS, "record layout");

#if defined(_WIN32)
#define NN_API
#else
#define NN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

NN_API int _nn_calcPad(int numh);
NN_API NeuralNet* _nn_init(int _nInput, int _nHidden, int _nOutput);
NN_API void _nn_clean(NeuralNet* net);
NN_API void _nn_calcDiff(NeuralNet* net);
NN_API void _nn_discrete_sigmoid_activation_init(NeuralNet* net);
NN_API float _nn_discrete_sigmoid_activation_eval(NeuralNet* net, float inputValue);
NN_API int _nn_copyD2F(JNIEnv* env, jdoubleArray _src, float* dest, int len);
NN_API int _nn_copyD2FPad(JNIEnv* env, jdoubleArray _src, float* dest, int nInp, int nHid);

#ifdef __cplusplus
}
#endif
