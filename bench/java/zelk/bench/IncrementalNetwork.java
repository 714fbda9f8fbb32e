package zelk.bench;

import java.util.Arrays;

/**
 * The engine's incremental algorithm in Java, around the one step that its implementations write
 * differently: each call adds the changed inputs' contributions to the kept hidden sums; every
 * 502nd call first zeroes the sums and the kept vector, so that it rebuilds them from scratch; the
 * two input arrays exchange roles after each call, and the activations and outputs are computed
 * in full.
 */
abstract class IncrementalNetwork implements JavaNetwork {
    final int nInput;
    final int nHidden;
    /** The kept hidden sums (their length may exceed nHidden: the extra sums stay zero). */
    final float[] hidden;
    private final float[] hiddenTrans;
    private final float[] who;
    private final float[] output;
    private final Workload.Sigmoid sigmoid = new Workload.Sigmoid();
    private float[] input;
    private float[] oldInput;
    private int iter;

    /** Input arrays of {@code inputs} floats (at least nInput + 1), {@code sums} hidden sums. */
    IncrementalNetwork(Workload.Shape s, Workload.Weights w, int inputs, int sums) {
        nInput = s.nInput();
        nHidden = s.nHidden();
        hidden = new float[sums];
        hiddenTrans = new float[nHidden + 1];
        who = Workload.Weights.toFloat(w.who);
        output = new float[s.nOutput()];
        input = new float[inputs];
        oldInput = new float[inputs];
    }

    /** The array the caller writes the next vector into (it alternates between two). */
    @Override
    public final float[] input() {
        return input;
    }

    @Override
    public final float[] output() {
        return output;
    }

    /**
     * Adds {@code (in[i] - old[i]) * wih[i][h]} to {@code hidden[h]} for every input i whose
     * difference is neither zero nor NaN, the bias slot nInput included.
     */
    abstract void addChanges(float[] in, float[] old);

    @Override
    public final void eval() {
        int calls = iter;
        iter = calls + 1;
        if (calls > 500) {
            Arrays.fill(oldInput, 0.0f);
            Arrays.fill(hidden, 0.0f);
            iter = 0;
        }
        float[] in = input;
        in[nInput] = 1.0f;
        addChanges(in, oldInput);
        input = oldInput;
        oldInput = in;
        Workload.finish(sigmoid, hidden, hiddenTrans, nHidden, who, output);
    }
}
