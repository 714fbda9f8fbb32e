// The bpnet engine: one-hidden-layer networks evaluated incrementally in float32.
//
// One source for every variant; the build's lane count and multiply form come in by compile
// definitions, and vectors.h turns them into the vocabulary used here. Nothing here knows JNI.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include "NeuralNet.h"
#include "vectors.h"

int _nn_lanes(void) { return LANES; }

int _nn_variantCode(void) { return VARIANT_CODE; }

namespace {

// ---- Platform allocation ----------------------------------------------------------------------

void* alignedAlloc(size_t bytes) {
#ifdef _WIN32
    return _aligned_malloc(bytes, VECTOR_BYTES);
#else
    void* p = nullptr;
    return posix_memalign(&p, VECTOR_BYTES, bytes) == 0 ? p : nullptr;
#endif
}

void alignedFree(void* p) {
#ifdef _WIN32
    _aligned_free(p);
#else
    free(p);
#endif
}

#ifdef _WIN32
}  // namespace

// Attaching the DLL switches the loading thread to flush-to-zero (bit 15) and
// denormals-are-zero (bit 6), so that subnormal values never take the slow microcoded path on
// it. Once per attachment, never restored; other threads keep their own mode.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) _mm_setcsr(_mm_getcsr() | 0x8040);
    return TRUE;
}

namespace {
#endif

// ---- Table sigmoid ----------------------------------------------------------------------------

constexpr int TABLE_SEGMENTS = NN_TABLE_POINTS - 1;
constexpr float TABLE_RANGE = 30.0f;  // the table spans [-15, 15]
constexpr float TABLE_WIDTH = TABLE_RANGE / TABLE_SEGMENTS;
constexpr float TABLE_SCALE = 50.0f;  // segments per unit of input

// The exponential of the table's ordinates.
#ifdef _WIN32
// mingw's exp runs on the x87 unit and rounds its intermediate products and sums to the
// precision that the thread's x87 control word selects: 64-bit significands in a mingw program,
// but only 53 on threads with Windows' default word (0x27F), a JVM's among them. Extended
// precision for the call, then the caller's control word back.
double tableExp(double x) {
    unsigned short caller;
    __asm__ volatile("fnstcw %0" : "=m"(caller));
    const unsigned short extended = caller | 0x300;  // precision control 11: 64-bit significands
    __asm__ volatile("fldcw %0" : : "m"(extended) : "memory");
    const double y = exp(x);
    __asm__ volatile("fldcw %0" : : "m"(caller) : "memory");
    return y;
}
#else
// The exp of the oldest x86-64 glibc, so that the library also loads on systems older than the
// one it was built on; it returns the same values as the current one.
__asm__(".symver exp, exp@GLIBC_2.2.5");
double tableExp(double x) { return exp(x); }
#endif

NN_INLINE float lookup(const NeuralNet* net, float x) {
    const float t = (x + TABLE_RANGE / 2) * net->recWidth;
    // Range tests on the scaled value itself, so that NaN and values that do not fit an int
    // never reach the conversion: t >= 1 exactly when trunc(t) >= 1, likewise for 1500.
    if (!(t >= 1.0f)) return 0.0f;
    if (t >= (float)TABLE_SEGMENTS) return 1.0f;
    const int ind = (int)t;
    return sMulAdd(x, net->k[ind], net->d[ind]);
}

// The same lookup for A inputs: scaling, range tests and selection in vectors, the table reads
// one lane at a time. Lanes outside the table (NaN included) read a segment they then ignore.
NN_INLINE vfloat vLookup(const NeuralNet* net, vfloat x) {
    const vfloat one = vSet1(1.0f);
    const vfloat last = vSet1((float)TABLE_SEGMENTS);
    const vfloat t = vMul(vAdd(x, vSet1(TABLE_RANGE / 2)), vSet1(net->recWidth));
    const vfloat inTable = vAtLeast(t, one);  // false for NaN
    const vfloat top = vAtLeast(t, last);
    alignas(4 * LANES) int index[LANES];
    vTruncate(vMin(vMax(t, one), vSub(last, one)), index);  // 1..1499; NaN gives 1
    const vfloat y = vLaneMulAdd(x, vGather(net->k, index), vGather(net->d, index));
    return vSelect(top, one, vSelect(inTable, y, vZero()));
}

}  // namespace

