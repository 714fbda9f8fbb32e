// Weight blocks: allocation with their header, version stamps, the imports
// that convert doubles and give a block a new stamp.

#include "internal.h"

namespace {

std::atomic<uint64_t> lastStamp{0};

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
