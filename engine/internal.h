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
// FULL, also writes every difference into diff[0..n]. With KEEP (a series' scan of the caller's
// array), every value of cur is read once: prev is the scan's own copy of the previous vector
// (aligned), which takes cur's values as they are read, bias slot 1 included, and `news` receives
// the listed inputs' new values in list order. With CHECK (and KEEP), returns -1 - i instead if
// cur[i] is NaN or infinite, that value, as read, then in prev[i] (the lists are incomplete). The
// vectors of cur need no alignment: a series' vectors lie back to back.
template <bool FULL, bool CHECK, bool KEEP>
static int scanChanges(const float* cur, float* prev, float prevBias, int n, float* diff, int* list,
                       float* values, float* news) {
    static_assert(!CHECK || KEEP, "only a scan that keeps what it read can check it");
    constexpr int STEP_VECTORS = 32 / LANES;
    constexpr int STEP = STEP_VECTORS * LANES;
    // With KEEP, the values read, where the listing reads them back.
    alignas(VECTOR_BYTES) float read[STEP];
    int count = 0;
    auto listOne = [&](int at, float difference, float value) {
        list[count] = at;
        values[count] = difference;
        if (KEEP) news[count] = value;
        ++count;
    };
    // The changed lanes of the vector from `first` on, which lies at `offset` in read[].
    auto listChanges = [&](int first, vfloat changed, int offset) {
        for (unsigned bits = vMaskBits(changed); bits; bits &= bits - 1) {
            const int lane = __builtin_ctz(bits), at = first + lane;
            if (KEEP) {
                // From the copy of what was read; prev still holds the previous vector.
                listOne(at, read[offset + lane] - prev[at], read[offset + lane]);
            } else {
                // Computed again, one by one: reading them back from the vector just stored
                // would wait on the store.
                listOne(at, cur[at] - prev[at], 0.0f);
            }
        }
    };
    // Whole vectors, 32 inputs at a time: few inputs change per call, so one test usually
    // clears them all. A vector whose differences are all zeros had finite inputs in prev equal
    // to those in cur, so only the other vectors need a finiteness check. With KEEP, a copy too,
    // and so do vectors where only the sign of a zero changed, which no difference shows.
    int i = 0;
    for (; i + STEP <= n; i += STEP) {
        vfloat c[STEP_VECTORS], d[STEP_VECTORS], signs[STEP_VECTORS];
        vfloat any = vZero(), flips = vZero();
        for (int v = 0; v < STEP_VECTORS; ++v) {
            const int at = i + v * LANES;
            c[v] = vLoadU(cur + at);
            const vfloat p = vLoadU(prev + at);
            d[v] = vSub(c[v], p);  // diff[at..at+A) = cur - prev
            if (FULL) vStore(diff + at, d[v]);
            // The bits of the differences, or-ed: a lane that reads as zero (of either sign)
            // had zeros in all of them.
            any = vOr(any, d[v]);
            if (KEEP) {
                signs[v] = vXor(c[v], p);  // sign bit set where cur and prev differ in sign
                flips = vOr(flips, signs[v]);
            }
        }
        if (vMaskBits(vNonZeroOrNaN(any)) | (KEEP ? vMaskBits(flips) : 0u)) {
            // Unrolled, so that c and d stay in registers instead of passing through the stack.
#pragma GCC unroll 8
            for (int v = 0; v < STEP_VECTORS; ++v) {
                const int at = i + v * LANES;
                if (!KEEP) {
                    listChanges(at, vNonZero(d[v]), 0);
                } else if (vMaskBits(vOr(vNonZeroOrNaN(d[v]), signs[v]))) {
                    vStore(read, c[v]);
                    if (CHECK && vMaskBits(vNonZeroOrNaN(vSub(c[v], c[v])))) {  // +0 if finite
                        vStore(prev + at, c[v]);
                        return -1 - (at + (int)_nn_firstNonFinite(read, LANES));
                    }
                    listChanges(at, vNonZero(d[v]), 0);
                    vStore(prev + at, c[v]);
                }
            }
        }
    }
    // The rest, fewer than a step; with KEEP read once into read[], and scanned there.
    const int restStart = i, rest = n - i;
    if (rest >= STEP) __builtin_unreachable();  // for the compiler's bounds checks on read[]
    if (KEEP) {
        memcpy(read, cur + restStart, (size_t)rest * sizeof(float));
        const int64_t bad = CHECK ? _nn_firstNonFinite(read, rest) : -1;
        if (bad >= 0) {
            memcpy(prev + restStart, read, (size_t)rest * sizeof(float));
            return -1 - (restStart + (int)bad);
        }
    }
    auto current = [&](int at) { return KEEP ? read + (at - restStart) : cur + at; };
    for (; i + LANES <= n; i += LANES) {
        const vfloat d = vSub(vLoadU(current(i)), vLoadU(prev + i));
        if (FULL) vStore(diff + i, d);
        listChanges(i, vNonZero(d), i - restStart);
    }
    auto scalar = [&](int at, float value, float difference) {
        if (FULL) diff[at] = difference;
        if (difference < 0.0f || difference > 0.0f)  // -0.0 and NaN are not changes
            listOne(at, difference, value);
    };
    for (; i < n; ++i) {
        const float value = *current(i);
        scalar(i, value, value - prev[i]);
    }
    scalar(n, 1.0f, 1.0f - prevBias);
    if (KEEP) {
        memcpy(prev + restStart, read, (size_t)rest * sizeof(float));
        prev[n] = 1.0f;
    }
    list[count] = -1;
    return count;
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
// additions and a single evaluation is already bound by its work: grouping makes it slower.
constexpr int PER_PASS = FUSED_SCALARS ? 4 : 1;
