// Series: many vectors scanned and checked first, then evaluated several per
// pass over the hidden units.

#include "internal.h"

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

// The most entries one vector takes: its header, nInput + 1 changes (the bias too), the -1.
int64_t entriesPerVector(int _nInput) { return (int64_t)_nInput + 3; }

}  // namespace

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

namespace {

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

}  // namespace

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
