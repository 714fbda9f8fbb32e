package zelk.neuralnet;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.nio.FloatBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.SplittableRandom;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * The Java engine against the native build this JVM loaded, through the same engine interface,
 * bit for bit: the sse build, and the avx build on hidden layers of whole 8-lane vectors, where
 * it does what sse does (the fused builds round differently everywhere).
 */
@Tag("java-engine")
class JavaEngineTest {
    static final Variant BUILD = Variant.loaded();

    /** The native record and the Java one, given the same calls. */
    static final class Pair {
        final Engine nat;
        final Engine java;
        final int nInput;
        final int nOutput;
        /** Evaluations so far. */
        long calls;

        Pair(Engine nat, Engine java, int nInput, int nOutput) {
            this.nat = nat;
            this.java = java;
            this.nInput = nInput;
            this.nOutput = nOutput;
            nat.buffers(); // bound before the first evaluation
            java.buffers();
        }

        /** Writes the whole vector into both records' input buffers. */
        void write(float[] x) {
            for (Engine e : new Engine[] {nat, java}) {
                for (int i = 0; i < nInput; i++) {
                    e.buffers().input.put(i, x[i]);
                }
            }
        }

        /** Names `named` with their values in x, in both records. */
        void name(float[] x, int[] named, int count) {
            for (Engine e : new Engine[] {nat, java}) {
                for (int k = 0; k < count; k++) {
                    e.buffers().named.put(k, named[k]);
                    e.buffers().values.put(k, x[named[k]]);
                }
            }
        }

        /**
         * Outputs agree bit for bit, and the input buffers (the vector evaluated last, its bias
         * slot, the sign of its zeros).
         */
        void assertSame(String where) {
            assertArrayEquals(bits(nat.buffers().output, nOutput),
                    bits(java.buffers().output, nOutput), where + ": outputs");
            assertArrayEquals(bits(nat.buffers().input, nInput + 1),
                    bits(java.buffers().input, nInput + 1), where + ": input buffer");
        }

        /** The input buffers hold x, the vector evaluated last. */
        void assertHolds(float[] x, String where) {
            float[] withBias = Arrays.copyOf(x, nInput + 1);
            withBias[nInput] = 1f;
            assertArrayEquals(bits(withBias), bits(java.buffers().input, nInput + 1), where);
        }
    }

    static int[] bits(FloatBuffer b, int n) {
        int[] bits = new int[n];
        for (int i = 0; i < n; i++) {
            bits[i] = Float.floatToRawIntBits(b.get(i));
        }
        return bits;
    }

    static int[] bits(float[] v) {
        return bits(FloatBuffer.wrap(v), v.length);
    }

    static double[] weights(SplittableRandom r, int n, double scale) {
        double[] w = new double[n];
        for (int i = 0; i < n; i++) {
            w[i] = r.nextDouble(-scale, scale);
        }
        return w;
    }

    static float[] rounded(double[] w) {
        float[] f = new float[w.length];
        for (int i = 0; i < w.length; i++) {
            f[i] = (float) w[i];
        }
        return f;
    }

    static void importBoth(Engine nat, Engine java, double[] wih, double[] who) {
        WeightValues values = new WeightValues(wih, who, rounded(wih), rounded(who));
        nat.importWeights(values);
        java.importWeights(values);
    }

