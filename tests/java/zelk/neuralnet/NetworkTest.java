package zelk.neuralnet;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.SplittableRandom;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

class NetworkTest {
    /** The table sigmoid is within about 5e-6 of the logistic; the rest is float rounding. */
    static final double TOLERANCE = 1e-4;

    static double[] randomWeights(SplittableRandom r, int n, double scale) {
        double[] w = new double[n];
        for (int i = 0; i < n; i++) {
            w[i] = r.nextDouble(-scale, scale);
        }
        return w;
    }

    /** The network from scratch, in double precision, with the exact logistic. */
    static double[] dense(double[] wih, double[] who, float[] x, int nHidden, int nOutput) {
        int nInput = x.length;
        double[] hidden = new double[nHidden + 1];
        for (int h = 0; h < nHidden; h++) {
            double s = wih[nInput * nHidden + h];
            for (int i = 0; i < nInput; i++) {
                s += x[i] * wih[i * nHidden + h];
            }
            hidden[h] = 1 / (1 + Math.exp(-s));
        }
        hidden[nHidden] = 1;
        double[] out = new double[nOutput];
        for (int o = 0; o < nOutput; o++) {
            double s = 0;
            for (int h = 0; h <= nHidden; h++) {
                s += hidden[h] * who[h * nOutput + o];
            }
            out[o] = 1 / (1 + Math.exp(-s));
        }
        return out;
    }

    static void assertClose(double[] expected, float[] actual, String where) {
        for (int o = 0; o < expected.length; o++) {
            if (!(Math.abs(expected[o] - actual[o]) <= TOLERANCE)) {
                throw new AssertionError(where + ", output " + o + ": expected " + expected[o]
                        + " within " + TOLERANCE + ", got " + actual[o]);
            }
        }
    }

    /**
     * The raw natives driven the plain way: the whole vector goes into the current buffer before
     * every evaluation, the buffers' roles alternating.
     */
    static final class RawNet implements AutoCloseable {
        final long handle;
        final long wih;
        final long who;
        final ByteBuffer[] in = new ByteBuffer[2];
        final ByteBuffer out;
        int calls;

        RawNet(int nInput, int nHidden, int nOutput, double[] w1, double[] w2) {
            handle = PlainBPNSSE.ConsNet(nInput, nHidden, nOutput);
            wih = PlainBPNSSE.getWIH(handle);
            who = PlainBPNSSE.getWHO(handle);
            PlainBPNSSE.copyWeights(handle, w1, w2);
            int unit = Variant.loaded().vectorBytes();
            for (int k = 0; k < 2; k++) {
                // alignedSlice also rounds the end down: room for two units more
                in[k] = ByteBuffer.allocateDirect(4 * (nInput + 1) + 2 * unit).alignedSlice(unit)
                        .order(ByteOrder.nativeOrder());
            }
            out = ByteBuffer.allocateDirect(4 * nOutput).order(ByteOrder.nativeOrder());
            PlainBPNSSE.setInOut(handle, in[0], in[1], out);
        }

        void eval(float[] x, float[] y) {
            ByteBuffer current = in[calls++ & 1];
            for (int i = 0; i < x.length; i++) {
                current.putFloat(4 * i, x[i]);
            }
            PlainBPNSSE.eval(handle);
            for (int o = 0; o < y.length; o++) {
                y[o] = out.getFloat(4 * o);
            }
        }

        @Override
        public void close() {
            PlainBPNSSE.free(handle);
            PlainBPNSSE.free(wih, who);
        }
    }

