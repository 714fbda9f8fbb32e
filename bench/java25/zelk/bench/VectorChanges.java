package zelk.bench;

import java.util.Arrays;
import jdk.incubator.vector.FloatVector;
import jdk.incubator.vector.VectorSpecies;

/**
 * The leanest Java 25 code for a caller who knows each call's changes, as a game-tree search
 * knows its move's: the changed inputs and their values come as two arrays in the call that
 * evaluates, and one loop applies them, four rows per pass over the kept hidden sums at the
 * preferred width, with no call per change and no list kept between calls. Every 502nd call it
 * rebuilds the sums from the whole vector. The table sigmoid and the output sums as in the other
 * Java peers.
 *
 * <p>Compiled and run only with a JDK 25 or newer: {@code --add-modules jdk.incubator.vector}.
 */
final class VectorChanges implements ChangesNetwork {
    private static final VectorSpecies<Float> F = FloatVector.SPECIES_PREFERRED;
    private static final int LANES = F.length();

    private final int nInput;
    private final int nHidden;
    /** Row stride of wih and length of the hidden sums: nHidden rounded up to whole vectors. */
    private final int stride;
    private final float[] wih;
    private final float[] who;
    private final float[] hidden;
    private final float[] trans;
    private final float[] output;
    private final Workload.Sigmoid sigmoid = new Workload.Sigmoid();
    /** The current inputs and the bias, 1. */
    private final float[] x;
    private int iter;

    VectorChanges(Workload.Shape s, Workload.Weights w) {
        nInput = s.nInput();
        nHidden = s.nHidden();
        stride = (nHidden + LANES - 1) / LANES * LANES;
        wih = new float[(nInput + 1) * stride];
        for (int i = 0; i <= nInput; i++) {
            for (int h = 0; h < nHidden; h++) {
                wih[i * stride + h] = (float) w.wih[i * nHidden + h];
            }
        }
        who = Workload.Weights.toFloat(w.who);
        hidden = new float[stride];
        trans = new float[nHidden + 1];
        output = new float[s.nOutput()];
        x = new float[nInput + 1];
        x[nInput] = 1.0f;
    }

    @Override
    public void start(float[] values) {
        System.arraycopy(values, 0, x, 0, nInput);
        rebuildSums();
    }

    @Override
    public void eval(int[] index, float[] value, int from, int count) {
        if (++iter > 501) {
            for (int j = from; j < from + count; j++) {
                x[index[j]] = value[j];
            }
            rebuildSums();
        } else {
            addChanges(index, value, from, from + count);
        }
        Workload.finish(sigmoid, hidden, trans, nHidden, who, output);
    }

    @Override
    public float output(int o) {
        return output[o];
    }

    private void addChanges(int[] index, float[] value, int from, int end) {
        float[] sums = hidden;
        float[] rows = wih;
        float[] v = x;
        int j = from;
        for (; j + 4 <= end; j += 4) {
            int i1 = index[j];
            int i2 = index[j + 1];
            int i3 = index[j + 2];
            int i4 = index[j + 3];
            float d1 = value[j] - v[i1];
            v[i1] = value[j];
            float d2 = value[j + 1] - v[i2];
            v[i2] = value[j + 1];
            float d3 = value[j + 2] - v[i3];
            v[i3] = value[j + 2];
            float d4 = value[j + 3] - v[i4];
            v[i4] = value[j + 3];
            FloatVector x1 = FloatVector.broadcast(F, d1);
            FloatVector x2 = FloatVector.broadcast(F, d2);
            FloatVector x3 = FloatVector.broadcast(F, d3);
            FloatVector x4 = FloatVector.broadcast(F, d4);
            int r1 = i1 * stride;
            int r2 = i2 * stride;
            int r3 = i3 * stride;
            int r4 = i4 * stride;
            for (int h = 0; h < stride; h += LANES) {
                FloatVector acc = FloatVector.fromArray(F, sums, h);
                acc = FloatVector.fromArray(F, rows, r1 + h).fma(x1, acc);
                acc = FloatVector.fromArray(F, rows, r2 + h).fma(x2, acc);
                acc = FloatVector.fromArray(F, rows, r3 + h).fma(x3, acc);
                acc = FloatVector.fromArray(F, rows, r4 + h).fma(x4, acc);
                acc.intoArray(sums, h);
            }
        }
        for (; j < end; j++) {
            int i = index[j];
            FloatVector d = FloatVector.broadcast(F, value[j] - v[i]);
            v[i] = value[j];
            int r = i * stride;
            for (int h = 0; h < stride; h += LANES) {
                FloatVector acc = FloatVector.fromArray(F, sums, h);
                FloatVector.fromArray(F, rows, r + h).fma(d, acc).intoArray(sums, h);
            }
        }
    }

    private void rebuildSums() {
        Arrays.fill(hidden, 0.0f);
        for (int i = 0; i <= nInput; i++) {
            float v = x[i];
            if (v != 0.0f) {
                FloatVector d = FloatVector.broadcast(F, v);
                int r = i * stride;
                for (int h = 0; h < stride; h += LANES) {
                    FloatVector acc = FloatVector.fromArray(F, hidden, h);
                    FloatVector.fromArray(F, wih, r + h).fma(d, acc).intoArray(hidden, h);
                }
            }
        }
        iter = 0;
    }
}
