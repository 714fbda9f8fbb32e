package zelk.bench;

import java.util.Arrays;

/**
 * The engine's incremental algorithm written in plain Java, as a Java user could write it: the
 * kept hidden sums updated from the changed inputs only, four at a time, a rebuild from scratch
 * every 502nd call, the same table sigmoid, and the same two input arrays exchanging roles.
 */
final class JavaIncremental implements JavaNetwork {
    private final int nInput;
    private final int nHidden;
    private final int nOutput;
    private final float[] wih;
    private final float[] who;
    private final float[] hidden;
    private final float[] hiddenTrans;
    private final float[] diff;
    private final int[] changed;
    private final float[] output;
    private final Workload.Sigmoid sigmoid = new Workload.Sigmoid();
    private float[] input;
    private float[] oldInput;
    private int iter;

    JavaIncremental(Workload.Shape s, Workload.Weights w) {
        nInput = s.nInput();
        nHidden = s.nHidden();
        nOutput = s.nOutput();
        wih = Workload.Weights.toFloat(w.wih);
        who = Workload.Weights.toFloat(w.who);
        hidden = new float[nHidden];
        hiddenTrans = new float[nHidden + 1];
        diff = new float[nInput + 1];
        changed = new int[nInput + 1];
        output = new float[nOutput];
        input = new float[nInput + 1];
        oldInput = new float[nInput + 1];
    }

    /** The array the caller writes the next vector into (it alternates between two). */
    @Override
    public float[] input() {
        return input;
    }

    @Override
    public float[] output() {
        return output;
    }

    @Override
    public void eval() {
        int calls = iter;
        iter = calls + 1;
        if (calls > 500) {
            Arrays.fill(oldInput, 0.0f);
            Arrays.fill(hidden, 0.0f);
            iter = 0;
        }
        float[] in = input;
        float[] old = oldInput;
        in[nInput] = 1.0f;
        int count = 0;
        for (int i = 0; i <= nInput; i++) {
            float v = in[i] - old[i];
            diff[i] = v;
            if (v < 0.0f || v > 0.0f) {
                changed[count++] = i;
            }
        }
        int groupEnd = count & ~3;
        int j = 0;
        for (; j < groupEnd; j += 4) {
            int r1 = changed[j] * nHidden;
            int r2 = changed[j + 1] * nHidden;
            int r3 = changed[j + 2] * nHidden;
            int r4 = changed[j + 3] * nHidden;
            float x1 = diff[changed[j]];
            float x2 = diff[changed[j + 1]];
            float x3 = diff[changed[j + 2]];
            float x4 = diff[changed[j + 3]];
            for (int h = 0; h < nHidden; h++) {
                hidden[h] = (((hidden[h] + wih[r1 + h] * x1) + wih[r2 + h] * x2) + wih[r3 + h] * x3)
                        + wih[r4 + h] * x4;
            }
        }
        for (; j < count; j++) {
            int r = changed[j] * nHidden;
            float x = diff[changed[j]];
            for (int h = 0; h < nHidden; h++) {
                hidden[h] = hidden[h] + wih[r + h] * x;
            }
        }
        for (int h = 0; h < nHidden; h++) {
            hiddenTrans[h] = sigmoid.eval(hidden[h]);
        }
        hiddenTrans[nHidden] = 1.0f;
        input = old;
        oldInput = in;
        for (int o = 0; o < nOutput; o++) {
            float sum = 0.0f;
            for (int h = 0; h <= nHidden; h++) {
                sum += who[h * nOutput + o] * hiddenTrans[h];
            }
            output[o] = sigmoid.eval(sum);
        }
    }
}
