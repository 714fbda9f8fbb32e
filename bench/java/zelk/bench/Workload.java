package zelk.bench;

import java.util.Arrays;
import java.util.SplittableRandom;

/** The networks the benchmarks evaluate: shapes, changed inputs per call, weights, the table sigmoid. */
final class Workload {
    private Workload() {
    }

    /** A network's layer sizes. */
    record Shape(int nInput, int nHidden, int nOutput) {
        String name() {
            return nInput + "x" + nHidden + "x" + nOutput;
        }

        /** The shape named like "768x256x1". */
        static Shape parse(String name) {
            String[] p = name.split("x", -1);
            if (p.length != 3) {
                throw new IllegalArgumentException(
                        "shape " + name + ": expected nInput x nHidden x nOutput, e.g. 768x256x1");
            }
            return new Shape(Integer.parseInt(p[0]), Integer.parseInt(p[1]), Integer.parseInt(p[2]));
        }
    }

    /** The shapes measured unless others are asked for. */
    static final Shape[] SHAPES = {
        new Shape(256, 32, 1), new Shape(1024, 256, 1), new Shape(1024, 128, 4), new Shape(64, 16, 1),
        new Shape(768, 256, 1),
    };
    /** The two shapes whose ratios at k = 4 are the targets. */
    static final Shape LARGE = SHAPES[1];
    static final Shape SMALL = SHAPES[0];

    /** Changed inputs per call; ALL changes every input on every call. */
    static final int ALL = -1;
    static final int[] CHANGES = {0, 1, 4, 16, ALL};

    static String changesName(int k) {
        return k == ALL ? "all" : Integer.toString(k);
    }

    /** Comma-separated shapes, "768x256x1,256x32x1". */
    static Shape[] parseShapes(String list) {
        return Arrays.stream(list.split(",", -1)).map(Shape::parse).toArray(Shape[]::new);
    }

    /** Comma-separated changes per call, "0,4,all". */
    static int[] parseChanges(String list) {
        return Arrays.stream(list.split(",", -1))
                .mapToInt(k -> k.equals("all") ? ALL : Integer.parseInt(k)).toArray();
    }

    /**
     * Weights as a Java user holds them, row-major: wih (nInput+1) x nHidden, who (nHidden+1) x
     * nOutput, the bias rows last; scaled so that most sums fall inside the sigmoid table's range.
     */
    static final class Weights {
        final double[] wih;
        final double[] who;

        Weights(Shape s, long seed) {
            SplittableRandom rng = new SplittableRandom(seed);
            double a = 2.5 / Math.sqrt(s.nInput() + 1.0);
            double b = 4.0 / Math.sqrt(s.nHidden() + 1.0);
            wih = new double[(s.nInput() + 1) * s.nHidden()];
            who = new double[(s.nHidden() + 1) * s.nOutput()];
            for (int i = 0; i < wih.length; i++) {
                wih[i] = rng.nextDouble(-a, a);
            }
            for (int i = 0; i < who.length; i++) {
                who[i] = rng.nextDouble(-b, b);
            }
        }

        static float[] toFloat(double[] w) {
            float[] f = new float[w.length];
            for (int i = 0; i < w.length; i++) {
                f[i] = (float) w[i];
            }
            return f;
        }
    }

    /**
     * What follows the hidden sums, as the engine does it: the hidden activations through the
     * table, the bias unit 1, then each output's sum over the hidden units in ascending order
     * (Java rounds each product and each addition) through the table. {@code sums} and
     * {@code trans} may be one array.
     */
    static void finish(Sigmoid sigmoid, float[] sums, float[] trans, int nHidden, float[] who, float[] output) {
        for (int h = 0; h < nHidden; h++) {
            trans[h] = sigmoid.eval(sums[h]);
        }
        trans[nHidden] = 1.0f;
        int nOutput = output.length;
        for (int o = 0; o < nOutput; o++) {
            float sum = 0.0f;
            for (int h = 0; h <= nHidden; h++) {
                sum += who[h * nOutput + o] * trans[h];
            }
            output[o] = sigmoid.eval(sum);
        }
    }

    /**
     * The piecewise-linear sigmoid of the engine: 1501 points of the logistic function from -15 to
     * 15, a line per segment, products and sums rounded separately.
     */
    static final class Sigmoid {
        final float[] k = new float[1501];
        final float[] d = new float[1501];

        Sigmoid() {
            float[] x = new float[1501];
            float[] y = new float[1501];
            for (int i = 0; i <= 1500; i++) {
                x[i] = (float) i * 0.02f - 15.0f;
                y[i] = (float) (1.0 / (1.0 + Math.exp(-(double) x[i])));
            }
            for (int j = 0; j < 1500; j++) {
                k[j] = (y[j + 1] - y[j]) * 50.0f;
                d[j] = y[j] - x[j] * k[j];
            }
        }

        float eval(float v) {
            float t = (v + 15.0f) * 50.0f;
            if (!(t >= 1.0f)) {
                return 0.0f;
            }
            if (t >= 1500.0f) {
                return 1.0f;
            }
            int i = (int) t;
            return v * k[i] + d[i];
        }
    }
}
