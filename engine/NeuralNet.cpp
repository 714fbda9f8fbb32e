// The bpnet engine: one-hidden-layer networks evaluated incrementally in float32.
//
// One source for every variant; the build's lane count and multiply form come in by compile
// definitions, and vectors.h turns them into the vocabulary used here. Nothing here knows JNI.
// The order of the float operations fixes the bits of every result, and JavaEngine and the tests'
// reference models repeat it operation for operation: docs/bits.md writes it down, step by step.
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
constexpr float TABLE_RANGE = 2 * NN_TABLE_HALF_RANGE;  // the table spans [-15, 15]
constexpr float TABLE_WIDTH = TABLE_RANGE / TABLE_SEGMENTS;
constexpr float TABLE_SCALE = NN_TABLE_SCALE;  // segments per unit of input
static_assert(TABLE_SCALE * TABLE_RANGE == TABLE_SEGMENTS, "the scale is segments per unit");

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
// The exp and memcpy of the oldest glibc of the processor (2.2.5 on x86-64; 2.17, the first with
// AArch64), so that the library also loads on systems older than the one it was built on; they
// return the same results as the current ones.
#if defined(__aarch64__)
#define NN_OLDEST_GLIBC "GLIBC_2.17"
#else
#define NN_OLDEST_GLIBC "GLIBC_2.2.5"
#endif
__asm__(".symver exp, exp@" NN_OLDEST_GLIBC);
__asm__(".symver memcpy, memcpy@" NN_OLDEST_GLIBC);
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

// The same lookup for many sums, in two halves: the range tests and the segments in vectors,
// then for each unit one scalar multiply-add, y = arg * k[segment] + d[segment], whose result the
// output sums take as it is (building vectors of results would cost a shuffle per lane). Inside
// the table arg is the sum itself. Outside it the unit reads the spare entry past the last
// segment, k = d = 1, with arg -1 below the table (NaN included), which gives 0, and arg 0 from
// the top on, which gives 1: both exact in every rounding.
constexpr int SPARE_ENTRY = TABLE_SEGMENTS;

// segment[l] and arg[l] of the A sums x[l]
NN_INLINE void vSegments(const NeuralNet* net, vfloat x, int* segment, float* arg) {
    const vfloat one = vSet1(1.0f);
    const vfloat last = vSet1((float)SPARE_ENTRY);
    const vfloat t = vMul(vAdd(x, vSet1(TABLE_RANGE / 2)), vSet1(net->recWidth));
    const vfloat inTable = vAtLeast(t, one);                    // false for NaN
    const vfloat inside = vAndNot(vAtLeast(t, last), inTable);  // 1 <= t < 1500
    vTruncate(vSelect(inside, t, last), segment);
    vStore(arg, vOr(vAnd(inside, x), vAndNot(inTable, vSet1(-1.0f))));
}

// Whether the prepared units read k and d of their segment with one load (sMulAddPair). Measured
// on AMD family 26 at 1024x256x1: faster in the 8-lane builds, whose passes are bound by their
// loads (a pass of avx 275 -> 242 ns, a series pass of four in avxfma 204 -> 167 ns per
// evaluation), slower in the 4-lane ones (sse 345 -> 450 ns). The 16-lane builds look their
// units up as the 8-lane ones do: forming a vector's activations in vectors (its pairs loaded
// together and split by two permutes, the products of the output sums in a vector) measured
// slower there, 73-77 against 60-64 ns per named call at 256x32x1, 250-320 against 240-270 at
// 1024x256x1.
constexpr bool PAIRED_LOOKUPS = LANES >= 8;

// The units from the last whole vector on to this many lanes' last whole vector take their
// changes in vector order, as the build of that many lanes does in vectors: the 16-lane builds
// give the sums of the 8-lane ones. The units past them are summed as updateTailUnit does.
constexpr int ORDER_LANES = LANES == 16 ? 8 : LANES;

NN_INLINE float segmentValue(const NeuralNet* net, int segment, float arg) {
    if (PAIRED_LOOKUPS) return sMulAddPair(arg, net->segmentPairs + 2 * segment);
    return sMulAdd(arg, net->k[segment], net->d[segment]);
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
    // The slot past the last segment: the spare entry of the lookups done in vectors.
    net->k[SPARE_ENTRY] = 1.0f;
    net->d[SPARE_ENTRY] = 1.0f;
    for (int j = 0; j <= SPARE_ENTRY; ++j) {
        net->segmentPairs[2 * j] = net->k[j];
        net->segmentPairs[2 * j + 1] = net->d[j];
    }
}

float _nn_discrete_sigmoid_activation_eval(NeuralNet* net, float inputValue) {
    return lookup(net, inputValue);
}

// ---- Records ----------------------------------------------------------------------------------

// The change lists of a series' vectors, all scanned (and checked) before the first of them is
// evaluated. Vector after vector: a header entry (in list its number of changes, in values 1 if
// its evaluation restarts the sums from zero, else 0), its changed inputs with their
// differences and their new values, and the list's closing -1.
struct NNSeriesScratch {
    int64_t capacity;  // entries in list, values and news
    int* list;
    float* values;
    float* news;
    float* zeros;  // nInput + 1 zeros: what a vector whose evaluation resets is compared with
    // nInput + 1 floats each, aligned: the vectors as the sweep read them from the caller's array,
    // in turns, so that one holds the vector last read (the next vector's previous one) and the
    // other the vector before it; a vector put together again from the lists, for a rebuild of
    // its sums.
    float* scanned[2];
    float* replayed;
};

