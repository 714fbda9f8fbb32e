// The bpnet engine: one-hidden-layer networks evaluated incrementally in float32.
//
// One source for every variant; the build's lane count and multiply form come in by compile
// definitions, and vectors.h turns them into the vocabulary used here. Nothing here knows JNI.
// The order of the float operations fixes the bits of every result, and JavaEngine and the tests'
// reference models repeat it operation for operation: docs/bits.md writes it down, step by step.
//
// What the engine's sources share: the includes, the constants, the helpers that
// several of them inline on the path of every evaluation, and the declarations of
// what one part defines for the others.
#pragma once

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

#ifndef _WIN32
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
#endif

void* alignedAlloc(size_t bytes);

void alignedFree(void* p);

// ---- Table sigmoid ----------------------------------------------------------------------------

constexpr int TABLE_SEGMENTS = NN_TABLE_POINTS - 1;
constexpr float TABLE_RANGE = 2 * NN_TABLE_HALF_RANGE;  // the table spans [-15, 15]

double tableExp(double x);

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

NN_INLINE float segmentValue(const NeuralNet* net, int segment, float arg) {
    if (PAIRED_LOOKUPS) return sMulAddPair(arg, net->segmentPairs + 2 * segment);
    return sMulAdd(arg, net->k[segment], net->d[segment]);
}

// Named entries past this many are not sorted: the whole vector is scanned instead, which then
// costs about as much.
constexpr int MOST_NAMED = NN_MOST_NAMED;

// A sweep's marks: a word of them per 64 inputs, whole vectors of each build.
constexpr int MARK_BITS = 64;
static_assert(MARK_BITS % LANES == 0, "a word of marks covers whole vectors");

NN_INLINE int markWords(int _nInput) { return (_nInput + MARK_BITS - 1) / MARK_BITS; }

void freeSeriesScratch(NNSeriesScratch* scratch);

// ---- Weight blocks ----------------------------------------------------------------------------
// A weight block is preceded by a header, a whole number of vectors so that the first weight
// stays aligned. The header says what the block was allocated for, and holds its version stamp:
// every import into a block gives it a new stamp from one process-wide counter, so (block,
// stamp) names one set of weights for the life of the process, and a network can tell whether
// its hidden sums were built from the current weights.
// The block's handle is the address of its first weight.

struct BlockHeader {
    uint64_t stamp;
    NNBlockShape shape;
};
constexpr size_t BLOCK_HEADER = (sizeof(BlockHeader) + VECTOR_BYTES - 1) / VECTOR_BYTES * VECTOR_BYTES;

NN_INLINE BlockHeader& header(const float* block) {
    return *reinterpret_cast<BlockHeader*>(
        reinterpret_cast<char*>(const_cast<float*>(block)) - BLOCK_HEADER);
}

NN_INLINE uint64_t& blockStamp(const float* block) { return header(block).stamp; }

// The sums are rebuilt from nothing on every 502nd call, discarding the rounding that the
// incremental updates have piled up.
constexpr int RESET_PERIOD = NN_RESET_PERIOD;

// Lists the non-zero differences cur - prev in ascending order, closed by -1, with their values
// in list order, and returns their count; slot n is the bias, 1 in cur and prevBias in prev. With
// FULL, also writes every difference into diff[0..n]. cur needs no alignment.
template <bool FULL>
static int scanChanges(const float* cur, const float* prev, float prevBias, int n, float* diff,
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
static int sweep(NeuralNet* net, const float* cur, const float* prev, float* copy, int n) {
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

int diffAndList(NeuralNet* net);

// One evaluation's share of a pass over the hidden units.
struct Step {
    const float* values;  // the differences of its changed inputs, in list order
    const int* list;      // its changed inputs, in ascending order
    int count;            // how many inputs changed
    bool fromZero;        // a periodic reset: the sums restart from zero before its changes
    float* out;           // where its nOutput outputs go
};

template <int G>
unsigned hiddenAndOutputs(const NeuralNet* net, const Step* steps);

template <int G>
unsigned passFor(const NeuralNet* net, const Step* steps, int group);

// Whether the next evaluation rebuilds the sums from zero: every RESET_PERIOD-th call, and
// whenever the input-to-hidden weights are not the ones the sums were built from (another block,
// or the same block imported into since). Empty sums (nothing evaluated yet) belong to any
// weights: only the periodic reset applies to them.
NN_INLINE bool rebuildDue(const NeuralNet* net) {
    const bool periodic = net->iter >= RESET_PERIOD - 1;  // iter: calls since the last reset
    const float* wih = net->wih;
    return periodic ||
           (net->sumsWih && (wih != net->sumsWih || blockStamp(wih) != net->sumsStamp));
}

// The reset check that opens every evaluation. Counts the call; returns whether the sums restart
// from zero.
NN_INLINE bool startEvaluation(NeuralNet* net) {
    const bool reset = rebuildDue(net);
    net->iter = reset ? 0 : net->iter + 1;
    net->sumsWih = net->wih;
    net->sumsStamp = blockStamp(net->wih);
    return reset;
}

// Rebuilds the hidden sums from the whole vector in the input buffer (its bias slot 1), as a new
// network builds them, and evaluates it: the work of a periodic reset, whose count it leaves
// alone. The buffers are left as a reset leaves them.
NN_INLINE void rebuildSums(NeuralNet* net) {
    _nn_clean(net);
    const Step step{net->changeValues, net->paramNotZero, diffAndList(net), false, net->output};
    hiddenAndOutputs<1>(net, &step);
}

// The pass of one evaluation of the vector in the input buffer, whose changes `step` lists; for
// every entry that evaluates that buffer. A finite input whose product with a weight leaves the
// float range (3e38 times 2) makes a kept sum infinite, and taking it away again leaves NaN, which
// would spoil the outputs until the next reset: sums that the changes leave NaN or infinite are
// rebuilt at once, unless they started from zero (`fromZero`), as a rebuild would.
NN_INLINE void evaluateInput(NeuralNet* net, const Step& step, bool fromZero) {
    if (__builtin_expect(hiddenAndOutputs<1>(net, &step) != 0, 0) && !fromZero) rebuildSums(net);
}

// The input buffers exchange roles: the one just evaluated is what the sums now belong to.
NN_INLINE void exchangeInputs(NeuralNet* net) {
    float* const evaluated = net->input;
    net->input = net->oldInp;
    net->oldInp = evaluated;
}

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