    /**
     * Random workloads on two records per engine sharing one weight pair: whole vectors, named
     * changes (any order, repeats, values set back, zeros of the other sign, more than the
     * engine sorts), series of 1 to 9 vectors, and inputs at the edge of the float range whose
     * products leave it (sums made infinite, then NaN, and rebuilt). Each record passes its
     * periodic rebuild before weights are imported through the first record, at steps 900 and
     * 1250. Outputs and the input buffers agree bit for bit after every step.
     */
    @ParameterizedTest(name = "{0} inputs, {1} hidden, {2} outputs")
    @CsvSource({
        // no vector part in a 4-lane build: tail units only
        "6, 3, 2",
        // one whole vector
        "9, 4, 1",
        // whole vectors and a tail of one, and of three
        "40, 13, 3",
        "25, 7, 5",
        // whole 8-lane vectors: the avx build takes sse's path
        "70, 16, 1",
        "33, 8, 6",
        // no inputs but the bias; no hidden units; no outputs
        "0, 8, 2",
        "5, 0, 3",
        "12, 8, 0",
    })
    void matchesTheNativeBuildBitForBit(int nInput, int nHidden, int nOutput) {
        assumeTrue(BUILD == Variant.SSE || nHidden % 8 == 0,
                "the avx build takes sse's path on whole 8-lane vectors only");
        SplittableRandom r = new SplittableRandom(nInput * 131 + nHidden * 7 + nOutput);
        Engine nat = NativeEngine.create(nInput, nHidden, nOutput);
        Engine java = new JavaEngine(nInput, nHidden, nOutput);
        Engine natJoined = nat.join();
        Engine javaJoined = java.join();
        try {
            double[] wih = weights(r, (nInput + 1) * nHidden, 2);
            double[] who = weights(r, (nHidden + 1) * nOutput, 2);
            importBoth(nat, java, wih, who);
            List<Pair> pairs = List.of(new Pair(nat, java, nInput, nOutput),
                    new Pair(natJoined, javaJoined, nInput, nOutput));
            float[][] x = {new float[nInput], new float[nInput]};
            int[] named = new int[Math.max(nInput, 1)];
            for (int step = 1; step <= 1300; step++) {
                int p = r.nextInt(2);
                Pair pair = pairs.get(p);
                float[] v = x[p];
                String where = "step " + step + ", record " + p;
                if (step == 900 || step == 1250) {
                    for (Pair each : pairs) {
                        assertTrue(step > 900 || each.calls > 502, "a periodic rebuild first");
                    }
                    wih = weights(r, wih.length, 2);
                    who = weights(r, who.length, 2);
                    importBoth(nat, java, wih, who);
                }
                int action = r.nextInt(20);
                if (action <= 2) {
                    int count = 1 + r.nextInt(9);
                    float[] inputs = new float[count * nInput];
                    for (int c = 0; c < count; c++) {
                        change(r, v, 1 + r.nextInt(3), null);
                        System.arraycopy(v, 0, inputs, c * nInput, nInput);
                    }
                    float[] outNative = new float[count * nOutput];
                    float[] outJava = new float[count * nOutput];
                    pair.nat.evalSeries(inputs, count, outNative);
                    pair.java.evalSeries(inputs, count, outJava);
                    pair.calls += count;
                    assertArrayEquals(bits(outNative), bits(outJava), where + ": series");
                } else {
                    int changes = r.nextInt(action < 12 ? 5 : 20);
                    int count = change(r, v, changes, named);
                    if (action < 12 || count < 0) {
                        pair.write(v);
                        pair.nat.eval();
                        pair.java.eval();
                    } else {
                        pair.name(v, named, count);
                        pair.nat.evalNamed(count);
                        pair.java.evalNamed(count);
                    }
                    pair.calls++;
                }
                pair.assertSame(where);
                pair.assertHolds(v, where);
            }
        } finally {
            for (Engine e : new Engine[] {nat, natJoined}) {
                e.free();
            }
            nat.freeWeights();
        }
    }

    /**
     * Changes `changes` random inputs (sometimes to what they were, to a zero of the other sign,
     * or to the edge of the float range, sometimes back from it) and lists them in `named`, with
     * repeats and unchanged inputs; returns how many entries, or -1 when they do not fit.
     */
    static int change(SplittableRandom r, float[] v, int changes, int[] named) {
        List<Integer> listed = new ArrayList<>();
        for (int c = 0; c < changes && v.length > 0; c++) {
            int i = r.nextInt(v.length);
            int kind = r.nextInt(40);
            v[i] = kind < 4 ? v[i] : kind < 8 ? Math.copySign(0f, -Math.signum(v[i]))
                    : kind == 8 ? (r.nextBoolean() ? 3e38f : -3e38f)
                    : (float) r.nextDouble(-2, 2);
            listed.add(i);
            if (kind % 5 == 0) {
                listed.add(r.nextBoolean() ? i : r.nextInt(v.length));
            }
        }
        // values at the edge of the range do not stay long
        for (int i = 0; i < v.length; i++) {
            if (Math.abs(v[i]) == 3e38f && r.nextInt(4) == 0) {
                v[i] = 0.5f;
                listed.add(i);
            }
        }
        if (named == null || listed.size() > v.length) {
            return -1;
        }
        for (int k = 0; k < listed.size(); k++) {
            named[k] = listed.get(k);
        }
        return listed.size();
    }

