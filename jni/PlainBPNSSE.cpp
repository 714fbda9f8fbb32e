// The bpnet engine: one-hidden-layer networks evaluated incrementally in float32.
//
// One source for every variant. The build defines
//   BPNET_LANES  4 or 8: floats per vector (SSE or AVX registers), also the alignment unit;
//   BPNET_FMA    0 or 1: whether multiply-adds are fused (rounded once).
// Everything else follows from these two in the block below; no other part of the file names
// a vector intrinsic.
#include <immintrin.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include "NeuralNet.h"
#include "zelk_neuralnet_PlainBPNSSE.h"

// ---- Variant vocabulary -----------------------------------------------------------------------

#if !defined(BPNET_LANES) || !defined(BPNET_FMA)
#error "define BPNET_LANES (4 or 8) and BPNET_FMA (0 or 1)"
#endif
#if BPNET_FMA && !defined(__FMA__)
#error "a fused build must be compiled with -mfma"
#endif
#if BPNET_FMA && !defined(__AVX__)
#error "a fused build must be compiled with -mavx"
#endif
#if !BPNET_FMA && BPNET_LANES == 4 && defined(__AVX__)
#error "the SSE build must run on any x86-64: compile it without -mavx"
#endif
#if !BPNET_FMA && defined(__FMA__)
#error "a build with separate rounding must not be compiled with -mfma"
#endif

#define NN_INLINE static inline __attribute__((always_inline))

namespace {

constexpr int LANES = BPNET_LANES;
constexpr size_t VECTOR_BYTES = 4 * LANES;
constexpr int VARIANT_CODE = BPNET_LANES == 8 ? (BPNET_FMA ? 30 : 26) : (BPNET_FMA ? 29 : 25);

// Scalar products are fused only in the fused variants' Linux builds; the Windows builds of
// those variants fuse the vector updates alone.
#if BPNET_FMA && !defined(_WIN32)
#define NN_FUSED_SCALARS 1
#else
#define NN_FUSED_SCALARS 0
#endif
constexpr bool FUSED_SCALARS = NN_FUSED_SCALARS;

#if BPNET_LANES == 8
#if !defined(__AVX__)
#error "an 8-lane build must be compiled with -mavx"
#endif
typedef __m256 vfloat;
NN_INLINE vfloat vZero() { return _mm256_setzero_ps(); }
NN_INLINE vfloat vLoad(const float* p) { return _mm256_load_ps(p); }
NN_INLINE void vStore(float* p, vfloat v) { _mm256_store_ps(p, v); }
NN_INLINE vfloat vSub(vfloat a, vfloat b) { return _mm256_sub_ps(a, b); }
NN_INLINE vfloat vSet1(float x) { return _mm256_set1_ps(x); }
NN_INLINE vfloat vAdd(vfloat a, vfloat b) { return _mm256_add_ps(a, b); }
NN_INLINE vfloat vMul(vfloat a, vfloat b) { return _mm256_mul_ps(a, b); }
// The larger/smaller of each pair; b where a is NaN.
NN_INLINE vfloat vMax(vfloat a, vfloat b) { return _mm256_max_ps(a, b); }
NN_INLINE vfloat vMin(vfloat a, vfloat b) { return _mm256_min_ps(a, b); }
// All ones where a >= b; false for NaN lanes.
NN_INLINE vfloat vAtLeast(vfloat a, vfloat b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
// By bit operations: GCC rewrites a blend whose mask comes from a compare into branches per lane.
NN_INLINE vfloat vSelect(vfloat mask, vfloat yes, vfloat no) {
    return _mm256_or_ps(_mm256_and_ps(mask, yes), _mm256_andnot_ps(mask, no));
}
// index[l] = (int)v[l], truncated
NN_INLINE void vTruncate(vfloat v, int* index) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(index), _mm256_cvttps_epi32(v));
}
// lane l = table[index[l]]
NN_INLINE vfloat vGather(const float* table, const int* i) {
    return _mm256_setr_ps(table[i[0]], table[i[1]], table[i[2]], table[i[3]], table[i[4]],
                          table[i[5]], table[i[6]], table[i[7]]);
}
// All ones where v is non-zero and not NaN (an unordered lane counts as zero).
NN_INLINE vfloat vNonZero(vfloat v) { return _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_NEQ_OQ); }
// All ones where v is non-zero or NaN: one compare that misses no change, for a quick test.
NN_INLINE vfloat vNonZeroOrNaN(vfloat v) { return _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_NEQ_UQ); }
NN_INLINE vfloat vOr(vfloat a, vfloat b) { return _mm256_or_ps(a, b); }
// Bit l set where lane l of the mask is set.
NN_INLINE unsigned vMaskBits(vfloat mask) { return (unsigned)_mm256_movemask_ps(mask); }
#if BPNET_FMA
NN_INLINE vfloat vMulAdd(vfloat a, vfloat b, vfloat acc) { return _mm256_fmadd_ps(a, b, acc); }
#else
NN_INLINE vfloat vMulAdd(vfloat a, vfloat b, vfloat acc) {
    return _mm256_add_ps(acc, _mm256_mul_ps(a, b));
}
#endif
NN_INLINE void vLeave() { _mm256_zeroupper(); }
#elif BPNET_LANES == 4
typedef __m128 vfloat;
NN_INLINE vfloat vZero() { return _mm_setzero_ps(); }
NN_INLINE vfloat vLoad(const float* p) { return _mm_load_ps(p); }
NN_INLINE void vStore(float* p, vfloat v) { _mm_store_ps(p, v); }
NN_INLINE vfloat vSub(vfloat a, vfloat b) { return _mm_sub_ps(a, b); }
NN_INLINE vfloat vSet1(float x) { return _mm_set1_ps(x); }
NN_INLINE vfloat vAdd(vfloat a, vfloat b) { return _mm_add_ps(a, b); }
NN_INLINE vfloat vMul(vfloat a, vfloat b) { return _mm_mul_ps(a, b); }
NN_INLINE vfloat vMax(vfloat a, vfloat b) { return _mm_max_ps(a, b); }
NN_INLINE vfloat vMin(vfloat a, vfloat b) { return _mm_min_ps(a, b); }
NN_INLINE vfloat vAtLeast(vfloat a, vfloat b) { return _mm_cmpge_ps(a, b); }
// SSE2 has no blend: mask ? yes : no by bit operations
NN_INLINE vfloat vSelect(vfloat mask, vfloat yes, vfloat no) {
    return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}