namespace {

// Named entries past this many are not sorted: the whole vector is scanned instead, which then
// costs about as much.
constexpr int MOST_NAMED = NN_MOST_NAMED;

// A sweep's marks: a word of them per 64 inputs, whole vectors of each build.
constexpr int MARK_BITS = 64;
static_assert(MARK_BITS % LANES == 0, "a word of marks covers whole vectors");

int markWords(int _nInput) { return (_nInput + MARK_BITS - 1) / MARK_BITS; }

// The most entries one vector takes: its header, nInput + 1 changes (the bias too), the -1.
int64_t entriesPerVector(int _nInput) { return (int64_t)_nInput + 3; }

void freeSeriesScratch(NNSeriesScratch* scratch) {
    if (!scratch) return;
    free(scratch->list);
    free(scratch->values);
    free(scratch->news);
    free(scratch->zeros);
    for (float* v : scratch->scanned) alignedFree(v);
    alignedFree(scratch->replayed);
    free(scratch);
}

// The record's series scratch, made at its first series; null when memory runs out. It holds the
// lists of 64 vectors whatever changes (so that series of 64 never copy vectors aside), but no
// more than 2^22 entries (48 MB) unless one vector needs more; usually those of every vector of a
// series, since few inputs change per call.
NNSeriesScratch* seriesScratch(NeuralNet* net) {
    if (net->series) return net->series;
    const int n = net->nInput;
    auto* scratch = static_cast<NNSeriesScratch*>(calloc(1, sizeof(NNSeriesScratch)));
    if (!scratch) return nullptr;
    const int64_t oneVector = entriesPerVector(n), most = 1 << 22;
    int64_t capacity = 64 * oneVector;
    if (capacity > most) capacity = oneVector > most ? oneVector : most;
    scratch->capacity = capacity > 4096 ? capacity : 4096;
    scratch->list = static_cast<int*>(malloc((size_t)scratch->capacity * sizeof(int)));
    scratch->values = static_cast<float*>(malloc((size_t)scratch->capacity * sizeof(float)));
    scratch->news = static_cast<float*>(malloc((size_t)scratch->capacity * sizeof(float)));
    scratch->zeros = static_cast<float*>(calloc((size_t)n + 1, sizeof(float)));
    const size_t vectorBytes = ((size_t)n + 1) * sizeof(float);
    for (float*& v : scratch->scanned) v = static_cast<float*>(alignedAlloc(vectorBytes));
    scratch->replayed = static_cast<float*>(alignedAlloc(vectorBytes));
    if (!scratch->list || !scratch->values || !scratch->news || !scratch->zeros ||
        !scratch->scanned[0] || !scratch->scanned[1] || !scratch->replayed) {
        freeSeriesScratch(scratch);
        return nullptr;
    }
    return net->series = scratch;
}

}  // namespace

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
    // One more than the changes can be (every input and the bias), like paramNotZero: the named
    // lists of an inPlace record write a fixed number of entries past the last change.
    net->changeValues = static_cast<float*>(alignedAlloc((size_t)(_nInput + 2) * sizeof(float)));
    // At least MOST_NAMED entries, so that the sort reads a fixed number of them.
    const int namedSize = _nInput + 1 > MOST_NAMED ? _nInput + 1 : MOST_NAMED;
    net->named = static_cast<int*>(alignedAlloc((size_t)namedSize * sizeof(int)));
    net->namedValues = static_cast<float*>(alignedAlloc((size_t)namedSize * sizeof(float)));
    const int words = markWords(_nInput);
    net->marks = static_cast<uint64_t*>(calloc((size_t)words + 1, sizeof(uint64_t)));
    net->markedWords = static_cast<int*>(calloc((size_t)words + 1, sizeof(int)));
    net->diffOnlyListed = 0;
    net->inPlace = 0;
    net->series = nullptr;
    if (!net->hidden || !net->diff || !net->hiddenTrans || !net->paramNotZero ||
        !net->changeValues || !net->named || !net->namedValues || !net->marks ||
        !net->markedWords) {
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
    alignedFree(net->changeValues);
    alignedFree(net->named);
    alignedFree(net->namedValues);
    free(net->marks);
    free(net->markedWords);
    freeSeriesScratch(net->series);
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

// Whoever writes a block gives it a new stamp: every network whose sums were built from it then
// rebuilds them.
void _nn_convertD2F(const double* src, float* dest, int len) {
    for (int i = 0; i < len; ++i) dest[i] = (float)src[i];
    newStamp(dest);
}

void _nn_convertD2FPad(const double* src, float* dest, int nInp, int nHid) {
    const int stride = nHid + _nn_calcPad(nHid);
    const double* srcp = src;
    float* destp = dest;
    for (int i = 0; i <= nInp; ++i, srcp += nHid, destp += stride)  // the pad columns stay as they are
        for (int h = 0; h < nHid; ++h) destp[h] = (float)srcp[h];
    newStamp(dest);
}

void _nn_importWih(NeuralNet* net, const double* src) {
    _nn_convertD2FPad(src, net->wih, net->nInput, net->nHidden);
}

void _nn_importWho(NeuralNet* net, const double* src) {
    _nn_convertD2F(src, net->who, net->nOutput * (net->nHidden + 1));
}

namespace {

// ---- Evaluation -------------------------------------------------------------------------------

// The sums are rebuilt from nothing on every 502nd call, discarding the rounding that the
// incremental updates have piled up.
constexpr int RESET_PERIOD = NN_RESET_PERIOD;

// Whether the `count` values from p on are all finite: v - v is +0 for every finite v and NaN for
// the others, so the bits of such differences, or-ed, are zero exactly when all are finite.
NN_INLINE bool allFinite(const float* p, int count) {
    vfloat any = vZero();
    int i = 0;
    for (; i + LANES <= count; i += LANES) {
        const vfloat x = vLoadU(p + i);
        any = vOr(any, vSub(x, x));
    }
    bool finite = !vMaskBits(vNonZeroOrNaN(any));
    for (; i < count; ++i) finite &= p[i] - p[i] == 0.0f;
    return finite;
}

// Lists the non-zero differences cur - prev in ascending order, closed by -1, with their values
// in list order, and returns their count; slot n is the bias, 1 in cur and prevBias in prev. With
// FULL, also writes every difference into diff[0..n]. cur needs no alignment.
template <bool FULL>
int scanChanges(const float* cur, const float* prev, float prevBias, int n, float* diff,
                int* list, float* values) {
    constexpr int STEP_VECTORS = 32 / LANES;
    constexpr int STEP = STEP_VECTORS * LANES;
    int count = 0;
    auto listOne = [&](int at, float difference) {
        list[count] = at;
        values[count] = difference;
        ++count;
    };
    // The changed lanes of the vector from `first` on: computed again, one by one, since reading
    // them back from the vector just stored would wait on the store.
    auto listChanges = [&](int first, vfloat changed) {
        for (unsigned bits = vMaskBits(changed); bits; bits &= bits - 1) {
            const int at = first + __builtin_ctz(bits);
            listOne(at, cur[at] - prev[at]);
        }
    };
    // Whole vectors, 32 inputs at a time: few inputs change per call, so one test usually
    // clears them all.
    int i = 0;
    for (; i + STEP <= n; i += STEP) {
        vfloat d[STEP_VECTORS];
        vfloat any = vZero();
        for (int v = 0; v < STEP_VECTORS; ++v) {
            const int at = i + v * LANES;
            d[v] = vSub(vLoadU(cur + at), vLoadU(prev + at));  // diff[at..at+A) = cur - prev
            if (FULL) vStore(diff + at, d[v]);
            // The bits of the differences, or-ed: a lane that reads as zero (of either sign)
            // had zeros in all of them.
            any = vOr(any, d[v]);
        }
        if (vMaskBits(vNonZeroOrNaN(any))) {
            // Unrolled, so that d stays in registers instead of passing through the stack.
#pragma GCC unroll 8
            for (int v = 0; v < STEP_VECTORS; ++v) listChanges(i + v * LANES, vNonZero(d[v]));
        }
    }
    for (; i + LANES <= n; i += LANES) {
        const vfloat d = vSub(vLoadU(cur + i), vLoadU(prev + i));
        if (FULL) vStore(diff + i, d);
        listChanges(i, vNonZero(d));
    }
    auto scalar = [&](int at, float difference) {
        if (FULL) diff[at] = difference;
        if (difference < 0.0f || difference > 0.0f) listOne(at, difference);  // not -0.0, NaN
    };
    for (; i < n; ++i) scalar(i, cur[i] - prev[i]);
    scalar(n, 1.0f - prevBias);
    list[count] = -1;
    return count;
}

// ---- Sweeps over a whole vector from the caller ------------------------------------------------
// One pass that reads each new value once: it copies it, checks that it is finite and marks
// where it differs from the previous vector, with no branch on what it finds; then the marks are
// visited in ascending order, one step per mark. Changes at positions that do not repeat thus
// cost no branch that a predictor must learn.

// The bits set in w, by pairs, nibbles and bytes: the first x86-64 processors have no popcnt.
NN_INLINE int bitCount(uint64_t w) {
    w -= (w >> 1) & 0x5555555555555555u;
    w = (w & 0x3333333333333333u) + ((w >> 2) & 0x3333333333333333u);
    w = (w + (w >> 4)) & 0x0f0f0f0f0f0f0f0fu;
    return (int)((w * 0x0101010101010101u) >> 56);
}

// Copies cur[0..n) into copy (both at any alignment) and marks the inputs where it differs from
// prev: with SIGNS, where their bits differ (a zero that changed sign too), else where the
// difference is not zero. Returns how many are marked; with CHECK, -1 instead if a value read is
// NaN or infinite (then copy holds every value as read). prev holds finite values only, so every
// value of cur that is NaN or infinite is marked: without CHECK, the caller checks the marked
// values.
template <bool SIGNS, bool CHECK>
int sweep(NeuralNet* net, const float* cur, const float* prev, float* copy, int n) {
    vfloat wrong = vZero();  // with CHECK, the bits of c - c, or-ed: +0 while every c is finite
    float wrongTail = 0.0f;  // the sum of c - c: NaN once one c is not finite
    // The marks of the vector at i, whose values c copy[i..i+A) takes: bit l for lane l.
    auto markVector = [&](int i) {
        const vfloat c = vLoadU(cur + i), p = vLoadU(prev + i);
        vStoreU(copy + i, c);
        if (CHECK) wrong = vOr(wrong, vSub(c, c));
        // with SIGNS, sign bit set where the values differ (NaN too) or their sign bits do
        return SIGNS ? vMaskBits(vOr(vNonZeroOrNaN(vSub(c, p)), vXor(c, p)))
                     : vMaskBits(vNonZeroOrNaN(vSub(c, p)));
    };
    auto markOne = [&](int i) {
        const float c = cur[i], p = prev[i], d = c - p;
        copy[i] = c;
        if (CHECK) wrongTail += c - c;
        return SIGNS ? !(d == 0.0f) | (signbit(c) != signbit(p)) : !(d == 0.0f);
    };
    // The words with a mark, in order, and where they lie; closed by a repeat of the last.
    uint64_t* marks = net->marks;
    int* at = net->markedWords;
    int total = 0, words = 0;
    auto closeWord = [&](int w, uint64_t word) {
        marks[words] = word;
        at[words] = w;
        words += word != 0;
        total += bitCount(word);
    };
    const int whole = n / MARK_BITS;
    for (int w = 0; w < whole; ++w) {
        uint64_t word = 0;
#pragma GCC unroll 16
        for (int v = 0; v < MARK_BITS / LANES; ++v)
            word |= (uint64_t)markVector(w * MARK_BITS + v * LANES) << (v * LANES);
        closeWord(w, word);
    }
    if (whole * MARK_BITS < n) {
        const int from = whole * MARK_BITS;
        uint64_t word = 0;
        int i = from;
        for (; i + LANES <= n; i += LANES) word |= (uint64_t)markVector(i) << (i - from);
        for (; i < n; ++i) word |= (uint64_t)markOne(i) << (i - from);
        closeWord(whole, word);
    }
    if (words > 0) {
        marks[words] = marks[words - 1];
        at[words] = at[words - 1];
    }
    if (CHECK && (vMaskBits(vNonZeroOrNaN(wrong)) || wrongTail != 0.0f)) return -1;
    return total;
}

// f(i) for each of the `total` inputs that the last sweep marked, in ascending order; the next
// word is taken without a branch (one load), so the loop's only branch is its count.
template <class F>
NN_INLINE void visitMarks(const NeuralNet* net, int total, F f) {
    const uint64_t* marks = net->marks;
    const int* at = net->markedWords;
    int w = 0;
    uint64_t bits = marks[0];
    for (int j = 0; j < total; ++j) {
        const int i = at[w] * MARK_BITS + __builtin_ctzll(bits);
        bits &= bits - 1;
        w += bits == 0;
        const uint64_t next = marks[w];
        bits = bits != 0 ? bits : next;
        f(i);
    }
}

// An inPlace record's vector, after a sweep of `values` against its previous input that marked
// `marked` inputs: both buffers take the marked values and the bias, and the record's list those
// whose difference counts, in ascending order as the scan lists them. Returns their count.
int takeMarked(NeuralNet* net, int marked, const float* values) {
    float* cur = net->input;
    float* prev = net->oldInp;
    int* list = net->paramNotZero;
    float* differences = net->changeValues;
    int changes = 0;
    auto take = [&](int i, float value) {
        const float d = value - prev[i];
        cur[i] = prev[i] = value;
        list[changes] = i;
        differences[changes] = d;
        changes += (d < 0.0f) | (d > 0.0f);  // the sign of a zero alone is no change, nor NaN
    };
    visitMarks(net, marked, [&](int i) { take(i, values[i]); });
    take(net->nInput, 1.0f);  // the bias: 1 after every evaluation, 0 before the first
    list[changes] = -1;
    return changes;
}

// The scan of one evaluation on the record's own buffers. On an inPlace record the previous
// input takes the vector's values where they differ, so that both buffers hold it afterwards
// without a copy of the whole vector; diff is then not kept.
int diffAndList(NeuralNet* net) {
    const int n = net->nInput;
    net->diffOnlyListed = 0;
    if (net->inPlace)
        return takeMarked(net, sweep<true, false>(net, net->input, net->oldInp, net->input, n),
                          net->input);
    return scanChanges<true>(net->input, net->oldInp, net->oldInp[n], n, net->diff,
                             net->paramNotZero, net->changeValues);
}

// One evaluation's share of a pass over the hidden units.
struct Step {
    const float* values;  // the differences of its changed inputs, in list order
    const int* list;      // its changed inputs, in ascending order
    int count;            // how many inputs changed
    bool fromZero;        // a periodic reset: the sums restart from zero before its changes
    float* out;           // where its nOutput outputs go
};

// Adds the step's listed differences times their weight rows to T vectors of sums, kept in
// registers while every change is applied: groups of four list entries first, then the single
// entries left over, in list order. Per element this is the same sequence of operations as one
// pass over the units per change.
template <int T>
NN_INLINE void applyChanges(const NeuralNet* net, const Step& step, int h, vfloat* acc) {
    const float* wih = net->wih;
    const int stride = net->nHidden + net->pad;
    const int* list = step.list;
    const float* values = step.values;
    const int groupEnd = step.count & ~3;
    int j = 0;
    for (; j < groupEnd; j += 4) {
        const float* w1 = wih + list[j] * stride + h;
        const float* w2 = wih + list[j + 1] * stride + h;
        const float* w3 = wih + list[j + 2] * stride + h;
        const float* w4 = wih + list[j + 3] * stride + h;
        const vfloat x1 = vSet1(values[j]), x2 = vSet1(values[j + 1]);
        const vfloat x3 = vSet1(values[j + 2]), x4 = vSet1(values[j + 3]);
        for (int t = 0; t < T; ++t) {
            // acc = (((acc + w1 x1) + w2 x2) + w3 x3) + w4 x4
            const int o = t * LANES;
            acc[t] = vMulAdd(vLoad(w1 + o), x1, acc[t]);
            acc[t] = vMulAdd(vLoad(w2 + o), x2, acc[t]);
            acc[t] = vMulAdd(vLoad(w3 + o), x3, acc[t]);
            acc[t] = vMulAdd(vLoad(w4 + o), x4, acc[t]);
        }
    }
    for (; j < step.count; ++j) {
        const float* w = wih + list[j] * stride + h;
        const vfloat x = vSet1(values[j]);
        for (int t = 0; t < T; ++t) acc[t] = vMulAdd(vLoad(w + t * LANES), x, acc[t]);
    }
}

// The same changes for one unit past the last whole vector: each group's four products are
// summed first, then added to the unit's sum.
NN_INLINE float updateTailUnit(const NeuralNet* net, const Step& step, int h, float acc) {
    const int stride = net->nHidden + net->pad;
    const int* list = step.list;
    const float* values = step.values;
    const float* wih = net->wih;
    const int groupEnd = step.count & ~3;
    int j = 0;
    for (; j < groupEnd; j += 4) {
        const int i1 = list[j], i2 = list[j + 1], i3 = list[j + 2], i4 = list[j + 3];
        float sum = wih[i1 * stride + h] * values[j];
        sum = sMulAdd(wih[i2 * stride + h], values[j + 1], sum);
        sum = sMulAdd(wih[i3 * stride + h], values[j + 2], sum);
        sum = sMulAdd(wih[i4 * stride + h], values[j + 3], sum);
        acc = acc + sum;
    }
    for (; j < step.count; ++j) acc = sMulAdd(wih[list[j] * stride + h], values[j], acc);
    return acc;
}

// The same changes for one unit in the order and rounding of one lane of applyChanges.
NN_INLINE float updateLaneUnit(const NeuralNet* net, const Step& step, int h, float acc) {
    const int stride = net->nHidden + net->pad;
    for (int j = 0; j < step.count; ++j)
        acc = sLaneMulAdd(net->wih[step.list[j] * stride + h], step.values[j], acc);
    return acc;
}

// The output sums of G evaluations, N outputs each: s[g][n] sums who[h][o + n] *
// hiddenTrans_g[h] over h ascending. They travel by value: an array passed by address is kept in
// memory, and every step of the sums' dependency chains then waits on a store and a load.
template <int G, int N>
struct OutputSums {
    float s[G][N > 0 ? N : 1];
};

// Where the output sums read their weights and the activations go, fetched from the record once
// per pass rather than after every store into hiddenTrans.
struct OutputLayer {
    const float* who;
    float* hiddenTrans;
    int nOutput;
};

// Unit h's activations y[0..G) join the output sums of outputs o..o+N; the last evaluation's
// activation stays in hiddenTrans.
template <int G, int N>
NN_INLINE OutputSums<G, N> feedOutputs(const OutputLayer& layer, int o, int h, const float* y,
                                       OutputSums<G, N> acc) {
    layer.hiddenTrans[h] = y[G - 1];
    // Below four outputs N is the row length itself, known when compiling.
    const int rowLength = N < 4 ? N : layer.nOutput;
    const float* row = layer.who + h * rowLength + o;
    for (int g = 0; g < G; ++g)
        for (int n = 0; n < N; ++n) acc.s[g][n] = sMulAdd(row[n], y[g], acc.s[g][n]);
    return acc;
}

template <int G, int N>
NN_INLINE void finishOutputs(const NeuralNet* net, const Step* steps, int o,
                             const OutputSums<G, N>& acc) {
    for (int g = 0; g < G; ++g)
        for (int n = 0; n < N; ++n) steps[g].out[o + n] = lookup(net, acc.s[g][n]);
}

constexpr int TILE = 4;  // vectors whose sums stay in registers across all changes

// A tile of units made ready for the output sums: each step's segments and arguments.
template <int G>
struct PreparedTile {
    alignas(VECTOR_BYTES) int segment[G][TILE * LANES];
    alignas(VECTOR_BYTES) float arg[G][TILE * LANES];
};

// Per evaluation of a pass, whether the sums its changes updated are all finite: the bits of
// sum - sum (+0 for a finite sum, NaN for any other) or-ed together, in vectors and, for the units
// past the last whole vector, in a float (NaN once one is not finite).
template <int G>
struct SumCheck {
    vfloat vectors[G];
    float tail[G];

    SumCheck() {
        for (int g = 0; g < G; ++g) vectors[g] = vZero(), tail[g] = 0.0f;
    }
    // Bit g set where evaluation g left a sum NaN or infinite.
    unsigned failed() const {
        unsigned bits = 0;
        for (int g = 0; g < G; ++g)
            if (vMaskBits(vNonZeroOrNaN(vectors[g])) || tail[g] != 0.0f) bits |= 1u << g;
        return bits;
    }
};

// T vectors of units, hidden[h..h + T A), through the G steps: each step's changes and the
// segments of its activations.
template <int T, int G>
NN_INLINE void prepareTile(const NeuralNet* net, const Step* steps, int h, PreparedTile<G>& p,
                           SumCheck<G>& check) {
    vfloat sums[T];
    for (int t = 0; t < T; ++t) sums[t] = vLoad(net->hidden + h + t * LANES);
    for (int g = 0; g < G; ++g) {
        if (steps[g].fromZero)
            for (int t = 0; t < T; ++t) sums[t] = vZero();
        if (steps[g].count) {
            applyChanges<T>(net, steps[g], h, sums);
            for (int t = 0; t < T; ++t)
                check.vectors[g] = vOr(check.vectors[g], vSub(sums[t], sums[t]));
        }
        for (int t = 0; t < T; ++t)
            vSegments(net, sums[t], p.segment[g] + t * LANES, p.arg[g] + t * LANES);
    }
    for (int t = 0; t < T; ++t) vStore(net->hidden + h + t * LANES, sums[t]);
}

// The activations of T A prepared units from h on, fed to the output sums one unit at a time,
// read back from memory (a load each, where taking lanes out of registers costs shuffles).
template <int T, int G, int N>
NN_INLINE OutputSums<G, N> feedTile(const NeuralNet* net, const OutputLayer& layer,
                                    const PreparedTile<G>& p, int h, OutputSums<G, N> acc) {
#pragma GCC unroll 32
    for (int u = 0; u < T * LANES; ++u) {
        float y[G];
        for (int g = 0; g < G; ++g) y[g] = segmentValue(net, p.segment[g][u], p.arg[g][u]);
        acc = feedOutputs<G, N>(layer, 0, h + u, y, acc);
    }
    return acc;
}

// One pass over the hidden units for G consecutive evaluations, and their outputs 0..N-1: one
// tile of units at a time, each evaluation's changes in turn, so the sums of the tile stay in
// registers from the first evaluation to the last. The output sums are chains of dependent
// multiply-adds; the next tile is prepared before this one's activations join them, so that its
// loads, updates and range tests run while the chains wait. Returns the evaluations whose updated
// sums are not all finite, as SumCheck::failed.
template <int G, int N>
unsigned hiddenAndFirstOutputs(const NeuralNet* net, const Step* steps) {
    const int nHidden = net->nHidden;
    const int vectorEnd = nHidden - nHidden % LANES;
    const OutputLayer layer{net->who, net->hiddenTrans, net->nOutput};
    // whole tiles first, then single vectors
    auto whole = [&](int h) { return h + TILE * LANES <= vectorEnd; };
    SumCheck<G> check;
    auto prepare = [&](int h, PreparedTile<G>& p) {
        if (whole(h))
            prepareTile<TILE, G>(net, steps, h, p, check);
        else
            prepareTile<1, G>(net, steps, h, p, check);
    };
    OutputSums<G, N> acc = {};
    PreparedTile<G> tiles[2];
    int h = 0;
    if (vectorEnd > 0) prepare(0, tiles[0]);
    for (int b = 0; h < vectorEnd; b ^= 1) {
        const int width = whole(h) ? TILE * LANES : LANES;
        if (h + width < vectorEnd) prepare(h + width, tiles[b ^ 1]);
        acc = width == TILE * LANES ? feedTile<TILE, G, N>(net, layer, tiles[b], h, acc)
                                    : feedTile<1, G, N>(net, layer, tiles[b], h, acc);
        h += width;
    }
    const int orderEnd = nHidden - nHidden % ORDER_LANES;
    for (; h < nHidden; ++h) {
        float sum = net->hidden[h], y[G];
        for (int g = 0; g < G; ++g) {
            if (steps[g].fromZero) sum = 0.0f;
            if (steps[g].count) {
                // (a test the builds whose order is their own leave out when compiling)
                sum = ORDER_LANES != LANES && h < orderEnd ? updateLaneUnit(net, steps[g], h, sum)
                                                           : updateTailUnit(net, steps[g], h, sum);
                check.tail[g] += sum - sum;
            }
            y[g] = lookup(net, sum);
        }
        net->hidden[h] = sum;
        acc = feedOutputs<G, N>(layer, 0, h, y, acc);
    }
    float bias[G];
    for (int g = 0; g < G; ++g) bias[g] = 1.0f;
    acc = feedOutputs<G, N>(layer, 0, nHidden, bias, acc);
    finishOutputs<G, N>(net, steps, 0, acc);
    return check.failed();
}

// Outputs o.. of a wide output layer, four at a time, over the activations in hiddenTrans.
void sumRemainingOutputs(const NeuralNet* net, const Step& step, int o) {
    const int nOutput = net->nOutput, units = net->nHidden + 1;
    auto sums = [&](auto acc) {
        constexpr int N = sizeof(acc.s[0]) / sizeof(float);
        for (int h = 0; h < units; ++h) {
            const float* row = net->who + h * nOutput + o;
            const float t = net->hiddenTrans[h];
            for (int n = 0; n < N; ++n) acc.s[0][n] = sMulAdd(row[n], t, acc.s[0][n]);
        }
        finishOutputs(net, &step, o, acc);
    };
    for (; o + 4 <= nOutput; o += 4) sums(OutputSums<1, 4>{});
    for (; o < nOutput; ++o) sums(OutputSums<1, 1>{});
}

// Adds the listed changes to the hidden sums, computes the activations and the outputs, of G
// consecutive evaluations. Returns the evaluations whose updated sums are not all finite (bit g
// for steps[g]); the sums of the evaluations after the first of them are then unusable.
template <int G>
unsigned hiddenAndOutputs(const NeuralNet* net, const Step* steps) {
    switch (net->nOutput) {
        case 0: return hiddenAndFirstOutputs<G, 0>(net, steps);
        case 1: return hiddenAndFirstOutputs<G, 1>(net, steps);
        case 2: return hiddenAndFirstOutputs<G, 2>(net, steps);
        case 3: return hiddenAndFirstOutputs<G, 3>(net, steps);
        default:
            // A wide output layer sums its other outputs over hiddenTrans, which holds one
            // evaluation's activations: one evaluation per pass.
            if constexpr (G == 1) {
                const unsigned failed = hiddenAndFirstOutputs<1, 4>(net, steps);
                sumRemainingOutputs(net, steps[0], 4);
                return failed;
            } else {
                unsigned failed = 0;
                for (int g = 0; g < G; ++g) failed |= hiddenAndOutputs<1>(net, steps + g) << g;
                return failed;
            }
    }
}

// The pass of `group` evaluations, a power of two up to G.
template <int G>
unsigned passFor(const NeuralNet* net, const Step* steps, int group) {
    if constexpr (G > 1) {
        if (group < G) return passFor<G / 2>(net, steps, group);
    }
    return hiddenAndOutputs<G>(net, steps);
}

// Whether the next evaluation rebuilds the sums from zero: every RESET_PERIOD-th call, and
// whenever the input-to-hidden weights are not the ones the sums were built from (another block,
// or the same block imported into since). Empty sums (nothing evaluated yet) belong to any
// weights: only the periodic reset applies to them.
bool rebuildDue(const NeuralNet* net) {
    const bool periodic = net->iter >= RESET_PERIOD - 1;  // iter: calls since the last reset
    const float* wih = net->wih;
    return periodic ||
           (net->sumsWih && (wih != net->sumsWih || blockStamp(wih) != net->sumsStamp));
}

// The reset check that opens every evaluation. Counts the call; returns whether the sums restart
// from zero.
bool startEvaluation(NeuralNet* net) {
    const bool reset = rebuildDue(net);
    net->iter = reset ? 0 : net->iter + 1;
    net->sumsWih = net->wih;
    net->sumsStamp = blockStamp(net->wih);
    return reset;
}

// Rebuilds the hidden sums from the whole vector in the input buffer (its bias slot 1), as a new
// network builds them, and evaluates it: the work of a periodic reset, whose count it leaves
// alone. The buffers are left as a reset leaves them.
void rebuildSums(NeuralNet* net) {
    _nn_clean(net);
    const Step step{net->changeValues, net->paramNotZero, diffAndList(net), false, net->output};
    hiddenAndOutputs<1>(net, &step);
}

// The pass of one evaluation of the vector in the input buffer, whose changes `step` lists; for
// every entry that evaluates that buffer. A finite input whose product with a weight leaves the
// float range (3e38 times 2) makes a kept sum infinite, and taking it away again leaves NaN, which
// would spoil the outputs until the next reset: sums that the changes leave NaN or infinite are
// rebuilt at once, unless they started from zero (`fromZero`), as a rebuild would.
void evaluateInput(NeuralNet* net, const Step& step, bool fromZero) {
    if (__builtin_expect(hiddenAndOutputs<1>(net, &step) != 0, 0) && !fromZero) rebuildSums(net);
}

// The input buffers exchange roles: the one just evaluated is what the sums now belong to.
void exchangeInputs(NeuralNet* net) {
    float* const evaluated = net->input;
    net->input = net->oldInp;
    net->oldInp = evaluated;
}

}  // namespace

// The scan of one evaluation on the record's own buffers.
void _nn_calcDiff(NeuralNet* net) {
    diffAndList(net);
    vLeave();
}

void _nn_eval(NeuralNet* net) {
    const bool reset = startEvaluation(net);
    if (reset) _nn_clean(net);
    net->input[net->nInput] = 1.0f;
    const Step step{net->changeValues, net->paramNotZero, diffAndList(net), false, net->output};
    evaluateInput(net, step, reset);
    if (!net->inPlace) exchangeInputs(net);  // an inPlace record's scan left it in both
    vLeave();
}

namespace {

// The compare-exchanges of Batcher's odd-even merge sort of N values, worked out when compiling.
template <int N>
struct SortingPairs {
    int count = 0;
    int low[N * N], high[N * N];
    constexpr SortingPairs() : low(), high() {
        for (int p = 1; p < N; p <<= 1)
            for (int k = p; k >= 1; k >>= 1)
                for (int j = k % p; j + k < N; j += 2 * k)
                    for (int i = 0; i < k && i + j + k < N; ++i)
                        if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) {
                            low[count] = i + j;
                            high[count++] = i + j + k;
                        }
    }
};

// Sorts a[0..N) ascending by that fixed sequence, each step a minimum and a maximum: no branch
// on the values.
template <int N>
NN_INLINE void sortingNetwork(int* a) {
    static constexpr SortingPairs<N> pairs;
#pragma GCC unroll 64
    for (int c = 0; c < pairs.count; ++c) {
        const int x = a[pairs.low[c]], y = a[pairs.high[c]];
        a[pairs.low[c]] = x < y ? x : y;
        a[pairs.high[c]] = x < y ? y : x;
    }
}

// named[0..count) into sorted[0..N), ascending, padded with `pad`, an index at least every
// input's: N entries read one at a time (the list holds at least MOST_NAMED), so that no call, no
// loop whose length depends on count and no wide load across the caller's separate stores of the
// entries delays the sort.
template <int N>
NN_INLINE void sortNamed(const int* named, int count, int pad, int* sorted) {
#pragma GCC unroll 16
    for (int j = 0; j < N; ++j) {
        const int keep = -(j < count);  // all ones for the entries named; by bits, not a branch
        sorted[j] = (named[j] & keep) | (pad & ~keep);
    }
    sortingNetwork<N>(sorted);
}

// The first j of named[0..count) that is not an input index or names a NaN or an infinity, or -1.
int firstBadNamed(const NeuralNet* net, int count) {
    for (int j = 0; j < count; ++j) {
        const int i = net->named[j];
        if ((unsigned)i >= (unsigned)net->nInput || !(net->input[i] - net->input[i] == 0.0f))
            return j;
    }
    return -1;
}

// What the scan lists when only the named inputs, at most MOST_NAMED entries, and the bias can
// differ: each input once, in ascending order, with its difference if that is not zero; and the
// differences the scan leaves in diff, +0 at every other input.
int listNamed(NeuralNet* net, int count) {
    const int n = net->nInput;
    // The entries in ascending order, repeats next to each other, padded past the last with
    // indices above every input's; then the bias, above them all.
    int sorted[MOST_NAMED + 1];
    if (count <= 4)
        sortNamed<4>(net->named, count, INT32_MAX, sorted);
    else if (count <= 8)
        sortNamed<8>(net->named, count, INT32_MAX, sorted);
    else
        sortNamed<MOST_NAMED>(net->named, count, INT32_MAX, sorted);
    sorted[count] = n;  // the bias: 1 after every evaluation of a buffer, 0 before the first
    float* diff = net->diff;
    int* list = net->paramNotZero;
    if (net->diffOnlyListed) {
        for (int j = 0; list[j] >= 0; ++j) diff[list[j]] = 0.0f;
    } else {
        memset(diff, 0, (size_t)(n + 1) * sizeof(float));
    }
    const float* cur = net->input;
    const float* prev = net->oldInp;
    int changes = 0;
    bool negativeZero = false;
    for (int j = 0, last = -1; j <= count; last = sorted[j++]) {
        const int i = sorted[j];
        const float d = cur[i] - prev[i];
        diff[i] = d;
        list[changes] = i;
        net->changeValues[changes] = d;
        // a repeat is listed once; -0.0 is not a change
        changes += (i != last) & ((d < 0.0f) | (d > 0.0f));
        negativeZero |= d == 0.0f && signbit(d);
    }
    list[changes] = -1;
    net->diffOnlyListed = !negativeZero;
    return changes;
}

}  // namespace