void _nn_discrete_sigmoid_activation_init(NeuralNet* net) {
    net->width = TABLE_WIDTH;
    net->recWidth = TABLE_SCALE;
    for (int i = 0; i < NN_TABLE_POINTS; ++i) {
        // x = i * width - 15; y = logistic(x) in double, rounded once to float
        const float x = sMulAdd((float)i, TABLE_WIDTH, -TABLE_RANGE / 2);
        net->xAxis[i] = x;
        net->yAxis[i] = (float)(1.0 / (1.0 + tableExp(-(double)x)));
        if (i > 0) {
            // segment i-1 joins points i-1 and i: slope by multiplying with 50, intercept at 0
            const int j = i - 1;
            net->k[j] = (net->yAxis[i] - net->yAxis[j]) * TABLE_SCALE;
            net->d[j] = sMulAdd(-net->xAxis[j], net->k[j], net->yAxis[j]);
        }
    }
    // The last slot belongs to no segment.
    net->k[TABLE_SEGMENTS] = 0.0f;
    net->d[TABLE_SEGMENTS] = 0.0f;
}

float _nn_discrete_sigmoid_activation_eval(NeuralNet* net, float inputValue) {
    return lookup(net, inputValue);
}

// ---- Records ----------------------------------------------------------------------------------

int _nn_calcPad(int numh) {
    const int rest = numh % LANES;
    return rest == 0 ? 0 : LANES - rest;
}

NeuralNet* _nn_init(int _nInput, int _nHidden, int _nOutput) {
    NeuralNet* net = static_cast<NeuralNet*>(malloc(sizeof(NeuralNet)));
    if (!net) return nullptr;
    net->nInput = _nInput;
    net->nHidden = _nHidden;
    net->nOutput = _nOutput;
    net->pad = _nn_calcPad(_nHidden);
    net->hidden = static_cast<float*>(alignedAlloc((size_t)(_nHidden + 1) * sizeof(float)));
    net->iter = 0;
    net->diff = static_cast<float*>(alignedAlloc((size_t)(_nInput + 1) * sizeof(float)));
    net->hiddenTrans = static_cast<float*>(alignedAlloc((size_t)(_nHidden + 1) * sizeof(float)));
    net->paramNotZero = static_cast<int*>(alignedAlloc((size_t)(_nInput + 2) * sizeof(int)));
    if (!net->hidden || !net->diff || !net->hiddenTrans || !net->paramNotZero) {
        _nn_free(net);
        return nullptr;
    }
    memset(net->hidden, 0, (size_t)(_nHidden + 1) * sizeof(float));
    // Unbound until setInOut; eval refuses to run before.
    net->input = net->oldInp = net->output = nullptr;
    net->wih = net->who = nullptr;
    net->sumsWih = nullptr;
    net->sumsStamp = 0;
    for (void*& owner : net->bufferOwners) owner = nullptr;
    _nn_discrete_sigmoid_activation_init(net);
    return net;
}

NeuralNet* _nn_create(int _nInput, int _nHidden, int _nOutput, float* _wih, float* _who) {
    NeuralNet* net = _nn_init(_nInput, _nHidden, _nOutput);
    if (!net) return nullptr;
    net->wih = _wih;
    net->who = _who;
    return net;
}

void _nn_free(NeuralNet* net) {
    alignedFree(net->hidden);
    alignedFree(net->diff);
    alignedFree(net->hiddenTrans);
    alignedFree(net->paramNotZero);
    free(net);
}

void _nn_clean(NeuralNet* net) {
    const struct {
        float* p;
        int n;
    } ranges[] = {{net->oldInp, net->nInput + 1}, {net->hidden, net->nHidden}};
    const vfloat zero = vZero();
    for (const auto& r : ranges) {
        int i = 0;
        for (; i + LANES <= r.n; i += LANES) vStore(r.p + i, zero);
        for (; i < r.n; ++i) r.p[i] = 0.0f;
    }
    vLeave();
}

// ---- Weight blocks ----------------------------------------------------------------------------
// A weight block is preceded by a header, a whole number of vectors so that the first weight
// stays aligned. The header says what the block was allocated for, and holds its version stamp:
// every import into a block gives it a new stamp from one process-wide counter, so (block,
// stamp) names one set of weights for the life of the process, and a network can tell whether
// its hidden sums were built from the current weights.
// The block's handle is the address of its first weight.

