// The sigmoid table: its points and segments, made once per record.

#include "internal.h"

namespace {

constexpr float TABLE_WIDTH = TABLE_RANGE / TABLE_SEGMENTS;
constexpr float TABLE_SCALE = NN_TABLE_SCALE;  // segments per unit of input
static_assert(TABLE_SCALE * TABLE_RANGE == TABLE_SEGMENTS, "the scale is segments per unit");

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