NN_INLINE void vTruncate(vfloat v, int* index) {
    _mm_store_si128(reinterpret_cast<__m128i*>(index), _mm_cvttps_epi32(v));
}
NN_INLINE vfloat vGather(const float* table, const int* i) {
    return _mm_setr_ps(table[i[0]], table[i[1]], table[i[2]], table[i[3]]);
}
NN_INLINE vfloat vOr(vfloat a, vfloat b) { return _mm_or_ps(a, b); }
NN_INLINE vfloat vNonZero(vfloat v) {
    const vfloat zero = _mm_setzero_ps();
    // ordered compares: a NaN lane is neither below nor above zero
    return vOr(_mm_cmplt_ps(v, zero), _mm_cmpgt_ps(v, zero));
}
NN_INLINE vfloat vNonZeroOrNaN(vfloat v) { return _mm_cmpneq_ps(v, _mm_setzero_ps()); }
NN_INLINE unsigned vMaskBits(vfloat mask) { return (unsigned)_mm_movemask_ps(mask); }
#if BPNET_FMA
NN_INLINE vfloat vMulAdd(vfloat a, vfloat b, vfloat acc) { return _mm_fmadd_ps(a, b, acc); }
#else
NN_INLINE vfloat vMulAdd(vfloat a, vfloat b, vfloat acc) { return _mm_add_ps(acc, _mm_mul_ps(a, b)); }
#endif
NN_INLINE void vLeave() {}
#else
#error "BPNET_LANES must be 4 or 8"
#endif

// a * b + c, rounded once where this build fuses scalar products, twice elsewhere; and the
// same rule lane by lane, for the lookups done in vectors.
NN_INLINE float sMulAdd(float a, float b, float c) {
    if (FUSED_SCALARS) return __builtin_fmaf(a, b, c);
    return a * b + c;
}
#if NN_FUSED_SCALARS
NN_INLINE vfloat vLaneMulAdd(vfloat a, vfloat b, vfloat c) { return vMulAdd(a, b, c); }
#else
NN_INLINE vfloat vLaneMulAdd(vfloat a, vfloat b, vfloat c) { return vAdd(vMul(a, b), c); }
#endif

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

// ---- Weight blocks ----------------------------------------------------------------------------
// A weight block is preceded by a header of one vector, so that its first weight stays aligned;
// the header holds the block's version stamp. Every import into a block gives it a new stamp
// from one process-wide counter, so (block, stamp) names one set of weights for the life of the
// process, and a network can tell whether its hidden sums were built from the current weights.
// The block's handle is the address of its first weight.

