package zelk.bench;

import java.util.Arrays;

/** A dense forward pass in plain Java: both layers in full on every call, the same table sigmoid. */
final class JavaDense implements JavaNetwork {
    private final int nInput;
    private final int nHidden;
    private final float[] wih;
    private final float[] who;
    private final float[] input;
    private final float[] hidden;
    private final float[] output;
    private final Workload.Sigmoid sigmoid = new Workload.Sigmoid();

    JavaDense(Workload.Shape s, Workload.Weights w) {
        nInput = s.nInput();
        nHidden = s.nHidden();
        wih = Workload.Weights.toFloat(w.wih);
        who = Workload.Weights.toFloat(w.who);
        input = new float[nInput + 1];
        input[nInput] = 1.0f; // the bias input
        hidden = new float[nHidden + 1];
        output = new float[s.nOutput()];
    }

    /** The array the caller writes its vector into. */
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
        // hidden[h] = sum over i of input[i] * wih[i][h], one input row at a time
        Arrays.fill(hidden, 0.0f);
        for (int i = 0; i <= nInput; i++) {
            float x = input[i];
            int row = i * nHidden;
            for (int h = 0; h < nHidden; h++) {
                hidden[h] += x * wih[row + h];
            }
        }
        Workload.finish(sigmoid, hidden, hidden, nHidden, who, output);
    }
}