int _nn_evalChanges(NeuralNet* net, int count) {
    const int bad = firstBadNamed(net, count);
    if (bad >= 0) return bad;
    if (count > MOST_NAMED || rebuildDue(net)) {
        _nn_eval(net);  // a rebuild reads every input
        return NN_CHANGES_DONE;
    }
    startEvaluation(net);
    net->input[net->nInput] = 1.0f;
    const int changes = listNamed(net, count);
    const Step step{net->changeValues, net->paramNotZero, changes, false, net->output};
    evaluateInput(net, step, false);
    exchangeInputs(net);
    vLeave();
    return NN_CHANGES_DONE;
}

namespace {

// The list of an inPlace record's named evaluation, whose new values are in the input buffer
// and whose previous input differs from it only at the N sorted entries (padded with the bias)
// and the bias: each entry in ascending order, the bias last, its difference computed and then
// made zero by copying the new value into the previous input, so that a repeat finds no change.
// A fixed number of steps: the padding repeats the bias, which then holds no change either.
template <int N>
NN_INLINE int listWritten(NeuralNet* net, const int* sorted) {
    const float* cur = net->input;
    float* prev = net->oldInp;
    int* list = net->paramNotZero;
    float* values = net->changeValues;
    int changes = 0;
#pragma GCC unroll 17
    for (int j = 0; j <= N; ++j) {
        const int i = j < N ? sorted[j] : net->nInput;
        const float d = cur[i] - prev[i];
        prev[i] = cur[i];
        list[changes] = i;
        values[changes] = d;
        changes += (d < 0.0f) | (d > 0.0f);  // -0.0 is not a change
    }
    list[changes] = -1;
    return changes;
}

}  // namespace

