// The record: creation, freeing, and clearing its sums.

#include "internal.h"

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
    // One more than the changes can be (every input and the bias), and at least the MOST_NAMED
    // sorted entries and the bias, which the named list of an inPlace record stores each at its
    // own place.
    const int listSize = _nInput + 2 > MOST_NAMED + 1 ? _nInput + 2 : MOST_NAMED + 1;
    net->paramNotZero = static_cast<int*>(alignedAlloc((size_t)listSize * sizeof(int)));
    net->changeValues = static_cast<float*>(alignedAlloc((size_t)listSize * sizeof(float)));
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
