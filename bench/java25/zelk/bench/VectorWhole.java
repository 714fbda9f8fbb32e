package zelk.bench;

import java.util.Arrays;
import jdk.incubator.vector.FloatVector;
import jdk.incubator.vector.VectorOperators;
import jdk.incubator.vector.VectorSpecies;

/**
 * The leanest Java 25 code for a caller who holds whole vectors and does not know what changed:
 * it compares each vector, straight from the caller's array, with its own copy of the vector
 * before, at the preferred width, takes the changed values into that copy as it lists them, and
 * applies the differences four rows per pass over the kept hidden sums. Every 502nd call it
 * rebuilds the sums from the whole vector. No check of the values: the leanest code trusts them.
 * The table sigmoid and the output sums as in the other Java peers.
 *
 * <p>Compiled and run only with a JDK 25 or newer: {@code --add-modules jdk.incubator.vector}.
 */
final class VectorWhole implements WholeNetwork {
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
    /** The vector evaluated last, and the bias, 1. */
    private final float[] x;
    private final int[] changed;
    private final float[] diff;
    private int iter;

    VectorWhole(Workload.Shape s, Workload.Weights w) {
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
        changed = new int[nInput];
        diff = new float[nInput];
        // the sums of the all-zero vector and the bias
        rebuildSums();
    }

    @Override
    public void eval(float[] in, int from) {
        if (++iter > 501) {
            System.arraycopy(in, from, x, 0, nInput);
            rebuildSums();
        } else {
            addChanges(scan(in, from));
        }
        Workload.finish(sigmoid, hidden, trans, nHidden, who, output);
    }

    @Override
    public float output(int o) {
        return output[o];
    }

    /** Lists the inputs that differ from x, with their differences, and takes their values. */
    private int scan(float[] in, int from) {
        float[] v = x;
        int count = 0;
        int i = 0;
        for (; i + LANES <= nInput; i += LANES) {
            FloatVector d = FloatVector.fromArray(F, in, from + i).sub(FloatVector.fromArray(F, v, i));
            long bits = d.compare(VectorOperators.NE, 0.0f).toLong();
            while (bits != 0) {
                int at = i + Long.numberOfTrailingZeros(bits);
                changed[count] = at;
                diff[count++] = in[from + at] - v[at];
                v[at] = in[from + at];
                bits &= bits - 1;
            }
        }
        for (; i < nInput; i++) {
            float d = in[from + i] - v[i];
            if (d != 0.0f) {
                changed[count] = i;
                diff[count++] = d;
                v[i] = in[from + i];
            }
        }
        return count;
    }

    private void addChanges(int count) {
        float[] sums = hidden;
        float[] rows = wih;
        int j = 0;
        for (; j + 4 <= count; j += 4) {
            FloatVector x1 = FloatVector.broadcast(F, diff[j]);
            FloatVector x2 = FloatVector.broadcast(F, diff[j + 1]);
            FloatVector x3 = FloatVector.broadcast(F, diff[j + 2]);
            FloatVector x4 = FloatVector.broadcast(F, diff[j + 3]);
            int r1 = changed[j] * stride;
            int r2 = changed[j + 1] * stride;
            int r3 = changed[j + 2] * stride;
            int r4 = changed[j + 3] * stride;
            for (int h = 0; h < stride; h += LANES) {
                FloatVector acc = FloatVector.fromArray(F, sums, h);
                acc = FloatVector.fromArray(F, rows, r1 + h).fma(x1, acc);
                acc = FloatVector.fromArray(F, rows, r2 + h).fma(x2, acc);
                acc = FloatVector.fromArray(F, rows, r3 + h).fma(x3, acc);
                acc = FloatVector.fromArray(F, rows, r4 + h).fma(x4, acc);
                acc.intoArray(sums, h);
            }
        }
        for (; j < count; j++) {
            FloatVector d = FloatVector.broadcast(F, diff[j]);
            int r = changed[j] * stride;
            for (int h = 0; h < stride; h += LANES) {
                FloatVector acc = FloatVector.fromArray(F, sums, h);
                FloatVector.fromArray(F, rows, r + h).fma(d, acc).intoArray(sums, h);
            }
        }
    }

    private void rebuildSums() {
        Arrays.fill(hidden, 0.0f);
        x[nInput] = 1.0f;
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