void _nn_evalNamedValues(NeuralNet* net, int count) {
    const int n = net->nInput;
    float* cur = net->input;
    for (int j = 0; j < count; ++j) cur[net->named[j]] = net->namedValues[j];
    cur[n] = 1.0f;
    if (count > MOST_NAMED || rebuildDue(net)) {
        _nn_eval(net);  // a rebuild reads every input
        return;
    }
    startEvaluation(net);
    int sorted[MOST_NAMED];
    int changes;
    if (count <= 4) {
        sortNamed<4>(net->named, count, n, sorted);
        changes = listWritten<4>(net, sorted);
    } else if (count <= 8) {
        sortNamed<8>(net->named, count, n, sorted);
        changes = listWritten<8>(net, sorted);
    } else {
        sortNamed<MOST_NAMED>(net->named, count, n, sorted);
        changes = listWritten<MOST_NAMED>(net, sorted);
    }
    // diff is not kept on this path
    net->diffOnlyListed = 0;
    const Step step{net->changeValues, net->paramNotZero, changes, false, net->output};
    evaluateInput(net, step, false);  // a rebuild's scan leaves the vector in both buffers
    vLeave();
}

int64_t _nn_evalCopied(NeuralNet* net, const float* values, float* kept) {
    const int n = net->nInput;
    float* cur = net->input;
    float* prev = net->oldInp;
    const int marked = sweep<true, true>(net, values, prev, kept, n);
    if (__builtin_expect(marked < 0, 0)) {
        const int64_t bad = _nn_firstNonFinite(kept, n);
        uint32_t bits;
        memcpy(&bits, kept + bad, sizeof bits);
        memcpy(kept, prev, (size_t)n * sizeof(float));  // the record's vector, as kept was
        vLeave();
        return bad << 32 | bits;
    }
    if (rebuildDue(net)) {
        visitMarks(net, marked, [&](int i) { cur[i] = kept[i]; });
        _nn_eval(net);  // a rebuild reads every input
        return NN_COPIED_DONE;
    }
    startEvaluation(net);
    const int changes = takeMarked(net, marked, kept);
    net->diffOnlyListed = 0;  // diff is not kept on this path
    const Step step{net->changeValues, net->paramNotZero, changes, false, net->output};
    evaluateInput(net, step, false);
    vLeave();
    return NN_COPIED_DONE;
}

