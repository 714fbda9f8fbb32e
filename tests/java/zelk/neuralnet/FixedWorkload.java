package zelk.neuralnet;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.SplittableRandom;

/**
 * A seeded workload through every evaluation path of {@link Network}, recorded as the bits of
 * every output: a machine's results, written down to be compared with another's. Named changes
 * (a few, and more than the engine sorts), whole copied vectors, series, new weights and the
 * periodic rebuilds, on two shapes: 13 hidden units (three 4-lane vectors and a unit past them)
 * with 3 outputs, and 8 hidden units with 5 outputs (the wide output layer).
 */
final class FixedWorkload {
    private FixedWorkload() {
    }

    /** One line per evaluation: its path, then its outputs' bits in hexadecimal. */
    static List<String> run() {
        List<String> lines = new ArrayList<>();
        run(37, 13, 3, 11, lines);
        run(20, 8, 5, 12, lines);
        return lines;
    }

    /** Writes the lines of {@link #run()} into the file args[0]. */
    public static void main(String[] args) throws IOException {
        Files.write(Paths.get(args[0]), run());
    }

    private static void run(int nIn, int nHid, int nOut, long seed, List<String> lines) {
        SplittableRandom r = new SplittableRandom(seed);
        float[] x = new float[nIn];
        float[] out = new float[nOut];
        // Weights large enough that some sums leave the table's range on both sides.
        try (Network net = new Network(nIn, nHid, nOut, weights(r, (nIn + 1) * nHid, 1.5),
                weights(r, (nHid + 1) * nOut, 2.0))) {
            for (int step = 0; step < 1100; step++) { // across two periodic rebuilds
                if (step == 600) {
                    net.setWeights(weights(r, (nIn + 1) * nHid, 1.0),
                            weights(r, (nHid + 1) * nOut, 3.0));
                }
                if (step % 100 == 50) {
                    int count = 20;
                    float[] inputs = new float[count * nIn];
                    for (int v = 0; v < count; v++) {
                        change(r, x, 1 + r.nextInt(4));
                        System.arraycopy(x, 0, inputs, v * nIn, nIn);
                    }
                    float[] outputs = new float[count * nOut];
                    net.eval(inputs, count, outputs);
                    for (int v = 0; v < count; v++) {
                        record(lines, "series", outputs, v * nOut, nOut);
                    }
                } else if (step % 7 == 0) {
                    change(r, x, 1 + r.nextInt(nIn));
                    net.eval(x, out);
                    record(lines, "copied", out, 0, nOut);
                } else {
                    // 0 to 6 inputs, or past the 16 that the engine sorts
                    int k = step % 13 == 0 ? 18 : r.nextInt(7);
                    for (int j = 0; j < k; j++) {
                        int i = r.nextInt(nIn);
                        x[i] = value(r);
                        net.setInput(i, x[i]);
                    }
                    net.eval();
                    net.getOutputs(out);
                    record(lines, "named", out, 0, nOut);
                }
            }
        }
    }

    private static double[] weights(SplittableRandom r, int n, double scale) {
        double[] w = new double[n];
        for (int i = 0; i < n; i++) {
            w[i] = r.nextDouble(-scale, scale);
        }
        return w;
    }

    private static float value(SplittableRandom r) {
        return (float) r.nextDouble(-2, 2);
    }

    private static void change(SplittableRandom r, float[] x, int k) {
        for (int j = 0; j < k; j++) {
            x[r.nextInt(x.length)] = value(r);
        }
    }

    private static void record(List<String> lines, String path, float[] v, int from, int n) {
        StringBuilder b = new StringBuilder(path);
        for (int o = from; o < from + n; o++) {
            b.append(' ').append(Integer.toHexString(Float.floatToRawIntBits(v[o])));
        }
        lines.add(b.toString());
    }
}