    /**
     * The sigmoid at and around every one of the table's 1501 points, in both engines, and at
     * its edges: the outputs of a network without inputs or hidden units are the sigmoids of its
     * output biases, so one evaluation looks up every value.
     */
    @Test
    void sigmoidEqualsTheNativeTableAtEveryPoint() {
        List<Float> points = new ArrayList<>();
        for (float x : JavaEngine.Sigmoid.X) {
            points.add(x);
            points.add(Math.nextDown(x));
            points.add(Math.nextUp(x));
            points.add(x + 0.01f);
        }
        for (float x : new float[] {-1000f, -15f, -14.99f, -14.98f, 0f, -0f, 1f, 14.99f, 15f,
            100f, 1e30f, Float.MAX_VALUE, -Float.MAX_VALUE, Float.POSITIVE_INFINITY,
            Float.NEGATIVE_INFINITY, Float.NaN, Float.MIN_VALUE}) {
            points.add(x);
        }
        int n = points.size();
        double[] who = new double[n];
        for (int o = 0; o < n; o++) {
            who[o] = points.get(o);
        }
        Engine nat = NativeEngine.create(0, 0, n);
        Engine java = new JavaEngine(0, 0, n);
        try {
            importBoth(nat, java, new double[0], who);
            new Pair(nat, java, 0, n);
            nat.eval();
            java.eval();
            FloatBuffer outNative = nat.buffers().output;
            FloatBuffer outJava = java.buffers().output;
            for (int o = 0; o < n; o++) {
                assertEquals(Float.floatToRawIntBits(outNative.get(o)),
                        Float.floatToRawIntBits(outJava.get(o)), "sigmoid(" + points.get(o) + ")");
            }
            // the table's known values, so that a wrong table in both fails too
            assertEquals(0.5f, JavaEngine.Sigmoid.of(0f));
            assertEquals(0f, JavaEngine.Sigmoid.of(Math.nextDown(-14.98f)));
            assertEquals(1f, JavaEngine.Sigmoid.of(Math.nextDown(15f)));
            assertEquals(0.99999970198f, JavaEngine.Sigmoid.of(14.99f));
            assertEquals(-15f, JavaEngine.Sigmoid.X[0]);
            assertEquals(15f, JavaEngine.Sigmoid.X[1500]);
        } finally {
            nat.free();
            nat.freeWeights();
        }
    }

    /** A series with a NaN or an infinity refuses it as the native one does, changing nothing. */
    @Test
    void seriesRefusesNonFiniteInputsAsTheNativeOneDoes() {
        Engine nat = NativeEngine.create(3, 5, 2);
        Engine java = new JavaEngine(3, 5, 2);
        try {
            SplittableRandom r = new SplittableRandom(3);
            importBoth(nat, java, weights(r, 20, 1),
                    weights(r, 12, 1));
            Pair pair = new Pair(nat, java, 3, 2);
            float[] good = {1, 2, 3, 4, 5, 6};
            float[] outNative = new float[4];
            float[] outJava = new float[4];
            nat.evalSeries(good, 2, outNative);
            java.evalSeries(good, 2, outJava);
            pair.calls = 2;
            for (float bad : new float[] {Float.NaN, Float.NEGATIVE_INFINITY}) {
                float[] inputs = {1, 2, 3, 4, bad, 6};
                String expected = assertThrows(IllegalArgumentException.class,
                        () -> nat.evalSeries(inputs, 2, outNative)).getMessage();
                String actual = assertThrows(IllegalArgumentException.class,
                        () -> java.evalSeries(inputs, 2, outJava)).getMessage();
                assertEquals("input 1 of vector 1 is " + bad + ": inputs must be finite", expected);
                assertEquals(expected, actual);
            }
            assertArrayEquals(bits(outNative), bits(outJava));
            pair.assertSame("after the refused series");
            pair.write(new float[] {-1, 0.5f, 2});
            nat.eval();
            java.eval();
            pair.assertSame("after the refused series");
        } finally {
            nat.free();
            nat.freeWeights();
        }
    }
}