int64_t _nn_firstNonFinite(const float* values, int64_t count) {
    // 64 values at a time (one compare per step, no chain of dependent additions) until a step
    // finds one, then one value at a time from that step on.
    constexpr int STEP = 64;
    int64_t i = 0;
    while (i + STEP <= count && allFinite(values + i, STEP)) i += STEP;
    vLeave();
    for (; i < count; ++i)
        if (!(values[i] - values[i] == 0.0f)) return i;
    return -1;
}

namespace {

// Evaluations per pass in a series. Four where each output sum is a chain of fused multiply-adds:
// its latency, four cycles a unit, bounds a single evaluation's pass, and the chains of other
// evaluations run beside it; a pass is then bound by its work, which grows with every evaluation
// added (measured on AMD family 26, 1024x256x1: 326 ns per evaluation alone, 223 in pairs, 211
// in threes, 204 in fours). Where products and additions are separate, the chain waits only on
// additions, and a single evaluation is bound by its work once the hidden layer is wide: there
// grouping makes it slower (1024x256x1 in avx: 362-373 ns alone, 404-435 in fours; 256x64x1:
// 104 against 107-136), and on narrow layers, whose few units leave the chain's latency and each
// pass's fixed work to dominate, faster (64x16x1: 50 against 43; 256x32x1: 80-83 against 74-76).
constexpr int MOST_PER_PASS = 4;

int perPass(const NeuralNet* net) { return FUSED_SCALARS || net->nHidden <= 32 ? 4 : 1; }

// The vectors of a series put together again from their lists, for the rebuild of one
// evaluation's sums: the vector before the first one listed, then each vector's new values in
// turn (from zeros for a vector whose evaluation resets). The scratch's lists of a fill of
// vectors stay until all of them are evaluated.
struct Replay {
    const NNSeriesScratch* scratch;
    int n;
    const float* base;  // the vector before the first listed, until copied into `replayed`
    int at = -1;        // the vector `replayed` holds, counted from the first listed
    int64_t entry = 0;  // where the lists of vector at + 1 begin