constexpr size_t BLOCK_HEADER = VECTOR_BYTES;
static_assert(BLOCK_HEADER >= sizeof(uint64_t), "the header holds the stamp");

std::atomic<uint64_t> lastStamp{0};

uint64_t& blockStamp(const float* block) {
    return *reinterpret_cast<uint64_t*>(
        reinterpret_cast<char*>(const_cast<float*>(block)) - BLOCK_HEADER);
}

float* allocWeightBlock(int64_t floats) {
    char* raw = static_cast<char*>(alignedAlloc(BLOCK_HEADER + (size_t)floats * sizeof(float)));
    if (!raw) return nullptr;
    float* block = reinterpret_cast<float*>(raw + BLOCK_HEADER);
    blockStamp(block) = ++lastStamp;
    return block;
}

void freeWeightBlock(float* block) {
    if (block) alignedFree(reinterpret_cast<char*>(block) - BLOCK_HEADER);
}

int64_t wihFloats(int nInput, int nHidden) {
    return (int64_t)(nInput + 1) * (nHidden + _nn_calcPad(nHidden));
}

int64_t whoFloats(int nHidden, int nOutput) { return (int64_t)(nHidden + 1) * nOutput; }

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

// ---- Evaluation -------------------------------------------------------------------------------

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
void hiddenAndOutputs(const NeuralNet* net, int count) {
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
        case 0: hiddenAndOutputs<0>(net, count); break;
        case 1: hiddenAndOutputs<1>(net, count); break;
        case 2: hiddenAndOutputs<2>(net, count); break;
        case 3: hiddenAndOutputs<3>(net, count); break;
        default:
            hiddenAndOutputs<4>(net, count);
            sumRemainingOutputs(net, 4);
    }
}