namespace {

struct BlockHeader {
    uint64_t stamp;
    NNBlockShape shape;
};
constexpr size_t BLOCK_HEADER = (sizeof(BlockHeader) + VECTOR_BYTES - 1) / VECTOR_BYTES * VECTOR_BYTES;

std::atomic<uint64_t> lastStamp{0};

BlockHeader& header(const float* block) {
    return *reinterpret_cast<BlockHeader*>(
        reinterpret_cast<char*>(const_cast<float*>(block)) - BLOCK_HEADER);
}

uint64_t& blockStamp(const float* block) { return header(block).stamp; }

void newStamp(float* block) { blockStamp(block) = ++lastStamp; }

float* allocWeightBlock(NNBlockShape shape, int64_t floats) {
    char* raw = static_cast<char*>(alignedAlloc(BLOCK_HEADER + (size_t)floats * sizeof(float)));
    if (!raw) return nullptr;
    float* block = reinterpret_cast<float*>(raw + BLOCK_HEADER);
    header(block).shape = shape;
    newStamp(block);
    return block;
}

void freeWeightBlock(float* block) {
    if (block) alignedFree(reinterpret_cast<char*>(block) - BLOCK_HEADER);
}

}  // namespace

NNBlockShape _nn_blockShape(const float* block) { return header(block).shape; }

NNBlockShape _nn_shapeFor(int kind, int _nInput, int _nHidden, int _nOutput) {
    if (kind == NN_BLOCK_WIH) return {kind, _nInput, _nHidden};
    return {kind, _nHidden, _nOutput};
}

int64_t _nn_wihFloats(int _nInput, int _nHidden) {
    return (int64_t)(_nInput + 1) * (_nHidden + _nn_calcPad(_nHidden));
}

int64_t _nn_whoFloats(int _nHidden, int _nOutput) { return (int64_t)(_nHidden + 1) * _nOutput; }

int _nn_allocWeights(int _nInput, int _nHidden, int _nOutput, float** _wih, float** _who) {
    *_wih = allocWeightBlock(_nn_shapeFor(NN_BLOCK_WIH, _nInput, _nHidden, _nOutput),
                             _nn_wihFloats(_nInput, _nHidden));
    *_who = allocWeightBlock(_nn_shapeFor(NN_BLOCK_WHO, _nInput, _nHidden, _nOutput),
                             _nn_whoFloats(_nHidden, _nOutput));
    if (*_wih && *_who) return 1;
    _nn_freeWeights(*_wih, *_who);
    return 0;
}

void _nn_freeWeights(float* _wih, float* _who) {
    freeWeightBlock(_wih);
    freeWeightBlock(_who);
}

void _nn_convertD2F(const double* src, float* dest, int len) {
    for (int i = 0; i < len; ++i) dest[i] = (float)src[i];
}

void _nn_convertD2FPad(const double* src, float* dest, int nInp, int nHid) {
    const int stride = nHid + _nn_calcPad(nHid);
    const double* srcp = src;
    float* destp = dest;
    for (int i = 0; i <= nInp; ++i, srcp += nHid, destp += stride)  // the pad columns stay as they are
        for (int h = 0; h < nHid; ++h) destp[h] = (float)srcp[h];
}

void _nn_importWih(NeuralNet* net, const double* src) {
    _nn_convertD2FPad(src, net->wih, net->nInput, net->nHidden);
    newStamp(net->wih);  // every network whose sums were built from the block rebuilds them
}

void _nn_importWho(NeuralNet* net, const double* src) {
    _nn_convertD2F(src, net->who, net->nOutput * (net->nHidden + 1));
}