    // Vector k, as the scan read it.
    const float* vector(int k) {
        float* v = scratch->replayed;
        if (base) memcpy(v, base, ((size_t)n + 1) * sizeof(float));
        base = nullptr;
        for (; at < k; ++at) {
            const int changes = scratch->list[entry];
            if (scratch->values[entry] != 0.0f) memset(v, 0, ((size_t)n + 1) * sizeof(float));
            for (int j = 1; j <= changes; ++j)
                v[scratch->list[entry + j]] = scratch->news[entry + j];
            entry += changes + 2;
        }
        return v;
    }
};

// Evaluates the `count` vectors listed in the series scratch, perPass per pass over the hidden
// units; at the end, as many as remain in passes of half as many, and half again. Their outputs go
// to `outputs` back to back. Where an evaluation leaves sums NaN or infinite, it is done again
// alone from its whole vector, as single calls do it (for one whose sums restarted from zero
// anyway, that gives the same sums again, which the evaluations after it overwrote), and the
// passes resume after it. Returns whether the last one was done again.
bool evaluateListed(NeuralNet* net, int count, float* outputs, Replay& replay) {
    const NNSeriesScratch* scratch = net->series;
    int64_t entry = 0;
    for (int done = 0; done < count;) {
        int group = perPass(net);
        while (group > count - done) group /= 2;
        Step steps[MOST_PER_PASS];
        int64_t next = entry;
        for (int g = 0; g < group; ++g) {
            const int changes = scratch->list[next];
            steps[g] = {scratch->values + next + 1, scratch->list + next + 1, changes,
                        scratch->values[next] != 0.0f,
                        outputs + (size_t)(done + g) * net->nOutput};
            next += changes + 2;
        }
        const unsigned failed = passFor<MOST_PER_PASS>(net, steps, group);
        if (__builtin_expect(failed == 0, 1)) {
            done += group;
            entry = next;
            continue;
        }
        const int g = __builtin_ctz(failed);
        const int changes =
            scanChanges<false>(replay.vector(done + g), scratch->zeros, 0.0f, net->nInput,
                               nullptr, net->paramNotZero, net->changeValues);
        const Step rebuilt{net->changeValues, net->paramNotZero, changes, true, steps[g].out};
        hiddenAndOutputs<1>(net, &rebuilt);
        entry = (steps[g].list - scratch->list) + steps[g].count + 1;
        done += g + 1;
        if (done == count) return true;
    }
    return false;
}

}  // namespace