void evaluate(NeuralNet* net) {
    // Periodic reset every 502nd call, and a reset whenever the input-to-hidden weights are not
    // the ones the sums were built from (another block, or the same block imported into since).
    const int calls = net->iter;
    net->iter = calls + 1;
    const float* wih = net->wih;
    if (calls > 500 || wih != net->sumsWih || blockStamp(wih) != net->sumsStamp) {
        // Empty sums (nothing evaluated yet) belong to any weights: only the 502nd call resets.
        if (calls > 500 || net->sumsWih) {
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

// ---- Java exceptions --------------------------------------------------------------------------

__attribute__((format(printf, 3, 4))) void throwJava(JNIEnv* env, const char* className,
                                                      const char* format, ...) {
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
    const int64_t limit = INT32_MAX;
    if ((int64_t)nInput + 2 > limit || (int64_t)nHidden + LANES > limit) {
        throwJava(env, IAE, "network too large: nInput %d, nHidden %d (each must stay below %d)",
                  (int)nInput, (int)nHidden, (int)(limit - LANES));
        return false;
    }
    if (wihFloats(nInput, nHidden) > limit) {
        throwJava(env, IAE,
                  "network too large: (nInput + 1) x (nHidden + pad) = %lld input-to-hidden "
                  "weights for nInput %d, nHidden %d; at most %lld",
                  (long long)wihFloats(nInput, nHidden), (int)nInput, (int)nHidden,
                  (long long)limit);
        return false;
    }
    if (whoFloats(nHidden, nOutput) > limit) {
        throwJava(env, IAE,
                  "network too large: (nHidden + 1) x nOutput = %lld hidden-to-output weights "
                  "for nHidden %d, nOutput %d; at most %lld",
                  (long long)whoFloats(nHidden, nOutput), (int)nHidden, (int)nOutput,
                  (long long)limit);
        return false;
    }
    return true;
}

void releaseNet(NeuralNet* net) {
    alignedFree(net->hidden);
    alignedFree(net->diff);
    alignedFree(net->hiddenTrans);
    alignedFree(net->paramNotZero);
    free(net);
}

jlong construct(JNIEnv* env, jint nInput, jint nHidden, jint nOutput, float* wih, float* who) {
    NeuralNet* net = _nn_init(nInput, nHidden, nOutput);
    if (!net) {
        throwJava(env, "java/lang/OutOfMemoryError", "cannot allocate a network of %d inputs, "
                  "%d hidden units, %d outputs", (int)nInput, (int)nHidden, (int)nOutput);
        return 0;
    }
    net->wih = wih;
    net->who = who;
    return reinterpret_cast<jlong>(net);
}

bool bufferAddress(JNIEnv* env, jobject buffer, const char* name, int64_t minBytes,
                   size_t alignment, float** address) {
    if (!buffer) {
        throwJava(env, NPE, "%s buffer is null", name);
        return false;
    }
    void* p = env->GetDirectBufferAddress(buffer);
    if (!p) {
        throwJava(env, IAE, "%s buffer must be a direct buffer (ByteBuffer.allocateDirect)", name);
        return false;
    }
    const jlong capacity = env->GetDirectBufferCapacity(buffer);
    if (capacity < minBytes) {
        throwJava(env, IAE, "%s buffer holds %lld bytes; this network needs at least %lld",
                  name, (long long)capacity, (long long)minBytes);
        return false;
    }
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

// Whether two byte ranges share memory (an empty range shares none).
bool overlap(const float* a, int64_t aBytes, const float* b, int64_t bBytes) {
    const uintptr_t aStart = reinterpret_cast<uintptr_t>(a), bStart = reinterpret_cast<uintptr_t>(b);
    return aBytes > 0 && bBytes > 0 && aStart < bStart + bBytes && bStart < aStart + aBytes;
}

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

// ---- Internal operations ------------------------------------------------------------------------

extern "C" {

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
        releaseNet(net);
        return nullptr;
    }
    memset(net->hidden, 0, (size_t)(_nHidden + 1) * sizeof(float));
    // Unbound until setInOut; eval refuses to run before.
    net->input = net->oldInp = net->output = nullptr;
    net->wih = net->who = nullptr;
    net->sumsWih = nullptr;
    net->sumsStamp = 0;
    _nn_discrete_sigmoid_activation_init(net);
    return net;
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

void _nn_calcDiff(NeuralNet* net) {
    diffAndList(net);
    vLeave();
}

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

int _nn_copyD2F(JNIEnv* env, jdoubleArray _src, float* dest, int len) {
    double* src = static_cast<double*>(env->GetPrimitiveArrayCritical(_src, nullptr));
    if (!src) return 0;
    for (int i = 0; i < len; ++i) dest[i] = (float)src[i];
    env->ReleasePrimitiveArrayCritical(_src, src, 0);
    return 1;
}

int _nn_copyD2FPad(JNIEnv* env, jdoubleArray _src, float* dest, int nInp, int nHid) {
    const int stride = nHid + _nn_calcPad(nHid);
    double* src = static_cast<double*>(env->GetPrimitiveArrayCritical(_src, nullptr));
    if (!src) return 0;
    const double* srcp = src;
    float* destp = dest;
    for (int i = 0; i <= nInp; ++i, srcp += nHid, destp += stride)  // the pad columns stay as they are
        for (int h = 0; h < nHid; ++h) destp[h] = (float)srcp[h];
    env->ReleasePrimitiveArrayCritical(_src, src, 0);
    return 1;
}

}  // extern "C"

// ---- Native methods -----------------------------------------------------------------------------

JNIEXPORT jlong JNICALL Java_zelk_neuralnet_PlainBPNSSE_ConsNet__III(JNIEnv* env, jclass,
                                                                     jint _nInput, jint _nHidden,
                                                                     jint _nOutput) {
    if (!checkDimensions(env, _nInput, _nHidden, _nOutput)) return 0;
    float* wih = allocWeightBlock(wihFloats(_nInput, _nHidden));
    float* who = allocWeightBlock(whoFloats(_nHidden, _nOutput));
    if (!wih || !who) {
        freeWeightBlock(wih);
        freeWeightBlock(who);
        throwJava(env, "java/lang/OutOfMemoryError", "cannot allocate the weights of a network "
                  "of %d inputs, %d hidden units, %d outputs", (int)_nInput, (int)_nHidden,
                  (int)_nOutput);
        return 0;
    }
    const jlong handle = construct(env, _nInput, _nHidden, _nOutput, wih, who);
    if (!handle) {
        freeWeightBlock(wih);
        freeWeightBlock(who);
    }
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
    return construct(env, _nInput, _nHidden, _nOutput, reinterpret_cast<float*>(_wih),
                     reinterpret_cast<float*>(_who));
}

JNIEXPORT void JNICALL Java_zelk_neuralnet_PlainBPNSSE_copyWeights(JNIEnv* env, jclass, jlong _net,
                                                                   jdoubleArray _wih,
                                                                   jdoubleArray _who) {
    NeuralNet* net = netOrThrow(env, _net);
    if (!net) return;
    // Both arrays are checked before either block is written.
    if (!checkWeightArray(env, _wih, "input-to-hidden", (int64_t)(net->nInput + 1) * net->nHidden) ||
        !checkWeightArray(env, _who, "hidden-to-output", whoFloats(net->nHidden, net->nOutput)))
        return;
    if (!_nn_copyD2FPad(env, _wih, net->wih, net->nInput, net->nHidden)) return;
    // New weights in the block: every network whose sums were built from it rebuilds them.
    blockStamp(net->wih) = ++lastStamp;
    _nn_copyD2F(env, _who, net->who, net->nOutput * (net->nHidden + 1));
}

JNIEXPORT void JNICALL Java_zelk_neuralnet_PlainBPNSSE_setInOut(JNIEnv* env, jclass, jlong _net,
                                                                jobject bbInput, jobject bbOldinput,
                                                                jobject BBOutput) {
    NeuralNet* net = netOrThrow(env, _net);
    if (!net) return;
    const int64_t inputBytes = (int64_t)(net->nInput + 1) * sizeof(float);
    const int64_t outputBytes = (int64_t)net->nOutput * sizeof(float);
    float *input, *oldInp, *output;
    if (!bufferAddress(env, bbInput, "input", inputBytes, VECTOR_BYTES, &input) ||
        !bufferAddress(env, bbOldinput, "previous input", inputBytes, VECTOR_BYTES, &oldInp) ||
        !bufferAddress(env, BBOutput, "output", outputBytes, sizeof(float), &output))
        return;
    // Evaluation writes into all three and compares the two inputs: they must be distinct memory.
    const char* shared = overlap(input, inputBytes, oldInp, inputBytes)     ? "input and previous input"
                         : overlap(input, inputBytes, output, outputBytes)  ? "input and output"
                         : overlap(oldInp, inputBytes, output, outputBytes) ? "previous input and output"
                                                                            : nullptr;
    if (shared) {
        throwJava(env, IAE, "the %s buffers share memory; each buffer needs its own", shared);
        return;
    }
    net->input = input;
    net->oldInp = oldInp;
    net->output = output;
}

JNIEXPORT void JNICALL Java_zelk_neuralnet_PlainBPNSSE_eval(JNIEnv* env, jclass, jlong _net) {
    NeuralNet* net = reinterpret_cast<NeuralNet*>(_net);
    if (__builtin_expect(!net || !net->input, 0)) {
        if (netOrThrow(env, _net))
            throwJava(env, "java/lang/IllegalStateException",
                      "no buffers bound: call setInOut before eval");
        return;
    }
    evaluate(net);
}

JNIEXPORT void JNICALL Java_zelk_neuralnet_PlainBPNSSE_free__J(JNIEnv*, jclass, jlong _net) {
    if (_net) releaseNet(reinterpret_cast<NeuralNet*>(_net));
}

JNIEXPORT void JNICALL Java_zelk_neuralnet_PlainBPNSSE_free__JJ(JNIEnv*, jclass, jlong wih,
                                                                jlong who) {
    freeWeightBlock(reinterpret_cast<float*>(wih));
    freeWeightBlock(reinterpret_cast<float*>(who));
}

JNIEXPORT jint JNICALL Java_zelk_neuralnet_PlainBPNSSE_getInfo(JNIEnv*, jclass) {
    return VARIANT_CODE;
}

JNIEXPORT jlong JNICALL Java_zelk_neuralnet_PlainBPNSSE_getWIH(JNIEnv* env, jclass, jlong net) {
    NeuralNet* n = netOrThrow(env, net);
    return n ? reinterpret_cast<jlong>(n->wih) : 0;
}

JNIEXPORT jlong JNICALL Java_zelk_neuralnet_PlainBPNSSE_getWHO(JNIEnv* env, jclass, jlong net) {
    NeuralNet* n = netOrThrow(env, net);
    return n ? reinterpret_cast<jlong>(n->who) : 0;
}

JNIEXPORT void JNICALL Java_zelk_neuralnet_PlainBPNSSE_setWIH(JNIEnv* env, jclass, jlong net,
                                                              jlong _wih) {
    NeuralNet* n = netOrThrow(env, net);
    if (!n) return;
    if (!_wih) {
        throwJava(env, IAE, "input-to-hidden block handle is 0");
        return;
    }
    n->wih = reinterpret_cast<float*>(_wih);  // evaluation notices the change and rebuilds
}

JNIEXPORT void JNICALL Java_zelk_neuralnet_PlainBPNSSE_setWHO(JNIEnv* env, jclass, jlong net,
                                                              jlong _who) {
    NeuralNet* n = netOrThrow(env, net);
    if (!n) return;
    if (!_who) {
        throwJava(env, IAE, "hidden-to-output block handle is 0");
        return;
    }
    n->who = reinterpret_cast<float*>(_who);
}
