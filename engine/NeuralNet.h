// The network record of the bpnet engine and its operations. The engine knows nothing of JNI:
// the natives in jni/PlainBPNSSE.cpp check the Java side's arguments and call it.
// The layout is shared by all variants; only the buffers' alignment and the row pad
// depend on the variant's lane count.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bpnet_constants.h"  // NN_TABLE_POINTS and the other facts the Java side shares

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
    // Held for the caller while its buffers are bound (the natives keep references to the
    // buffer objects here, so that their memory lives as long as the record writes it); opaque
    // to the engine, null after construction.
    void* bufferOwners[3];
    // The differences of the changed inputs, in the order of paramNotZero.
    float* changeValues;
    // The engine's scratch for series, made at the first one; null before.
    struct NNSeriesScratch* series;
    // k[j] and d[j] side by side, so that one load reads both.
    float segmentPairs[2 * NN_TABLE_POINTS];
    // Where the caller lists the inputs it changed for _nn_evalNamed: nInput entries for the
    // caller, and at least 16 in all, so that the sort can read a fixed number of them.
    int* named;
    // Whether every entry of diff outside the listed changes is +0, as a named evaluation leaves
    // it when none of its differences is -0; a scan leaves any differences.
    int diffOnlyListed;
    // Set for Network's records: every evaluation leaves the vector it evaluated in both input
    // buffers, whose roles never change, so that a named evaluation compares each named input
    // with the vector evaluated last and needs nothing else. Clear for the raw natives' records,
    // whose buffers exchange roles after every evaluation.
    int inPlace;
    // The new values of the inputs that _nn_evalNamedValues names, beside `named`: as many entries.
    float* namedValues;
    // A sweep over a whole vector marks the inputs that changed, 64 inputs to a word: the words
    // with a mark, in order, and the index of each (input i is bit i % 64 of word i / 64), closed
    // by a repeat of the last; room for every word and one.
    uint64_t* marks;
    int* markedWords;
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
// Network's named evaluation, on an inPlace record: input named[j] takes the value
// namedValues[j] for j < count (any order; of repeats, the last value), then the vector is
// evaluated, with the outputs and record of _nn_eval. Nothing is checked: the caller guarantees
// 0 <= count <= nInput, indices in range and finite values, and that the buffers are bound.
// Exported for Java's foreign-function downcall, which Network uses on Java 22 and later.
NN_API void _nn_evalNamedValues(NeuralNet* net, int count);
// Network's copying evaluation, on an inPlace record whose vector equals kept[0..nInput): the
// vector values[0..nInput) is read once, value by value into kept, compared with the record's as
// it is read, and evaluated, with the outputs and record of writing it into the input buffer and
// calling _nn_eval. Returns NN_COPIED_DONE; or, with nothing changed (kept as it was), the index
// of the first value that is NaN or infinite times 2^32 plus the bits of that value as read. The
// arrays must not overlap; the buffers must be bound. Exported for the downcall, as above.
enum { NN_COPIED_DONE = -1 };
NN_API int64_t _nn_evalCopied(NeuralNet* net, const float* values, float* kept);

// Not exported: the rest of the engine, for the natives.

// The facts of this build: floats per vector (also the alignment unit, in floats) and the
// variant code that getInfo reports.
int _nn_lanes(void);
int _nn_variantCode(void);

// A record on the given weight blocks, or null when memory runs out; and its release, which
// leaves the weight blocks alone.
NeuralNet* _nn_create(int _nInput, int _nHidden, int _nOutput, float* _wih, float* _who);
void _nn_free(NeuralNet* net);

// What a weight block was allocated for: its kind and the two dimensions of its layer, (nInput,
// nHidden) for an input-to-hidden block, (nHidden, nOutput) for a hidden-to-output block.
enum { NN_BLOCK_WIH = 1, NN_BLOCK_WHO = 2 };
typedef struct {
    int kind;
    int ins, outs;
} NNBlockShape;
NNBlockShape _nn_blockShape(const float* block);
// The block of that kind that a network of these dimensions needs.
NNBlockShape _nn_shapeFor(int kind, int _nInput, int _nHidden, int _nOutput);

// Floats in the blocks of a network of these dimensions (rows of wih padded).
int64_t _nn_wihFloats(int _nInput, int _nHidden);
int64_t _nn_whoFloats(int _nHidden, int _nOutput);
// A new pair of weight blocks for a network of these dimensions; false, with nothing
// allocated, when memory runs out. Releasing ignores null blocks.
int _nn_allocWeights(int _nInput, int _nHidden, int _nOutput, float** _wih, float** _who);
void _nn_freeWeights(float* _wih, float* _who);
// Converts weights to float into a weight block, and gives the block a new stamp (so networks
// whose sums were built from it rebuild them at their next evaluation): len values in a row, or
// nInp+1 rows of nHid values into rows padded to the stride, whose pad columns stay as they are.
void _nn_convertD2F(const double* src, float* dest, int len);
void _nn_convertD2FPad(const double* src, float* dest, int nInp, int nHid);
// Imports the weights of one layer, laid out as the Java side's arrays, into the record's block:
// the input-to-hidden weights (then every network whose sums were built from that block rebuilds
// them at its next evaluation) or the hidden-to-output weights.
void _nn_importWih(NeuralNet* net, const double* src);
void _nn_importWho(NeuralNet* net, const double* src);

// One evaluation of the vector in the input buffer; the buffers must be bound.
void _nn_eval(NeuralNet* net);
// One evaluation of the vector in the input buffer, which differs from the previous vector only
// in the inputs named[0..count) (any order, repeats allowed): the same outputs, and the same
// record and buffers afterwards, as _nn_eval, without looking at the other inputs. Returns
// NN_NAMED_DONE; or, with nothing changed, the first j whose named[j] is not an input index
// (0 <= i < nInput) or names an input that is NaN or infinite. The buffers must be bound and
// 0 <= count <= nInput.
enum { NN_NAMED_DONE = -1 };
int _nn_evalNamed(NeuralNet* net, int count);
// `count` evaluations of nInput-float vectors lying back to back in `inputs` (any alignment),
// their outputs back to back into `outputs`: the same outputs, and the same record and buffers
// afterwards, as `count` calls of _nn_eval, each after writing its vector into the input buffer.
// Each value of `inputs` is read once: the values checked are the values evaluated and kept.
// Returns NN_SERIES_DONE; or, with nothing changed, the index in `inputs` of the first value
// that is NaN or infinite (that value, as read, in *badValue), or NN_SERIES_NO_MEMORY. The
// buffers must be bound; `outputs` must not overlap `inputs`.
enum { NN_SERIES_DONE = -1, NN_SERIES_NO_MEMORY = -2 };
int64_t _nn_evalSeries(NeuralNet* net, const float* inputs, int count, float* outputs,
                       float* badValue);
// The index of the first of values[0..count) that is NaN or infinite, or -1 if none is.
int64_t _nn_firstNonFinite(const float* values, int64_t count);

#ifdef __cplusplus
}
#endif