int64_t _nn_evalSeries(NeuralNet* net, const float* inputs, int count, float* outputs,
                       float* badValue) {
    if (count <= 0) return NN_SERIES_DONE;
    const int n = net->nInput, nOutput = net->nOutput;
    const size_t vectorBytes = ((size_t)n + 1) * sizeof(float);
    const bool firstSeries = !net->series;
    NNSeriesScratch* scratch = seriesScratch(net);
    if (!scratch) return NN_SERIES_NO_MEMORY;
    // The reset decisions are taken while scanning; if an input turns out bad, they are undone,
    // and the scratch of the record's first series goes again, so that every byte of the record
    // is as it was.
    const int iter = net->iter;
    const float* sumsWih = net->sumsWih;
    const uint64_t sumsStamp = net->sumsStamp;
    float* rest = nullptr;  // the vectors past those the scratch lists at first, copied
    auto refuse = [&](int64_t result) {
        net->iter = iter;
        net->sumsWih = sumsWih;
        net->sumsStamp = sumsStamp;
        free(rest);
        if (firstSeries) {
            freeSeriesScratch(scratch);
            net->series = nullptr;
        }
        return result;
    };
    // The caller's array is read once, value by value, by the sweep: each vector is compared with
    // the copy of the vector before it, as read, and copied into the other buffer of the two. So
    // the values checked are the values evaluated, and the ones the record keeps.
    float* const* kept = scratch->scanned;
    memcpy(kept[0], net->oldInp, vectorBytes);
    const float* last = kept[0];  // the vector before the next, as read
    auto other = [&](const float* v) { return v == kept[0] ? kept[1] : kept[0]; };
    Replay replay{scratch, n, net->oldInp};
    bool lastFromZero = false;  // the last evaluation's sums restarted from zero
    int listedAtFirst = 0;
    for (int first = 0; first < count;) {
        if (first > 0) {
            memcpy(scratch->replayed, last, vectorBytes);
            replay = Replay{scratch, n, nullptr};
        }
        // List as many vectors as the scratch holds; the first time, from the caller's array.
        int scanned = 0;
        int64_t used = 0;
        for (; first + scanned < count && used + entriesPerVector(n) <= scratch->capacity;
             ++scanned) {
            const int k = first + scanned;
            const bool reset = startEvaluation(net);
            const float* prev = reset ? scratch->zeros : last;
            float* read = other(last);
            const float* vector = first == 0 ? inputs + (size_t)k * n
                                             : rest + (size_t)(k - listedAtFirst) * n;
            const int marked = sweep<false, false>(net, vector, prev, read, n);
            read[n] = 1.0f;
            int* list = scratch->list + used + 1;
            float* values = scratch->values + used + 1;
            float* news = scratch->news + used + 1;
            auto take = [&](int j, int i) {
                list[j] = i;
                values[j] = read[i] - prev[i];
                news[j] = read[i];
            };
            int changes = 0;
            float wrong = 0.0f;  // the sum of v - v over the marked values: NaN once one is bad
            visitMarks(net, marked, [&](int i) {
                wrong += read[i] - read[i];
                take(changes++, i);
            });
            if (__builtin_expect(wrong != 0.0f, 0)) {
                const int64_t bad = _nn_firstNonFinite(read, n);
                *badValue = read[bad];
                return refuse((int64_t)k * n + bad);
            }
            take(changes, n);  // the bias: 1 after every evaluation, 0 before the first and at resets
            changes += prev[n] != 1.0f;
            list[changes] = -1;
            scratch->list[used] = changes;
            scratch->values[used] = reset ? 1.0f : 0.0f;
            used += changes + 2;
            lastFromZero = reset;
            last = read;
        }
        if (first == 0 && scanned < count) {
            // The scratch is full: the vectors left are copied, and the copy checked, before any
            // evaluation.
            listedAtFirst = scanned;
            const size_t floats = (size_t)(count - scanned) * n;
            rest = static_cast<float*>(malloc((floats + 1) * sizeof(float)));  // never size 0
            if (!rest) return refuse(NN_SERIES_NO_MEMORY);
            memcpy(rest, inputs + (size_t)scanned * n, floats * sizeof(float));
            const int64_t bad = _nn_firstNonFinite(rest, (int64_t)floats);
            if (bad >= 0) {
                *badValue = rest[bad];
                return refuse((int64_t)scanned * n + bad);
            }
        }
        if (evaluateListed(net, scanned, outputs + (size_t)first * nOutput, replay))
            lastFromZero = true;
        first += scanned;
    }
    free(rest);
    // The record as the calls leave it. On an inPlace record, the last vector in both buffers.
    // Else the last evaluation's differences and list; the buffers exchanged once per call, the
    // last vector in the one now serving as previous input, the vector before it (or the zeros of
    // a reset or a rebuild on the last call) in the other. The last outputs in the output buffer.
    net->diffOnlyListed = 0;
    if (net->inPlace) {
        memcpy(net->input, last, vectorBytes);
        memcpy(net->oldInp, last, vectorBytes);
    } else {
        // the other buffer: the vector before the last as read, or a copy of oldInp
        float* beforeLast = lastFromZero ? scratch->zeros : other(last);
        scanChanges<true>(last, beforeLast, beforeLast[n], n, net->diff, net->paramNotZero,
                          net->changeValues);
        if (count & 1) exchangeInputs(net);
        memcpy(net->oldInp, last, (size_t)n * sizeof(float));
        net->oldInp[n] = 1.0f;
        if (lastFromZero) {
            memset(net->input, 0, vectorBytes);
        } else if (count > 1) {
            memcpy(net->input, beforeLast, (size_t)n * sizeof(float));
            net->input[n] = 1.0f;
        }
    }
    memcpy(net->output, outputs + (size_t)(count - 1) * nOutput, (size_t)nOutput * sizeof(float));
    vLeave();
    return NN_SERIES_DONE;
}
