// Named evaluations: only the named inputs changed, sorted by a fixed network
// of compare-exchanges and listed without a scan of the whole vector.

#include "internal.h"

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

int _nn_evalNamed(NeuralNet* net, int count) {
    const int bad = firstBadNamed(net, count);
    if (bad >= 0) return bad;
    if (count > MOST_NAMED || rebuildDue(net)) {
        _nn_eval(net);  // a rebuild reads every input
        return NN_NAMED_DONE;
    }
    startEvaluation(net);
    net->input[net->nInput] = 1.0f;
    const int changes = listNamed(net, count);
    const Step step{net->changeValues, net->paramNotZero, changes, false, net->output};
    evaluateInput(net, step, false);
    exchangeInputs(net);
    vLeave();
    return NN_NAMED_DONE;
}

namespace {

// The list of an inPlace record's named evaluation, whose new values are in the input buffer
// and whose previous input differs from it only at the N sorted entries (padded with the bias)
// and the bias: each entry in ascending order, the bias last, its difference computed and then
// made zero by copying the new value into the previous input, so that a repeat finds no change.
// A fixed number of steps: the padding repeats the bias, which then holds no change either.
// Each entry is first stored at its own place, so that the pass's loads of the list wait on no
// count of changes; usually the `count` named entries are distinct and all changed, and nothing
// else did, and the list is then complete. Otherwise the entries that changed close up.
template <int N>
NN_INLINE int listWritten(NeuralNet* net, const int* sorted, int count) {
    const float* cur = net->input;
    float* prev = net->oldInp;
    int* list = net->paramNotZero;
    float* values = net->changeValues;
    unsigned changed = 0;
#pragma GCC unroll 17
    for (int j = 0; j <= N; ++j) {
        const int i = j < N ? sorted[j] : net->nInput;
        const float d = cur[i] - prev[i];
        prev[i] = cur[i];
        list[j] = i;
        values[j] = d;
        changed |= (unsigned)((d < 0.0f) | (d > 0.0f)) << j;  // -0.0 is not a change
    }
    int changes = count;
    if (__builtin_expect(changed != (1u << count) - 1, 0)) {
        changes = 0;
        for (int j = 0; j <= N; ++j) {
            list[changes] = list[j];
            values[changes] = values[j];
            changes += changed >> j & 1;
        }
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
        changes = listWritten<4>(net, sorted, count);
    } else if (count <= 8) {
        sortNamed<8>(net->named, count, n, sorted);
        changes = listWritten<8>(net, sorted, count);
    } else {
        sortNamed<MOST_NAMED>(net->named, count, n, sorted);
        changes = listWritten<MOST_NAMED>(net, sorted, count);
    }
    // diff is not kept on this path
    net->diffOnlyListed = 0;
    const Step step{net->changeValues, net->paramNotZero, changes, false, net->output};
    evaluateInput(net, step, false);  // a rebuild's scan leaves the vector in both buffers
    vLeave();
}
