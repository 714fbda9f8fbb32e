package zelk.neuralnet;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.reflect.Field;
import java.nio.FloatBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.SplittableRandom;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.function.Consumer;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;
import zelk.test.ChildJvm;

@Tag("network")
@Tag("java25")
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
     * Long sequences with few changed inputs per call, through every way of setting inputs, and
     * the weights replaced midway: the outputs equal, bit for bit, those of the raw natives fed
     * the whole vector each time, and match a dense Java evaluation. 1300 calls cross the
     * engine's periodic rebuilds (calls 502 and 1004) and the rebuild after the new weights.
     * Inputs set one by one reach the engine as a list of the inputs set (repeats, inputs set
     * back to what they were, zeros of the other sign among them), which it evaluates without
     * comparing the others.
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
        // lists from empty to past half the inputs and past the 16 entries the engine sorts
        "20, 9, 1, 17",
        // no inputs at all: only the bias
        "0, 4, 2, 0",
    })
    void matchesRawNativesAndDenseReference(int nInput, int nHidden, int nOutput, int maxChanges) {
        SplittableRandom r = new SplittableRandom(nInput * 31 + nHidden);
        double[] wih = randomWeights(r, (nInput + 1) * nHidden, 1);
        double[] who = randomWeights(r, (nHidden + 1) * nOutput, 2);
        float[] x = new float[nInput];
        float[] actual = new float[nOutput];
        try (Network net = new Network(nInput, nHidden, nOutput, wih, who);
                RawNetwork raw = new RawNetwork(nInput, nHidden, nOutput)) {
            PlainBPNSSE.copyWeights(raw.handle, wih, who);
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
                    // values in [-2, 2), sometimes an input set back to what it was, or a zero
                    // of the other sign
                    int kind = r.nextInt(5);
                    x[i] = kind == 0 ? x[i] : kind == 1 ? Math.copySign(0f, -Math.signum(x[i]))
                            : (float) r.nextDouble(-2, 2);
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
                float[] expected = raw.eval(x);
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

    /**
     * Random sequences of every way to set inputs and evaluate, against a model that copies the
     * whole vector into a network of its own at every evaluation: single inputs, whole vectors,
     * named and copying evaluations, series, weights replaced, calls moved to another thread.
     * Outputs and inputs agree bit for bit after every step, the sign of zero included; the
     * values are mostly zeros of either sign, so that a zero often takes the other sign without
     * any other change nearby. 2000 steps cross the periodic rebuilds.
     */
    @ParameterizedTest(name = "{0} inputs, {1} hidden, {2} outputs")
    @CsvSource({
        // whole blocks of the series' scan, and a rest after them
        "70, 16, 1",
        "40, 13, 3",
        // no whole block: the rest alone
        "9, 5, 2",
    })
    void agreesWithCopyingEveryVector(int nInput, int nHidden, int nOutput) throws Exception {
        SplittableRandom r = new SplittableRandom(nInput * 17 + nHidden);
        double[] wih = randomWeights(r, (nInput + 1) * nHidden, 1);
        double[] who = randomWeights(r, (nHidden + 1) * nOutput, 2);
        ExecutorService other = Executors.newSingleThreadExecutor();
        try (Network net = new Network(nInput, nHidden, nOutput, wih, who);
                Network model = new Network(nInput, nHidden, nOutput, wih, who)) {
            float[] x = new float[nInput]; // the model's inputs
            float[] expected = new float[nOutput];
            float[] actual = new float[nOutput];
            for (int step = 1; step <= 2000; step++) {
                String where = "step " + step;
                int way = r.nextInt(12);
                Runnable call;
                if (way < 6) { // a few inputs set, evaluated by name
                    int[] set = new int[r.nextInt(7)];
                    float[] values = new float[set.length];
                    for (int k = 0; k < set.length; k++) {
                        set[k] = r.nextInt(nInput);
                        values[k] = value(r);
                        x[set[k]] = values[k];
                    }
                    if (way < 5) { // else set, not yet evaluated: a later step evaluates them
                        model.eval(x, expected);
                    }
                    call = () -> {
                        for (int k = 0; k < set.length; k++) {
                            net.setInput(set[k], values[k]);
                        }
                        if (way < 5) {
                            net.eval();
                            net.getOutputs(actual);
                        }
                    };
                } else if (way < 8) { // a whole vector, set or evaluated by copying
                    float[] v = vector(r, x);
                    System.arraycopy(v, 0, x, 0, nInput);
                    model.eval(x, expected);
                    call = way == 6 ? () -> net.eval(v, actual) : () -> {
                        net.setInputs(v);
                        net.eval();
                        net.getOutputs(actual);
                    };
                } else if (way < 10) { // a series of one to five vectors
                    int count = 1 + r.nextInt(5);
                    float[] inputs = new float[count * nInput];
                    float[] outputs = new float[count * nOutput];
                    for (int c = 0; c < count; c++) {
                        System.arraycopy(vector(r, x), 0, x, 0, nInput);
                        System.arraycopy(x, 0, inputs, c * nInput, nInput);
                        model.eval(x, expected);
                    }
                    call = () -> {
                        net.eval(inputs, count, outputs);
                        System.arraycopy(outputs, (count - 1) * nOutput, actual, 0, nOutput);
                    };
                } else if (way == 10) { // new weights, evaluated with the inputs as they are
                    double[] newWih = randomWeights(r, wih.length, 1);
                    double[] newWho = randomWeights(r, who.length, 2);
                    model.setWeights(newWih, newWho);
                    model.eval(x, expected);
                    call = () -> {
                        net.setWeights(newWih, newWho);
                        net.eval();
                        net.getOutputs(actual);
                    };
                } else { // evaluated again, nothing set
                    model.eval(x, expected);
                    call = () -> {
                        net.eval();
                        net.getOutputs(actual);
                    };
                }
                if (r.nextInt(8) == 0) {
                    other.submit(call).get();
                } else {
                    call.run();
                }
                if (way != 5) {
                    assertArrayEquals(bits(expected), bits(actual), where + ": outputs");
                }
                float[] inputsNow = new float[nInput];
                for (int i = 0; i < nInput; i++) {
                    inputsNow[i] = net.getInput(i);
                }
                assertArrayEquals(bits(x), bits(inputsNow), where + ": inputs");
            }
        } finally {
            other.shutdown();
        }
    }

    /** Mostly zeros of either sign, else small values. */
    static float value(SplittableRandom r) {
        int kind = r.nextInt(6);
        return kind < 2 ? 0f : kind < 4 ? -0f : (float) r.nextInt(-8, 8) / 4;
    }

    /** x with a few inputs changed. */
    static float[] vector(SplittableRandom r, float[] x) {
        float[] v = x.clone();
        for (int k = r.nextInt(4); k >= 0 && v.length > 0; k--) {
            v[r.nextInt(v.length)] = value(r);
        }
        return v;
    }

    static int[] bits(float[] v) {
        int[] bits = new int[v.length];
        for (int i = 0; i < v.length; i++) {
            bits[i] = Float.floatToRawIntBits(v[i]);
        }
        return bits;
    }

    /**
     * A series keeps the sign of a zero as the copying path does: the last vector holds -0.0
     * (or +0.0) where the one before held the other zero, and nothing else changed nearby.
     */
    @ParameterizedTest(name = "{0} after {1}")
    @CsvSource({"-0.0, 0.0", "0.0, -0.0"})
    void seriesKeepTheSignOfZero(float last, float before) {
        int nInput = 64;
        try (Network series = new Network(nInput, 4, 1)) {
            float[] inputs = new float[2 * nInput];
            inputs[5] = before;
            inputs[nInput + 5] = last;
            series.eval(inputs, 2, new float[2]);
            assertEquals(Float.floatToRawIntBits(last), Float.floatToRawIntBits(series.getInput(5)));
            series.eval(Arrays.copyOf(inputs, nInput), 1, new float[1]);
            assertEquals(Float.floatToRawIntBits(before), Float.floatToRawIntBits(series.getInput(5)));
        }
    }

    /** An empty series does nothing, and a closed network refuses series like every call. */
    @Test
    void emptySeriesAndClosedNetworks() {
        try (Network net = new Network(4, 3, 2)) {
            float[] out = {7f, 7f};
            net.eval(new float[0], 0, out);
            assertArrayEquals(new float[] {7f, 7f}, out);
            assertEquals(0f, net.getOutput(0));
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

    /**
     * A view from outputs() is Java memory: after close() it still reads the last outputs, while
     * outputs() itself throws.
     */
    @Test
    void anOutputsViewOutlivesClose() {
        Network net = new Network(2, 3, 2, new float[9], new float[] {0, 0, 0, 0, 0, 0, 1, -1});
        float[] out = new float[2];
        net.eval(new float[] {1, 2}, out);
        FloatBuffer view = net.outputs();
        net.close();
        assertEquals(out[0], view.get(0));
        assertEquals(out[1], view.get(1));
        assertTrue(out[0] > 0.7f && out[1] < 0.3f, out[0] + ", " + out[1]);
        assertThrows(IllegalStateException.class, net::outputs);
    }

    /** A bad call on a working network, with the exception it must throw. */
    static final class BadCall {
        final String name;
        final Class<? extends Throwable> type;
        final String message;
        final Consumer<Network> call;

        BadCall(String name, Class<? extends Throwable> type, String message,
                Consumer<Network> call) {
            this.name = name;
            this.type = type;
            this.message = message;
            this.call = call;
        }

        @Override
        public String toString() {
            return name;
        }
    }

    static List<BadCall> badCalls() {
        double[] wih = new double[15];
        double[] who = new double[8];
        float[] in = new float[4];
        float[] out = new float[2];
        return List.of(
                new BadCall("short input vector", IllegalArgumentException.class,
                        "input holds 3 values; this network has 4 inputs",
                        net -> net.eval(new float[3], out)),
                new BadCall("long output vector", IllegalArgumentException.class,
                        "output holds 3 values; this network has 2 outputs",
                        net -> net.eval(in, new float[3])),
                new BadCall("null input vector", NullPointerException.class, "input is null",
                        net -> net.setInputs(null)),
                new BadCall("null output vector", NullPointerException.class, "output is null",
                        net -> net.getOutputs(null)),
                new BadCall("input past the end", IndexOutOfBoundsException.class,
                        "input 4 does not exist: this network has 4 inputs",
                        net -> net.setInput(4, 1f)),
                new BadCall("negative input", IndexOutOfBoundsException.class,
                        "input -1 does not exist", net -> net.getInput(-1)),
                new BadCall("output past the end", IndexOutOfBoundsException.class,
                        "output 9 does not exist: this network has 2 outputs",
                        net -> net.getOutput(9)),
                new BadCall("NaN input", IllegalArgumentException.class,
                        "input 1 is NaN: inputs must be finite", net -> net.setInput(1, Float.NaN)),
                new BadCall("infinite input", IllegalArgumentException.class,
                        "input 3 is Infinity", net -> net.setInput(3, Float.POSITIVE_INFINITY)),
                new BadCall("infinity in a vector", IllegalArgumentException.class,
                        "input 2 is -Infinity",
                        net -> net.setInputs(new float[] {1, 1, Float.NEGATIVE_INFINITY, 1})),
                new BadCall("NaN in an evaluated vector", IllegalArgumentException.class,
                        "input 0 is NaN", net -> net.eval(new float[] {Float.NaN, 1, 1, 1}, out)),
                new BadCall("null series inputs", NullPointerException.class, "inputs is null",
                        net -> net.eval(null, 1, out)),
                new BadCall("negative series count", IllegalArgumentException.class,
                        "count must be >= 0, got -1", net -> net.eval(in, -1, out)),
                new BadCall("short series inputs", IllegalArgumentException.class,
                        "inputs holds 7 values; 2 vectors of 4 need 8",
                        net -> net.eval(new float[7], 2, new float[4])),
                new BadCall("short series outputs", IllegalArgumentException.class,
                        "outputs holds 3 values; 2 vectors of 2 need 4",
                        net -> net.eval(new float[8], 2, new float[3])),
                new BadCall("one array for series inputs and outputs",
                        IllegalArgumentException.class, "inputs and outputs are the same array",
                        net -> net.eval(in, 1, in)),
                new BadCall("NaN in a later vector of a series", IllegalArgumentException.class,
                        "input 1 of vector 1 is NaN: inputs must be finite",
                        net -> net.eval(new float[] {1, 2, 3, 4, 1, Float.NaN, 3, 4}, 2,
                                new float[4])),
                new BadCall("short input-to-hidden weights", IllegalArgumentException.class,
                        "input-to-hidden weights hold 14 values; a 4-3-2 network needs "
                                + "(4 + 1) x 3 = 15",
                        net -> net.setWeights(new double[14], who)),
                new BadCall("long input-to-hidden weights", IllegalArgumentException.class,
                        "input-to-hidden weights hold 16 values",
                        net -> net.setWeights(new float[16], new float[8])),
                new BadCall("long hidden-to-output weights", IllegalArgumentException.class,
                        "hidden-to-output weights hold 9 values; a 4-3-2 network needs "
                                + "(3 + 1) x 2 = 8",
                        net -> net.setWeights(wih, new double[9])),
                new BadCall("null weights", NullPointerException.class,
                        "the input-to-hidden weights are null", net -> net.setWeights(null, who)),
                new BadCall("NaN weight", IllegalArgumentException.class,
                        "the input-to-hidden weights hold NaN at index 7 (from input 2 to hidden "
                                + "unit 1); weights must be finite floats",
                        net -> net.setWeights(with(wih, 7, Double.NaN), who)),
                new BadCall("infinite output bias", IllegalArgumentException.class,
                        "the hidden-to-output weights hold Infinity at index 7 (the bias of "
                                + "output 1); weights must be finite floats",
                        net -> net.setWeights(new float[15], WeightsFileTest.toFloat(with(who, 7,
                                Double.POSITIVE_INFINITY)))),
                new BadCall("double beyond the float range", IllegalArgumentException.class,
                        "the input-to-hidden weights hold -1.0E39 at index 14 (the bias of hidden "
                                + "unit 2), beyond the float range; weights must be finite floats",
                        net -> net.setWeights(with(wih, 14, -1e39), who)));
    }

    static double[] with(double[] w, int at, double value) {
        double[] copy = w.clone();
        copy[at] = value;
        return copy;
    }

    /**
     * Each bad call throws, with a message, and changes nothing: the inputs keep their values and
     * the next evaluation equals, bit for bit, that of a twin network that never saw the call.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("badCalls")
    void badCallsThrowAndChangeNothing(BadCall bad) {
        SplittableRandom r = new SplittableRandom(5);
        double[] wih = randomWeights(r, 15, 1);
        double[] who = randomWeights(r, 8, 1);
        try (Network net = new Network(4, 3, 2, wih, who);
                Network twin = new Network(4, 3, 2, wih, who)) {
            float[] x = {0.5f, -1f, 0.25f, 2f};
            float[] expected = new float[2];
            float[] actual = new float[2];
            net.eval(x, actual);
            twin.eval(x, expected);
            net.setInput(1, 1.5f);
            twin.setInput(1, 1.5f);
            Throwable e = assertThrows(bad.type, () -> bad.call.accept(net));
            assertTrue(e.getMessage() != null && e.getMessage().contains(bad.message),
                    e.getMessage());
            for (int i = 0; i < 4; i++) {
                assertEquals(twin.getInput(i), net.getInput(i), "input " + i);
            }
            net.eval();
            twin.eval();
            net.getOutputs(actual);
            twin.getOutputs(expected);
            assertArrayEquals(expected, actual);
        }
    }

    /**
     * A whole vector is checked in blocks of 1024 when set, and by the record's sweep when
     * evaluated by copying after an evaluation: a non-finite value is found in either block of a
     * 1500-input vector (in a word of the sweep's marks, at a word's end, past the last whole
     * vector), first of several if need be, and refused with nothing set; extreme finite values
     * pass.
     */
    @ParameterizedTest(name = "copying evaluation: {0}")
    @ValueSource(booleans = {false, true})
    void wholeVectorsAreCheckedForNonFiniteValuesInEveryBlock(boolean copying) {
        try (Network net = new Network(1500, 2, 1)) {
            float[] out = new float[1];
            Consumer<float[]> take = copying ? v -> net.eval(v, out) : net::setInputs;
            float[] good = new float[1500];
            good[0] = Float.MAX_VALUE;
            good[1] = -Float.MAX_VALUE;
            good[1023] = Float.MIN_VALUE;
            good[1024] = -0f;
            good[1499] = 3e38f;
            take.accept(good);
            assertEquals(-0f, net.getInput(1024));
            Object[][] cases = {{5, Float.NaN}, {63, Float.NEGATIVE_INFINITY},
                {1023, Float.POSITIVE_INFINITY}, {1024, Float.NEGATIVE_INFINITY},
                {1499, Float.NaN}};
            for (Object[] c : cases) {
                int at = (Integer) c[0];
                float[] bad = good.clone();
                bad[at] = (Float) c[1];
                bad[1400] = Float.NaN; // a later one is not the one reported
                if (at == 1499) {
                    bad[1400] = 1f;
                }
                bad[700] = 0.5f; // and a change before it is not taken
                IllegalArgumentException e =
                        assertThrows(IllegalArgumentException.class, () -> take.accept(bad));
                assertTrue(e.getMessage().startsWith("input " + at + " is " + c[1]),
                        e.getMessage());
                assertEquals(Float.MAX_VALUE, net.getInput(0));
                assertEquals(-0f, net.getInput(1024));
                assertEquals(0f, net.getInput(700));
                assertEquals(3e38f, net.getInput(1499));
            }
        }
    }

    @Test
    void badSizesAndWeightsAreRefusedAtConstruction() {
        Object[][] cases = {
            // negative sizes: refused by the engine
            {(Executable) () -> new Network(-1, 3, 2), "nInput must be >= 0, got -1"},
            {(Executable) () -> new SharedWeights(2, -3, 1), "nHidden must be >= 0, got -3"},
            // buffers larger than a Java buffer can be, and weights beyond the engine's indexing
            {(Executable) () -> new Network(2147483645, 0, 1), "network too large: 2147483645 inputs"},
            {(Executable) () -> new Network(1, 1, Integer.MAX_VALUE), "network too large: 1 inputs "
                    + "and 2147483647 outputs"},
            {(Executable) () -> new SharedWeights(65535, 32768, 1), "network too large"},
            // weight arrays of another length than the shape needs
            {(Executable) () -> new Network(4, 3, 2, new double[15], new double[7]),
                "the hidden-to-output weights hold 7 values"},
            {(Executable) () -> new Network(4, 3, 2, new double[16], new double[8]),
                "the input-to-hidden weights hold 16 values"},
            {(Executable) () -> new SharedWeights(4, 3, 2, new float[15], new float[9]),
                "the hidden-to-output weights hold 9 values"},
            // non-finite weights, by every constructor
            {(Executable) () -> new Network(4, 3, 2, with(new double[15], 0, Double.NaN),
                    new double[8]), "the input-to-hidden weights hold NaN at index 0 (from input 0"},
            {(Executable) () -> new Network(4, 3, 2, new float[15], WeightsFileTest.toFloat(with(new double[8], 1,
                    Double.NEGATIVE_INFINITY))), "the hidden-to-output weights hold -Infinity"},
            {(Executable) () -> new SharedWeights(4, 3, 2, with(new double[15], 3, 4e38),
                    new double[8]), "the input-to-hidden weights hold 4.0E38 at index 3 (from "
                    + "input 1 to hidden unit 0), beyond the float range"},
            {(Executable) () -> new SharedWeights(4, 3, 2, new float[15], WeightsFileTest.toFloat(with(
                    new double[8], 6, Double.NaN))), "the hidden-to-output weights hold NaN at "
                    + "index 6 (the bias of output 0)"},
        };
        for (Object[] c : cases) {
            String message = assertThrows(IllegalArgumentException.class, (Executable) c[0])
                    .getMessage();
            assertTrue(message.startsWith((String) c[1]), message);
        }
    }

    /** The float[] overloads give the networks of the double[] ones, bit for bit. */
    @Test
    void floatWeightsEqualTheirDoubleValues() {
        SplittableRandom r = new SplittableRandom(11);
        int nInput = 20;
        int nHidden = 9;
        int nOutput = 3;
        float[] wihF = new float[(nInput + 1) * nHidden];
        float[] whoF = new float[(nHidden + 1) * nOutput];
        float[][] later = {new float[wihF.length], new float[whoF.length]};
        for (float[] w : new float[][] {wihF, whoF, later[0], later[1]}) {
            for (int i = 0; i < w.length; i++) {
                w[i] = (float) r.nextDouble(-1, 1);
            }
        }
        double[] wih = WeightBlocks.widen(wihF);
        double[] who = WeightBlocks.widen(whoF);
        try (Network byDouble = new Network(nInput, nHidden, nOutput, wih, who);
                Network byFloat = new Network(nInput, nHidden, nOutput, wihF, whoF);
                SharedWeights shared = new SharedWeights(nInput, nHidden, nOutput, wihF, whoF);
                Network onShared = new Network(shared)) {
            float[] x = new float[nInput];
            float[] expected = new float[nOutput];
            float[] actual = new float[nOutput];
            for (int call = 0; call < 40; call++) {
                if (call == 20) {
                    byDouble.setWeights(WeightBlocks.widen(later[0]),
                            WeightBlocks.widen(later[1]));
                    byFloat.setWeights(later[0], later[1]);
                    shared.setWeights(later[0], later[1]);
                }
                x[call % nInput] = (float) r.nextDouble(-2, 2);
                byDouble.eval(x, expected);
                byFloat.eval(x, actual);
                assertArrayEquals(expected, actual, "own weights, call " + call);
                onShared.eval(x, actual);
                assertArrayEquals(expected, actual, "shared weights, call " + call);
            }
        }
    }

    /**
     * A caller who sets a few inputs per call gets named evaluations: the first evaluation (a
     * new thread) and every 502nd after it take the whole vector, no other, and none leaves the
     * next one to. Read from the network's input state, since the outputs of both paths are the
     * same.
     */
    @Test
    void fewInputsSetPerCallAreEvaluatedByName() throws Exception {
        Field inputs = Network.class.getDeclaredField("inputState");
        inputs.setAccessible(true);
        Field whole = InputState.class.getDeclaredField("whole");
        whole.setAccessible(true);
        Field namedInARow = InputState.class.getDeclaredField("namedInARow");
        namedInARow.setAccessible(true);
        try (Network net = new Network(64, 16, 1)) {
            InputState state = (InputState) inputs.get(net);
            List<Integer> wholeCalls = new ArrayList<>();
            for (int call = 1; call <= 1100; call++) {
                for (int k = 0; k < 4; k++) {
                    net.setInput((call * 7 + k * 13) % 64, call % 3);
                }
                net.eval();
                if (namedInARow.getInt(state) == 0) {
                    wholeCalls.add(call);
                }
                assertFalse(whole.getBoolean(state), "call " + call);
            }
            assertEquals("[1, 503, 1005] of 3", wholeCalls + " of " + wholeCalls.size());
        }
    }

    /**
     * Named and copying evaluations cross by foreign-function downcalls where Java 22 or later
     * runs with native access enabled for this code, by JNI elsewhere: the suite tests the
     * crossing it thinks it tests.
     */
    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"NAMED", "COPIED"})
    void evaluationsCrossByDowncallWhereNativeAccessIsEnabled(String entry) throws Exception {
        Network net = new Network(3, 2, 1); // loads the engine
        net.close();
        boolean enabled = Runtime.version().feature() >= 22 && (Boolean) Module.class
                .getMethod("isNativeAccessEnabled").invoke(Network.class.getModule());
        Field handle = NativeEngine.class.getDeclaredField(entry);
        handle.setAccessible(true);
        boolean downcall = Variant.loaded().isNative() && handle.get(null) != null;
        assertEquals(enabled && Variant.loaded().isNative(), downcall);
    }

    /** The suite tests the engine its run names: the Java engine, or else a native build. */
    @Test
    void runsOnTheEngineOfItsRun() {
        boolean java = "java".equals(System.getProperty("zelk.test.engine"));
        assertEquals(java, Variant.loaded() == Variant.JAVA, Variant.loaded().toString());
        assertEquals(!java, Variant.isAvailable() && Variant.loaded().isNative());
    }

    @Test
    void toStringShowsShapeBuildAndState() {
        String build = Variant.loaded().toString();
        Network own = new Network(3, 4, 2);
        assertEquals("Network[3-4-2, " + build + ", open, own weights]", own.toString());
        own.close();
        assertEquals("Network[3-4-2, " + build + ", closed, own weights]", own.toString());
        try (SharedWeights weights = new SharedWeights(5, 1, 7);
                Network net = new Network(weights)) {
            assertEquals("Network[5-1-7, " + build + ", open, shared weights]", net.toString());
            assertEquals("SharedWeights[5-1-7, " + build + ", open, 1 networks]",
                    weights.toString());
        }
    }

    /**
     * Misuse from threads, and networks dropped without close, in a child JVM each: these used to
     * crash it (close during an evaluation, two threads closing at once), leave a network wrong
     * for good (two threads evaluating one network, a thread writing NaN into the arrays a call
     * reads) or leak without bound.
     */
    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"closeDuringEval", "concurrentClose", "twoThreads", "abandoned",
        "racingArrays"})
    void misuseInAChildJvm(String scenario) throws Exception {
        List<String> options = new ArrayList<>(List.of("-Xmx256m"));
        // the engine this suite runs on
        options.addAll(ChildJvm.forwarded("zelk.bpnet.variant", "zelk.bpnet.library"));
        // -Xcheck:jni hands native code copies of the arrays, which no other thread writes: the
        // racing scenario needs the arrays themselves.
        if (!scenario.equals("racingArrays")) {
            options.add("-Xcheck:jni");
        }
        String output = ChildJvm.start(ChildJvm.java(options,
                ChildJvm.classPath(Network.class, NetworkMisuseProbe.class),
                NetworkMisuseProbe.class, scenario)).finishCleanly();
        assertTrue(output.contains("OK " + scenario + ": "), output);
        System.out.print(output);
    }
}