    /**
     * Long sequences with few changed inputs per call, through every way of setting inputs, and
     * the weights replaced midway: the outputs equal, bit for bit, those of the raw natives fed
     * the whole vector each time, and match a dense Java evaluation. 1300 calls cross the
     * engine's periodic rebuilds (calls 502 and 1004) and the rebuild after the new weights.
     */
    @ParameterizedTest(name = "{0} inputs, {1} hidden, {2} outputs, up to {3} changes")
    @CsvSource({
        // a single input; hidden layer below every lane count (scalar tail only)
        "1, 1, 1, 1",
        "5, 3, 2, 4",
        // nHidden 8: no scalar tail in any build; up to 9 changes: groups of four and singles
        "33, 8, 3, 9",
        // a tail in both lane counts
        "100, 13, 4, 6",
        // more changes than the change list holds: the bulk copy path
        "64, 16, 1, 40",
        // no inputs at all: only the bias
        "0, 4, 2, 0",
    })
    void matchesRawNativesAndDenseReference(int nInput, int nHidden, int nOutput, int maxChanges) {
        SplittableRandom r = new SplittableRandom(nInput * 31 + nHidden);
        double[] wih = randomWeights(r, (nInput + 1) * nHidden, 1);
        double[] who = randomWeights(r, (nHidden + 1) * nOutput, 2);
        float[] x = new float[nInput];
        float[] expected = new float[nOutput];
        float[] actual = new float[nOutput];
        try (Network net = new Network(nInput, nHidden, nOutput, wih, who);
                RawNet raw = new RawNet(nInput, nHidden, nOutput, wih, who)) {
            for (int call = 1; call <= 1300; call++) {
                if (call == 700) {
                    wih = randomWeights(r, wih.length, 1);
                    who = randomWeights(r, who.length, 2);
                    net.setWeights(wih, who);
                    PlainBPNSSE.copyWeights(raw.handle, wih, who);
                }
                int changes = r.nextInt(maxChanges + 1);
                int way = call % 10;
                for (int c = 0; c < changes; c++) {
                    int i = r.nextInt(nInput);
                    // values in [-2, 2), sometimes an input set back to what it was
                    x[i] = r.nextInt(4) == 0 ? x[i] : (float) r.nextDouble(-2, 2);
                    if (way >= 2) {
                        net.setInput(i, x[i]);
                    }
                }
                if (way == 0) {
                    net.eval(x, actual); // the whole vector copied in
                } else {
                    if (way == 1) {
                        net.setInputs(x);
                    }
                    net.eval();
                    net.getOutputs(actual);
                }
                raw.eval(x, expected);
                String where = "call " + call;
                assertArrayEquals(expected, actual, where + ": raw natives");
                assertClose(dense(wih, who, x, nHidden, nOutput), actual, where);
                for (int i = 0; i < nInput; i++) {
                    assertEquals(x[i], net.getInput(i), where + ": input " + i);
                }
            }
            for (int o = 0; o < nOutput; o++) {
                assertEquals(actual[o], net.getOutput(o));
                assertEquals(actual[o], net.outputs().get(o));
            }
        }
    }

    /**
     * A series gives the bits of single evaluations, across the periodic rebuilds, and leaves the
     * network where they leave it: the inputs hold the last vector, and the next evaluations,
     * single inputs set or whole vectors, match as well.
     */
    @Test
    void seriesMatchSingleEvaluations() {
        int nInput = 37, nHidden = 21, nOutput = 3;
        SplittableRandom r = new SplittableRandom(12);
        double[] wih = randomWeights(r, (nInput + 1) * nHidden, 1);
        double[] who = randomWeights(r, (nHidden + 1) * nOutput, 2);
        try (Network single = new Network(nInput, nHidden, nOutput, wih, who);
                Network series = new Network(nInput, nHidden, nOutput, wih, who)) {
            float[] x = new float[nInput];
            float[] out = new float[nOutput];
            for (int count : new int[] {1, 2, 5, 300, 199, 0, 503, 4}) {
                float[] inputs = new float[count * nInput + 3];  // longer than needed
                float[] expected = new float[count * nOutput];
                for (int c = 0; c < count; c++) {
                    x[r.nextInt(nInput)] = (float) r.nextDouble(-1, 1);
                    x[r.nextInt(nInput)] = (float) r.nextDouble(-1, 1);
                    System.arraycopy(x, 0, inputs, c * nInput, nInput);
                    single.eval(x, out);
                    System.arraycopy(out, 0, expected, c * nOutput, nOutput);
                }
                float[] outputs = new float[count * nOutput];
                series.eval(inputs, count, outputs);
                assertArrayEquals(expected, outputs, "series of " + count);
                for (int i = 0; i < nInput; i++) {
                    assertEquals(single.getInput(i), series.getInput(i));
                }
                // then one input changed and evaluated in place
                int i = r.nextInt(nInput);
                float v = (float) r.nextDouble(-1, 1);
                single.setInput(i, v);
                series.setInput(i, v);
                single.eval();
                series.eval();
                single.getOutputs(out);
                float[] got = new float[nOutput];
                series.getOutputs(got);
                assertArrayEquals(out, got, "after the series of " + count);
                x[i] = v;
            }
        }
    }

