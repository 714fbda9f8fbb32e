package zelk.bench;

import java.util.Arrays;
import jdk.incubator.vector.FloatVector;
import jdk.incubator.vector.VectorSpecies;

/**
 * The incremental algorithm as a careful Java 25 user writes it who knows which inputs each call
 * changes: setInput notes the input and its difference, and eval adds the noted rows to the kept
 * hidden sums with the Vector API at the preferred width (four rows per pass over the sums), with
 * no scan of the inputs at all. Every 502nd call, and when more inputs were set than its list
 * holds, it rebuilds the sums from the whole vector. The table sigmoid and the output sums as in
 * the other Java peers.
 *
 * <p>Compiled and run only with a JDK 25 or newer: {@code --add-modules jdk.incubator.vector}.
 */
final class VectorNamed implements NamedNetwork {
    private static final VectorSpecies<Float> F = FloatVector.SPECIES_PREFERRED;
    private static final int LANES = F.length();
    private static final int LIST = 64;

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
    private final int[] changed = new int[LIST];
    private final float[] delta = new float[LIST];
    private int count;
    private boolean rebuild = true;
    private int iter;

    VectorNamed(Workload.Shape s, Workload.Weights w) {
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
    public void setInput(int i, float value) {
        float d = value - x[i];
        x[i] = value;
        int n = count;
        if (n < LIST) {
            changed[n] = i;
            delta[n] = d;
            count = n + 1;
        } else {
            rebuild = true;
        }
    }

    @Override
    public void eval() {
        if (rebuild || ++iter > 501) {
            rebuildSums();
        } else {
            addChanges();
        }
        count = 0;
        Workload.finish(sigmoid, hidden, trans, nHidden, who, output);
    }

    @Override
    public float output(int o) {
        return output[o];
    }

    private void addChanges() {
        float[] sums = hidden;
        float[] rows = wih;
        int n = count;
        int j = 0;
        for (; j + 4 <= n; j += 4) {
            int r1 = changed[j] * stride;
            int r2 = changed[j + 1] * stride;
            int r3 = changed[j + 2] * stride;
            int r4 = changed[j + 3] * stride;
            FloatVector x1 = FloatVector.broadcast(F, delta[j]);
            FloatVector x2 = FloatVector.broadcast(F, delta[j + 1]);
            FloatVector x3 = FloatVector.broadcast(F, delta[j + 2]);
            FloatVector x4 = FloatVector.broadcast(F, delta[j + 3]);
            for (int h = 0; h < stride; h += LANES) {
                FloatVector acc = FloatVector.fromArray(F, sums, h);
                acc = FloatVector.fromArray(F, rows, r1 + h).fma(x1, acc);
                acc = FloatVector.fromArray(F, rows, r2 + h).fma(x2, acc);
                acc = FloatVector.fromArray(F, rows, r3 + h).fma(x3, acc);
                acc = FloatVector.fromArray(F, rows, r4 + h).fma(x4, acc);
                acc.intoArray(sums, h);
            }
        }
        for (; j < n; j++) {
            int r = changed[j] * stride;
            FloatVector d = FloatVector.broadcast(F, delta[j]);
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
        rebuild = false;
    }
}