namespace {

// ---- Evaluation -------------------------------------------------------------------------------

// The sums are rebuilt from nothing on every 502nd call, discarding the rounding that the
// incremental updates have piled up.
constexpr int RESET_PERIOD = 502;

// Fills diff = input - oldInp over all nInput+1 slots and lists the non-zero differences in
// ascending order, closed by -1; returns their count.
int diffAndList(NeuralNet* net) {
    const int n = net->nInput;
    const float* in = net->input;
    const float* old = net->oldInp;
    float* diff = net->diff;
    int* list = net->paramNotZero;
    int count = 0;
    auto listChanges = [&](int first, vfloat changed) {
        for (unsigned bits = vMaskBits(changed); bits; bits &= bits - 1)
            list[count++] = first + __builtin_ctz(bits);
    };
    // Whole vectors, 32 inputs at a time: few inputs change per call, so one test usually
    // clears them all.
    constexpr int STEP_VECTORS = 32 / LANES;
    constexpr int STEP = STEP_VECTORS * LANES;
    int i = 0;
    for (; i + STEP <= n; i += STEP) {
        vfloat d[STEP_VECTORS];
        vfloat any = vZero();
        for (int v = 0; v < STEP_VECTORS; ++v) {
            const int at = i + v * LANES;
            d[v] = vSub(vLoad(in + at), vLoad(old + at));  // diff[at..at+A) = in - old
            vStore(diff + at, d[v]);
            any = vOr(any, vNonZeroOrNaN(d[v]));
        }
        if (vMaskBits(any))
            for (int v = 0; v < STEP_VECTORS; ++v) listChanges(i + v * LANES, vNonZero(d[v]));
    }
    for (; i + LANES <= n; i += LANES) {
        const vfloat d = vSub(vLoad(in + i), vLoad(old + i));
        vStore(diff + i, d);
        listChanges(i, vNonZero(d));
    }
    for (; i <= n; ++i) {
        const float v = in[i] - old[i];
        diff[i] = v;
        if (v < 0.0f || v > 0.0f) list[count++] = i;  // -0.0 and NaN are not changes
    }
    list[count] = -1;
    return count;
}

// Adds the listed inputs' differences times their weight rows to the hidden sums: groups of
// four list entries first, then the single entries left over, in list order. Each tile of T
// accumulator vectors stays in registers while every change is applied to it; per element this
// is the same sequence of operations as one pass over the units per change.
template <int T>
NN_INLINE void updateTile(const NeuralNet* net, int count, int h) {
    float* hidden = net->hidden;
    const float* wih = net->wih;
    const int stride = net->nHidden + net->pad;
    const int* list = net->paramNotZero;
    const float* diff = net->diff;
    vfloat acc[T];
    for (int t = 0; t < T; ++t) acc[t] = vLoad(hidden + h + t * LANES);
    const int groupEnd = count & ~3;
    int j = 0;
    for (; j < groupEnd; j += 4) {
        const float* w1 = wih + list[j] * stride + h;
        const float* w2 = wih + list[j + 1] * stride + h;
        const float* w3 = wih + list[j + 2] * stride + h;
        const float* w4 = wih + list[j + 3] * stride + h;
        const vfloat x1 = vSet1(diff[list[j]]), x2 = vSet1(diff[list[j + 1]]);
        const vfloat x3 = vSet1(diff[list[j + 2]]), x4 = vSet1(diff[list[j + 3]]);
        for (int t = 0; t < T; ++t) {
            // acc = (((acc + w1 x1) + w2 x2) + w3 x3) + w4 x4
            const int o = t * LANES;
            acc[t] = vMulAdd(vLoad(w1 + o), x1, acc[t]);
            acc[t] = vMulAdd(vLoad(w2 + o), x2, acc[t]);
            acc[t] = vMulAdd(vLoad(w3 + o), x3, acc[t]);
            acc[t] = vMulAdd(vLoad(w4 + o), x4, acc[t]);
        }
    }
    for (; j < count; ++j) {
        const float* w = wih + list[j] * stride + h;
        const vfloat x = vSet1(diff[list[j]]);
        for (int t = 0; t < T; ++t) acc[t] = vMulAdd(vLoad(w + t * LANES), x, acc[t]);
    }
    for (int t = 0; t < T; ++t) vStore(hidden + h + t * LANES, acc[t]);
}

// The same changes for one unit past the last whole vector: each group's four products are
// summed first, then added to the unit's sum.
NN_INLINE float updateTailUnit(const NeuralNet* net, int count, int h) {
    const int stride = net->nHidden + net->pad;
    const int* list = net->paramNotZero;
    const float* diff = net->diff;
    const float* wih = net->wih;
    const int groupEnd = count & ~3;
    float acc = net->hidden[h];
    int j = 0;
    for (; j < groupEnd; j += 4) {
        const int i1 = list[j], i2 = list[j + 1], i3 = list[j + 2], i4 = list[j + 3];
        float sum = wih[i1 * stride + h] * diff[i1];
        sum = sMulAdd(wih[i2 * stride + h], diff[i2], sum);
        sum = sMulAdd(wih[i3 * stride + h], diff[i3], sum);
        sum = sMulAdd(wih[i4 * stride + h], diff[i4], sum);
        acc = acc + sum;
    }
    for (; j < count; ++j) acc = sMulAdd(wih[list[j] * stride + h], diff[list[j]], acc);
    return acc;
}

// acc[n] += who[h][o + n] * hiddenTrans[h] for h in [hBegin, hEnd), ascending: each output's sum
// runs in a local, several outputs interleaved, and reaches the caller's buffer once. The sums
// travel by value: an array passed by address is kept in memory, and every step of the sums'
// dependency chain then waits on a store and a load.
template <int N>
struct OutputSums {
    float s[N > 0 ? N : 1];
};

template <int N>
NN_INLINE OutputSums<N> accumulateOutputs(const NeuralNet* net, int o, int hBegin, int hEnd,
                                          OutputSums<N> acc) {
    const float* __restrict who = net->who;
    const float* __restrict hiddenTrans = net->hiddenTrans;
    const int nOutput = net->nOutput;
    for (int h = hBegin; h < hEnd; ++h) {
        const float* row = who + h * nOutput + o;
        const float t = hiddenTrans[h];
        for (int n = 0; n < N; ++n) acc.s[n] = sMulAdd(row[n], t, acc.s[n]);
    }
    return acc;
}

template <int N>
NN_INLINE void finishOutputs(const NeuralNet* net, int o, const OutputSums<N>& acc) {
    for (int n = 0; n < N; ++n) net->output[o + n] = lookup(net, acc.s[n]);
}

// The hidden layer and outputs 0..N-1, one tile of units at a time: the tile's sums take the
// changes, pass through the sigmoid, and feed the output sums at once, so that this work runs
// while the output sums' chains of dependent multiply-adds wait on each other.
template <int N>
void hiddenAndFirstOutputs(const NeuralNet* net, int count) {
    constexpr int TILE = 4;  // vectors whose sums stay in registers across all changes
    const int nHidden = net->nHidden;
    const int vectorEnd = nHidden - nHidden % LANES;
    OutputSums<N> acc = {};
    int h = 0;
    auto finishVectors = [&](int begin, int end) {
        for (int v = begin; v < end; v += LANES)  // hiddenTrans[v..v+A) = sigmoid(hidden[v..v+A))
            vStore(net->hiddenTrans + v, vLookup(net, vLoad(net->hidden + v)));
        acc = accumulateOutputs<N>(net, 0, begin, end, acc);
    };
    for (; h + TILE * LANES <= vectorEnd; h += TILE * LANES) {
        if (count) updateTile<TILE>(net, count, h);
        finishVectors(h, h + TILE * LANES);
    }
    for (; h < vectorEnd; h += LANES) {
        if (count) updateTile<1>(net, count, h);
        finishVectors(h, h + LANES);
    }
    for (; h < nHidden; ++h) {
        if (count) net->hidden[h] = updateTailUnit(net, count, h);
        net->hiddenTrans[h] = lookup(net, net->hidden[h]);
    }
    net->hiddenTrans[nHidden] = 1.0f;
    acc = accumulateOutputs<N>(net, 0, vectorEnd, nHidden + 1, acc);
    finishOutputs<N>(net, 0, acc);
}

// Outputs o.. of a wide output layer, four at a time, over activations already computed.
void sumRemainingOutputs(const NeuralNet* net, int o) {
    const int nOutput = net->nOutput, units = net->nHidden + 1;
    for (; o + 4 <= nOutput; o += 4)
        finishOutputs<4>(net, o, accumulateOutputs<4>(net, o, 0, units, {}));
    for (; o < nOutput; ++o)
        finishOutputs<1>(net, o, accumulateOutputs<1>(net, o, 0, units, {}));
}

// Adds the listed changes to the hidden sums (groups of four list entries, then the single
// entries left over, in list order), computes the activations and the outputs.
void hiddenAndOutputs(const NeuralNet* net, int count) {
    switch (net->nOutput) {
        case 0: hiddenAndFirstOutputs<0>(net, count); break;
        case 1: hiddenAndFirstOutputs<1>(net, count); break;
        case 2: hiddenAndFirstOutputs<2>(net, count); break;
        case 3: hiddenAndFirstOutputs<3>(net, count); break;
        default:
            hiddenAndFirstOutputs<4>(net, count);
            sumRemainingOutputs(net, 4);
    }
}

}  // namespace

void _nn_calcDiff(NeuralNet* net) {
    diffAndList(net);
    vLeave();
}

void _nn_eval(NeuralNet* net) {
    // Periodic reset every RESET_PERIOD-th call, and a reset whenever the input-to-hidden weights
    // are not the ones the sums were built from (another block, or the same block imported into
    // since).
    const int calls = net->iter;  // since the last reset, this one not counted
    net->iter = calls + 1;
    const bool periodic = calls >= RESET_PERIOD - 1;
    const float* wih = net->wih;
    if (periodic || wih != net->sumsWih || blockStamp(wih) != net->sumsStamp) {
        // Empty sums (nothing evaluated yet) belong to any weights: only the periodic reset
        // applies.
        if (periodic || net->sumsWih) {
            _nn_clean(net);
            net->iter = 0;
        }
        net->sumsWih = wih;
        net->sumsStamp = blockStamp(wih);
    }

    net->input[net->nInput] = 1.0f;
    hiddenAndOutputs(net, diffAndList(net));

    // The input buffers exchange roles: the one just evaluated is what the sums now belong to.
    float* const evaluated = net->input;
    net->input = net->oldInp;
    net->oldInp = evaluated;
    vLeave();
}