    @Test
    void seriesArgumentsAreChecked() {
        try (Network net = new Network(4, 3, 2)) {
            float[] in = new float[8], out = new float[4];
            assertAll(
                    () -> assertThrows(NullPointerException.class, () -> net.eval(null, 1, out)),
                    () -> assertThrows(NullPointerException.class, () -> net.eval(in, 1, null)),
                    () -> assertThrows(IllegalArgumentException.class, () -> net.eval(in, -1, out)),
                    () -> assertThrows(IllegalArgumentException.class, () -> net.eval(in, 3, new float[6])),
                    () -> assertThrows(IllegalArgumentException.class, () -> net.eval(new float[7], 2, out)),
                    () -> assertThrows(IllegalArgumentException.class, () -> net.eval(in, 1, in)));
            net.eval(in, 0, out);  // nothing to do
        }
        Network closed = new Network(4, 3, 2);
        closed.close();
        IllegalStateException e = assertThrows(IllegalStateException.class,
                () -> closed.eval(new float[4], 1, new float[2]));
        assertEquals("network is closed", e.getMessage());
    }

    /** Without weights a network has zero weights: every output is the sigmoid of 0. */
    @Test
    void weightsStartAtZero() {
        try (Network net = new Network(6, 5, 3)) {
            float[] out = new float[3];
            net.eval(new float[] {1, -2, 3, 0.5f, 7, 1}, out);
            assertClose(new double[] {0.5, 0.5, 0.5}, out, "zero weights");
        }
    }

    @Test
    void useAfterCloseThrowsAndCloseIsIdempotent() {
        Network net = new Network(4, 3, 2);
        net.setInput(1, 1f);
        net.eval();
        net.close();
        assertTrue(net.isClosed());
        net.close();
        Executable[] uses = {
            net::eval,
            () -> net.eval(new float[4], new float[2]),
            () -> net.setInput(0, 1f),
            () -> net.setInputs(new float[4]),
            () -> net.getInput(0),
            () -> net.getOutput(0),
            () -> net.getOutputs(new float[2]),
            net::outputs,
            () -> net.setWeights(new double[15], new double[8]),
        };
        for (Executable use : uses) {
            IllegalStateException e = assertThrows(IllegalStateException.class, use);
            assertEquals("network is closed", e.getMessage());
        }
    }

    @Test
    void wrongArgumentsAreRejectedWithoutEvaluating() {
        try (Network net = new Network(4, 3, 2)) {
            net.setInput(2, 1.5f);
            assertAll(
                    () -> assertThrows(IllegalArgumentException.class,
                            () -> net.eval(new float[3], new float[2])),
                    () -> assertThrows(IllegalArgumentException.class,
                            () -> net.eval(new float[4], new float[3])),
                    () -> assertThrows(IndexOutOfBoundsException.class, () -> net.setInput(4, 1)),
                    () -> assertThrows(IndexOutOfBoundsException.class, () -> net.setInput(-1, 1)),
                    () -> assertThrows(IndexOutOfBoundsException.class, () -> net.getOutput(2)),
                    () -> assertThrows(IllegalArgumentException.class,
                            () -> net.setWeights(new double[14], new double[8])),
                    () -> assertThrows(NullPointerException.class,
                            () -> net.setWeights(null, new double[8])));
            // the rejected calls left the pending input alone
            assertEquals(1.5f, net.getInput(2));
            assertEquals(0f, net.getInput(0));
        }
        assertAll(
                () -> assertThrows(IllegalArgumentException.class, () -> new Network(-1, 3, 2)),
                () -> assertThrows(IllegalArgumentException.class,
                        () -> new Network(4, 3, 2, new double[15], new double[7])));
    }
}
