package example;

import java.util.Locale;
import zelk.neuralnet.Network;
import zelk.neuralnet.Variant;

/**
 * A user's first program: a 2-3-1 network evaluated once and compared with the exact logistic.
 * Prints where the library came from (module, version, build); exit status 1 when the output is
 * off.
 */
public final class Main {
    public static void main(String[] args) {
        int nInput = 2, nHidden = 3, nOutput = 1;
        // Rows of wih: one per input, then the hidden biases; rows of who: one per hidden unit,
        // then the output bias.
        double[] wih = {0.5, -1, 0.25, 2, 0.75, -0.5, 0.1, 0.2, 0.3};
        double[] who = {1, -2, 0.5, 0.25};
        float[] x = {0.8f, -0.4f};
        float[] out = new float[nOutput];
        try (Network net = new Network(nInput, nHidden, nOutput, wih, who)) {
            net.eval(x, out);
        }
        double sum = who[nHidden];
        for (int h = 0; h < nHidden; h++) {
            double hidden = x[0] * wih[h] + x[1] * wih[nHidden + h] + wih[2 * nHidden + h];
            sum += who[h] * logistic(hidden);
        }
        double exact = logistic(sum);
        System.out.println("module " + Network.class.getModule().getName() + ", version "
                + Network.class.getPackage().getImplementationVersion() + ", build "
                + Variant.loaded());
        System.out.printf(Locale.ROOT, "output %.6f, exact logistic %.6f%n", out[0], exact);
        System.exit(Math.abs(out[0] - exact) < 1e-4 ? 0 : 1);
    }

    static double logistic(double s) {
        return 1 / (1 + Math.exp(-s));
    }
}
