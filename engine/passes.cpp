// Evaluation: the passes over the hidden and the output units, and the
// single evaluation of the vector in the input buffer.

#include "internal.h"

namespace {

// The units from the last whole vector on to this many lanes' last whole vector take their
// changes in vector order, as the build of that many lanes does in vectors: the 16-lane builds
// give the sums of the 8-lane ones. The units past them are summed as updateTailUnit does.
constexpr int ORDER_LANES = LANES == 16 ? 8 : LANES;

// ---- Evaluation -------------------------------------------------------------------------------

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

}  // namespace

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

namespace {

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
template <int G, int N, int W>
unsigned tiledPass(const NeuralNet* net, const Step* steps) {
    const int nHidden = net->nHidden;
    const int vectorEnd = nHidden - nHidden % LANES;
    const OutputLayer layer{net->who, net->hiddenTrans, net->nOutput};
    // whole tiles of W vectors first, then single vectors
    auto whole = [&](int h) { return h + W * LANES <= vectorEnd; };
    SumCheck<G> check;
    auto prepare = [&](int h, PreparedTile<G>& p) {
        if (whole(h))
            prepareTile<W, G>(net, steps, h, p, check);
        else
            prepareTile<1, G>(net, steps, h, p, check);
    };
    OutputSums<G, N> acc = {};
    PreparedTile<G> tiles[2];
    int h = 0;
    if (vectorEnd > 0) prepare(0, tiles[0]);
    for (int b = 0; h < vectorEnd; b ^= 1) {
        const int width = whole(h) ? W * LANES : LANES;
        if (h + width < vectorEnd) prepare(h + width, tiles[b ^ 1]);
        acc = width == W * LANES ? feedTile<W, G, N>(net, layer, tiles[b], h, acc)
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

// A single evaluation's pass over a small layer starts its output sums sooner with tiles of
// SMALL_TILE vectors: the chains wait for fewer sums before their first unit, and the next tile
// is prepared while they run. Measured on AMD family 26 (ns per named call, engine alone, k = 4),
// in the 8-lane builds: avx 64x16x1 35-39 -> 33, 256x32x1 51 -> 44, avxfma 256x32x1 63-66 ->
// 56; from 8 vectors of units on the larger tiles were faster (avx 256x64x1 70-72 against
// 72-75). The 4-lane builds were slower with it (sse 64x16x1 37 -> 39), the 16-lane ones no
// faster: they keep their tiles.
constexpr int SMALL_TILE = 2;
constexpr int SMALL_LAYER_VECTORS = LANES == 8 ? 5 : 0;  // fewer vectors than this are small

template <int G, int N>
unsigned hiddenAndFirstOutputs(const NeuralNet* net, const Step* steps) {
    if (G == 1 && net->nHidden < SMALL_LAYER_VECTORS * LANES)
        return tiledPass<G, N, SMALL_TILE>(net, steps);
    return tiledPass<G, N, TILE>(net, steps);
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

}  // namespace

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

// The passes that the named entries and the series call.
template unsigned hiddenAndOutputs<1>(const NeuralNet* net, const Step* steps);
template unsigned passFor<MOST_PER_PASS>(const NeuralNet* net, const Step* steps, int group);
