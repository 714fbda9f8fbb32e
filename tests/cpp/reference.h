// A straightforward model of the engine, written for clarity, one float operation at a time, so
// that the engine's results can be demanded bit for bit. `Rounding` says which products a build
// rounds once (fused) and how many units its vectors cover. It follows the order of operations
// that docs/bits.md writes down, as the engine and JavaEngine do: keep all of them in step.
#pragma once

#include <math.h>

#include <vector>

#include "bpnet_constants.h"

namespace ref {

struct Rounding {
    int lanes;           // 4 or 8
    bool fusedVectors;   // vector updates of the hidden sums
    bool fusedScalars;   // scalar tails, output sums, table positions/intercepts, lookup
};

inline float mulAdd(bool fused, float a, float b, float c) { return fused ? fmaf(a, b, c) : a * b + c; }

inline int pad(int lanes, int nHidden) { return nHidden % lanes ? lanes - nHidden % lanes : 0; }

struct Table {
    static constexpr int segments = NN_TABLE_POINTS - 1;
    static constexpr float half = NN_TABLE_HALF_RANGE, scale = NN_TABLE_SCALE;
    float x[NN_TABLE_POINTS], y[NN_TABLE_POINTS], k[NN_TABLE_POINTS], d[NN_TABLE_POINTS];
    bool fused;

    explicit Table(bool fusedScalars) : fused(fusedScalars) {
        const float width = 2 * half / segments;  // 0.02f
        for (int i = 0; i <= segments; ++i) {
            x[i] = fused ? fmaf((float)i, width, -half) : (float)i * width - half;
            y[i] = (float)(1.0 / (1.0 + exp(-(double)x[i])));
        }
        for (int j = 0; j < segments; ++j) {
            k[j] = (y[j + 1] - y[j]) * scale;
            d[j] = fused ? fmaf(-x[j], k[j], y[j]) : y[j] - x[j] * k[j];
        }
    }

    float lookup(float v) const {
        const float t = (v + half) * scale;
        if (isnan(t) || t < 1.0f) return 0.0f;
        if (t >= (float)segments) return 1.0f;
        const int ind = (int)t;
        return mulAdd(fused, v, k[ind], d[ind]);
    }
};

// Weights as the Java side gives them: wih[(nInput+1) x nHidden], who[(nHidden+1) x nOutput].
struct Net {
    Rounding r;
    Table table;
    int nInput, nHidden, nOutput;
    std::vector<float> wih, who;  // converted to float, unpadded
    std::vector<float> hidden, old;
    int iter = 0;
    bool evaluated = false, weightsChanged = false;
    bool rebuilt = false;  // the last evaluation rebuilt its sums from the whole vector

    Net(Rounding rounding, int in, int hid, int out)
        : r(rounding), table(rounding.fusedScalars), nInput(in), nHidden(hid), nOutput(out),
          hidden(hid, 0.0f), old(in + 1, 0.0f) {}

    void setWeights(const std::vector<double>& wihD, const std::vector<double>& whoD) {
        wih.assign(wihD.begin(), wihD.begin() + (size_t)(nInput + 1) * nHidden);
        who.assign(whoD.begin(), whoD.begin() + (size_t)(nHidden + 1) * nOutput);
        weightsChanged = evaluated;
    }

    // One evaluation of `input` (nInput values); returns the outputs.
    std::vector<float> eval(const std::vector<float>& input) {
        const int c = iter++;  // evaluations since the last rebuild
        const bool reset = c + 1 >= NN_RESET_PERIOD || weightsChanged;
        if (reset) {
            old.assign(nInput + 1, 0.0f);
            hidden.assign(nHidden, 0.0f);
            iter = 0;
        }
        evaluated = true;
        weightsChanged = false;
        std::vector<float> in(input);
        in.resize(nInput + 1);
        in[nInput] = 1.0f;
        // Sums that the changes leave NaN or infinite are rebuilt from the whole vector.
        rebuilt = false;
        if (addChanges(in) && !reset) {
            for (float sum : hidden) rebuilt |= !isfinite(sum);
            if (rebuilt) {
                old.assign(nInput + 1, 0.0f);
                hidden.assign(nHidden, 0.0f);
                addChanges(in);
            }
        }
        std::vector<float> hiddenTrans(nHidden + 1);
        for (int h = 0; h < nHidden; ++h) hiddenTrans[h] = table.lookup(hidden[h]);
        hiddenTrans[nHidden] = 1.0f;
        old = in;
        std::vector<float> out(nOutput);
        for (int o = 0; o < nOutput; ++o) {
            float acc = 0.0f;
            for (int h = 0; h <= nHidden; ++h)
                acc = mulAdd(r.fusedScalars, who[(size_t)h * nOutput + o], hiddenTrans[h], acc);
            out[o] = table.lookup(acc);
        }
        return out;
    }

    // Adds the changes from `old` to `in` (bias slot included) to the hidden sums, in the engine's
    // order and rounding; returns whether any input changed.
    bool addChanges(const std::vector<float>& in) {
        std::vector<float> diff(nInput + 1);
        std::vector<int> list;
        for (int i = 0; i <= nInput; ++i) {
            diff[i] = in[i] - old[i];
            if (diff[i] < 0.0f || diff[i] > 0.0f) list.push_back(i);
        }
        const int vectorEnd = nHidden - nHidden % r.lanes;
        auto w = [&](int i, int h) { return wih[(size_t)i * nHidden + h]; };
        const size_t groups = list.size() / 4 * 4;
        for (size_t j = 0; j < groups; j += 4) {
            const int i1 = list[j], i2 = list[j + 1], i3 = list[j + 2], i4 = list[j + 3];
            for (int h = 0; h < nHidden; ++h) {
                if (h < vectorEnd) {
                    float acc = hidden[h];
                    acc = mulAdd(r.fusedVectors, w(i1, h), diff[i1], acc);
                    acc = mulAdd(r.fusedVectors, w(i2, h), diff[i2], acc);
                    acc = mulAdd(r.fusedVectors, w(i3, h), diff[i3], acc);
                    acc = mulAdd(r.fusedVectors, w(i4, h), diff[i4], acc);
                    hidden[h] = acc;
                } else {
                    float sum = w(i1, h) * diff[i1];
                    sum = mulAdd(r.fusedScalars, w(i2, h), diff[i2], sum);
                    sum = mulAdd(r.fusedScalars, w(i3, h), diff[i3], sum);
                    sum = mulAdd(r.fusedScalars, w(i4, h), diff[i4], sum);
                    hidden[h] = hidden[h] + sum;
                }
            }
        }
        for (size_t j = groups; j < list.size(); ++j) {
            const int i = list[j];
            for (int h = 0; h < nHidden; ++h)
                hidden[h] = mulAdd(h < vectorEnd ? r.fusedVectors : r.fusedScalars, w(i, h),
                                   diff[i], hidden[h]);
        }
        return !list.empty();
    }

    // The hidden sums from scratch in double: what the kept sums approximate.
    std::vector<double> exactHidden() const {
        std::vector<double> sums(nHidden, 0.0);
        for (int i = 0; i <= nInput; ++i)
            for (int h = 0; h < nHidden; ++h) sums[h] += (double)old[i] * wih[(size_t)i * nHidden + h];
        return sums;
    }
};

}  // namespace ref
