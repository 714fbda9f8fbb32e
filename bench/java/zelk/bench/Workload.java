package zelk.bench;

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
    }

    static final Shape[] SHAPES = {
        new Shape(256, 32, 1), new Shape(1024, 256, 1), new Shape(1024, 128, 4), new Shape(64, 16, 1),
    };

    /** Changed inputs per call; ALL changes every input on every call. */
    static final int ALL = -1;
    static final int[] CHANGES = {0, 1, 4, 16, ALL};

    static String changesName(int k) {
        return k == ALL ? "all" : Integer.toString(k);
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
