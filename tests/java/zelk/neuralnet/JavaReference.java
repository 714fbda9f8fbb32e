package zelk.neuralnet;

import java.util.Arrays;

/**
 * The engine's evaluation written plainly in Java, one float operation at a time: Java float
 * arithmetic rounds every operation, and Math.fma rounds once, so the bits are those a build with
 * the same rounding must produce. It follows the order of operations that docs/bits.md writes
 * down, as the engine and JavaEngine do: keep all of them in step.
 */
final class JavaReference {
    /** The lanes whose vector order the hidden sums follow: 8 in the 16-lane builds. */
    final int lanes;
    final boolean fusedVectors;
    final boolean fusedScalars;
    final int nInput, nHidden, nOutput;
    static final int SEGMENTS = EngineConstants.TABLE_POINTS - 1;
    static final float HALF = EngineConstants.TABLE_HALF_RANGE, SCALE = EngineConstants.TABLE_SCALE;
    final float[] x = new float[SEGMENTS + 1], y = new float[SEGMENTS + 1];
    final float[] k = new float[SEGMENTS + 1], d = new float[SEGMENTS + 1];
    float[] wih, who;
    final float[] hidden, old;
    int iter;
    boolean evaluated, weightsChanged;

    /** The rounding of this build on Linux. */
    JavaReference(Variant variant, int nInput, int nHidden, int nOutput) {
        this.lanes = Math.min(variant.lanes(), 8);
        this.fusedVectors = variant.fused();
        this.fusedScalars = fusedVectors;
        this.nInput = nInput;
        this.nHidden = nHidden;
        this.nOutput = nOutput;
        hidden = new float[nHidden];
        old = new float[nInput + 1];
        float width = 2 * HALF / SEGMENTS; // 0.02f
        for (int i = 0; i <= SEGMENTS; i++) {
            x[i] = fusedScalars ? Math.fma((float) i, width, -HALF) : (float) i * width - HALF;
            y[i] = (float) (1.0 / (1.0 + Math.exp(-(double) x[i])));
        }
        for (int j = 0; j < SEGMENTS; j++) {
            k[j] = (y[j + 1] - y[j]) * SCALE;
            d[j] = fusedScalars ? Math.fma(-x[j], k[j], y[j]) : y[j] - x[j] * k[j];
        }
    }

    static float mulAdd(boolean fused, float a, float b, float c) {
        return fused ? Math.fma(a, b, c) : a * b + c;
    }

    float sigmoid(float v) {
        float t = (v + HALF) * SCALE;
        if (!(t >= 1f)) {
            return 0f;
        }
        if (t >= SEGMENTS) {
            return 1f;
        }
        int ind = (int) t;
        return mulAdd(fusedScalars, v, k[ind], d[ind]);
    }

    void setWeights(double[] wihD, double[] whoD) {
        wih = new float[(nInput + 1) * nHidden];
        who = new float[(nHidden + 1) * nOutput];
        for (int i = 0; i < wih.length; i++) {
            wih[i] = (float) wihD[i];
        }
        for (int i = 0; i < who.length; i++) {
            who[i] = (float) whoD[i];
        }
        weightsChanged = evaluated;
    }

    float[] eval(float[] input) {
        int c = iter++; // evaluations since the last rebuild
        if (c + 1 >= EngineConstants.RESET_PERIOD || weightsChanged) {
            Arrays.fill(old, 0f);
            Arrays.fill(hidden, 0f);
            iter = 0;
        }
        evaluated = true;
        weightsChanged = false;
        float[] in = Arrays.copyOf(input, nInput + 1);
        in[nInput] = 1f;
        float[] diff = new float[nInput + 1];
        int[] list = new int[nInput + 1];
        int count = 0;
        for (int i = 0; i <= nInput; i++) {
            diff[i] = in[i] - old[i];
            if (diff[i] < 0f || diff[i] > 0f) {
                list[count++] = i;
            }
        }
        int vectorEnd = nHidden - nHidden % lanes;
        int groups = count / 4 * 4;
        for (int j = 0; j < groups; j += 4) {
            int i1 = list[j], i2 = list[j + 1], i3 = list[j + 2], i4 = list[j + 3];
            for (int h = 0; h < nHidden; h++) {
                float w1 = wih[i1 * nHidden + h], w2 = wih[i2 * nHidden + h];
                float w3 = wih[i3 * nHidden + h], w4 = wih[i4 * nHidden + h];
                if (h < vectorEnd) {
                    float acc = mulAdd(fusedVectors, w1, diff[i1], hidden[h]);
                    acc = mulAdd(fusedVectors, w2, diff[i2], acc);
                    acc = mulAdd(fusedVectors, w3, diff[i3], acc);
                    hidden[h] = mulAdd(fusedVectors, w4, diff[i4], acc);
                } else {
                    float sum = w1 * diff[i1];
                    sum = mulAdd(fusedScalars, w2, diff[i2], sum);
                    sum = mulAdd(fusedScalars, w3, diff[i3], sum);
                    sum = mulAdd(fusedScalars, w4, diff[i4], sum);
                    hidden[h] = hidden[h] + sum;
                }
            }
        }
        for (int j = groups; j < count; j++) {
            int i = list[j];
            for (int h = 0; h < nHidden; h++) {
                boolean fused = h < vectorEnd ? fusedVectors : fusedScalars;
                hidden[h] = mulAdd(fused, wih[i * nHidden + h], diff[i], hidden[h]);
            }
        }
        float[] trans = new float[nHidden + 1];
        for (int h = 0; h < nHidden; h++) {
            trans[h] = sigmoid(hidden[h]);
        }
        trans[nHidden] = 1f;
        System.arraycopy(in, 0, old, 0, nInput + 1);
        float[] out = new float[nOutput];
        for (int o = 0; o < nOutput; o++) {
            float acc = 0f;
            for (int h = 0; h <= nHidden; h++) {
                acc = mulAdd(fusedScalars, who[h * nOutput + o], trans[h], acc);
            }
            out[o] = sigmoid(acc);
        }
        return out;
    }
}
