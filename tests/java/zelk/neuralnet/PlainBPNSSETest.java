package zelk.neuralnet;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.Buffer;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.FloatBuffer;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.function.Function;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import zelk.test.ChildJvm;

/** The raw natives of one build, in a JVM that loaded that build. */
@Tag("natives")
class PlainBPNSSETest {
    static final Variant VARIANT = Variant.loaded();

    /** The loaded library and its Variant are the build of the row this run was given. */
    @Test
    void isTheBuildOfItsRowInTheBuildTable() {
        assertEquals(Integer.getInteger("zelk.test.variantCode", -1), PlainBPNSSE.getInfo());
        assertEquals(Integer.getInteger("zelk.test.lanes", -1), VARIANT.lanes());
        assertEquals(Integer.getInteger("zelk.test.fused", -1) == 1, VARIANT.fused());
    }

    @ParameterizedTest(name = "{0} inputs, {1} hidden, {2} outputs")
    @CsvSource({"30, 8, 1", "50, 13, 3", "17, 24, 5", "64, 3, 2", "0, 3, 1", "5, 0, 2", "9, 4, 0"})
    void matchesTheJavaReferenceBitForBitAcrossResets(int nInput, int nHidden, int nOutput) {
        Random rng = new Random(nInput * 1000 + nHidden);
        JavaReference reference = new JavaReference(VARIANT, nInput, nHidden, nOutput);
        try (RawNetwork net = new RawNetwork(nInput, nHidden, nOutput)) {
            double[] wih = RawNetwork.randomWeights(rng, (nInput + 1) * nHidden, 1);
            double[] who = RawNetwork.randomWeights(rng, (nHidden + 1) * nOutput, 2);
            PlainBPNSSE.copyWeights(net.handle, wih, who);
            reference.setWeights(wih, who);
            float[] input = new float[nInput];
            RawNetwork.perturb(rng, input, nInput);
            for (int call = 1; call <= 1300; call++) {
                float[] expected = reference.eval(input);
                float[] actual = net.eval(input);
                for (int o = 0; o < nOutput; o++) {
                    assertEquals(Float.floatToRawIntBits(expected[o]), Float.floatToRawIntBits(actual[o]),
                            "output " + o + " of call " + call);
                }
                RawNetwork.perturb(rng, input, call % 10);
            }
        }
    }

    /**
     * Series of varied lengths against the Java reference and against a twin network fed single
     * calls: the same output bits, and the same buffers afterwards (contents and roles), with
     * periodic resets inside series, on their last call and on the first or second of a pair.
     */
    @ParameterizedTest(name = "{0} inputs, {1} hidden, {2} outputs")
    @CsvSource({"30, 8, 1", "50, 13, 3", "17, 24, 5", "0, 3, 2"})
    void seriesMatchTheReferenceAndSingleCalls(int nInput, int nHidden, int nOutput) {
        Random rng = new Random(nInput * 7 + nHidden);
        JavaReference reference = new JavaReference(VARIANT, nInput, nHidden, nOutput);
        try (RawNetwork net = new RawNetwork(nInput, nHidden, nOutput);
                RawNetwork twin = new RawNetwork(nInput, nHidden, nOutput)) {
            double[] wih = RawNetwork.randomWeights(rng, (nInput + 1) * nHidden, 1);
            double[] who = RawNetwork.randomWeights(rng, (nHidden + 1) * nOutput, 2);
            PlainBPNSSE.copyWeights(net.handle, wih, who);
            PlainBPNSSE.copyWeights(twin.handle, wih, who);
            reference.setWeights(wih, who);
            float[] input = new float[nInput];
            int calls = 0;
            for (int count : new int[] {1, 2, 7, 250, 242, 502, 3, 2, 1, 0, 5}) {
                float[] inputs = new float[count * nInput];
                float[] expected = new float[count * nOutput];
                for (int c = 0; c < count; c++) {
                    RawNetwork.perturb(rng, input, (calls + c) % 6);
                    System.arraycopy(input, 0, inputs, c * nInput, nInput);
                    System.arraycopy(reference.eval(input), 0, expected, c * nOutput, nOutput);
                    twin.eval(input);
                }
                float[] outputs = new float[count * nOutput + 1];
                outputs[count * nOutput] = 42f;  // past the outputs: left alone
                Series.eval(net.handle, inputs, count, outputs);
                calls += count;
                for (int k = 0; k < count * nOutput; k++) {
                    assertEquals(Float.floatToRawIntBits(expected[k]), Float.floatToRawIntBits(outputs[k]),
                            "output " + k % Math.max(nOutput, 1) + " of call " + (calls - count + k / nOutput + 1));
                }
                assertEquals(42f, outputs[count * nOutput]);
                String after = "after the series ending at call " + calls;
                assertArrayEquals(bitsOf(twin.a, nInput + 1), bitsOf(net.a, nInput + 1), after);
                assertArrayEquals(bitsOf(twin.b, nInput + 1), bitsOf(net.b, nInput + 1), after);
                assertArrayEquals(bitsOf(twin.out, nOutput), bitsOf(net.out, nOutput), after);
                net.calls += count;  // the roles now follow the calls made: one more check of them
                assertArrayEquals(twin.eval(input), net.eval(input), after);
                calls++;
                reference.eval(input);
            }
        }
    }

    private static int[] bitsOf(java.nio.ByteBuffer buffer, int floats) {
        int[] bits = new int[floats];
        for (int i = 0; i < floats; i++) {
            bits[i] = buffer.getInt(4 * i);
        }
        return bits;
    }

    @Test
    void theInputBuffersExchangeRolesAfterEveryEvaluation() {
        try (RawNetwork net = new RawNetwork(5, 8, 2)) {
            Random rng = new Random(1);
            PlainBPNSSE.copyWeights(net.handle, RawNetwork.randomWeights(rng, 48, 1),
                    RawNetwork.randomWeights(rng, 18, 1));
            float[] input = {0.5f, -0.25f, 1f, 0f, 2f};
            float[] first = net.eval(input);  // from A
            assertEquals(1f, net.a.getFloat(4 * 5), "bias slot of the evaluated buffer");
            float[] second = net.eval(input);  // the same vector, from B
            assertArrayEquals(first, second);
            net.a.putFloat(0, 7f);  // A is current again: the change is seen
            PlainBPNSSE.eval(net.handle);
            assertNotEquals(first[0], net.out.getFloat(0));
        }
    }

    @Test
    void weightsImportedThroughOneNetworkReachEveryNetworkOnTheBlocks() {
        Random rng = new Random(2);
        int nInput = 40, nHidden = 12, nOutput = 2;
        try (RawNetwork first = new RawNetwork(nInput, nHidden, nOutput);
                RawNetwork second = new RawNetwork(nInput, nHidden, nOutput, first.wih, first.who);
                RawNetwork other = new RawNetwork(nInput, nHidden, nOutput)) {
            assertEquals(first.wih, PlainBPNSSE.getWIH(second.handle));
            double[] wih = RawNetwork.randomWeights(rng, (nInput + 1) * nHidden, 1);
            double[] who = RawNetwork.randomWeights(rng, (nHidden + 1) * nOutput, 1);
            PlainBPNSSE.copyWeights(first.handle, wih, who);
            float[] input = new float[nInput];
            for (int call = 0; call < 30; call++) {
                RawNetwork.perturb(rng, input, 3);
                first.eval(input);
                second.eval(input);
            }
            // New weights through the second network: the next evaluation of both equals a
            // from-scratch evaluation with them.
            double[] wih2 = RawNetwork.randomWeights(rng, wih.length, 1);
            PlainBPNSSE.copyWeights(second.handle, wih2, who);
            RawNetwork.perturb(rng, input, 2);
            assertArrayEquals(fromScratch(wih2, who, input), first.eval(input));
            assertArrayEquals(fromScratch(wih2, who, input), second.eval(input));
            // Pointing a network at other blocks does the same.
            double[] wih3 = RawNetwork.randomWeights(rng, wih.length, 1);
            PlainBPNSSE.copyWeights(other.handle, wih3, who);
            PlainBPNSSE.setWIH(first.handle, other.wih);
            assertEquals(other.wih, PlainBPNSSE.getWIH(first.handle));
            RawNetwork.perturb(rng, input, 1);
            assertArrayEquals(fromScratch(wih3, who, input), first.eval(input));
            PlainBPNSSE.setWIH(first.handle, second.wih);  // back, before the handles are freed
        }
    }

    /** Direct FloatBuffers of exactly the needed size work as ByteBuffers do, to the bit. */
    @Test
    void floatBuffersGiveTheBitsOfByteBuffers() {
        Random rng = new Random(3);
        int nInput = 37, nHidden = 13, nOutput = 3;
        try (RawNetwork bytes = new RawNetwork(nInput, nHidden, nOutput);
                RawNetwork floats = new RawNetwork(nInput, nHidden, nOutput, bytes.wih, bytes.who)) {
            FloatBuffer a = floatView(nInput + 1), b = floatView(nInput + 1), out = floatView(nOutput);
            PlainBPNSSE.setInOut(floats.handle, a, b, out);
            PlainBPNSSE.copyWeights(bytes.handle, RawNetwork.randomWeights(rng, (nInput + 1) * nHidden, 1),
                    RawNetwork.randomWeights(rng, (nHidden + 1) * nOutput, 1));
            float[] input = new float[nInput];
            for (int call = 0; call < 1100; call++) {
                RawNetwork.perturb(rng, input, 3);
                FloatBuffer current = call % 2 == 0 ? a : b;
                for (int i = 0; i < nInput; i++) {
                    current.put(i, input[i]);
                }
                PlainBPNSSE.eval(floats.handle);
                float[] expected = bytes.eval(input);
                for (int o = 0; o < nOutput; o++) {
                    assertEquals(Float.floatToRawIntBits(expected[o]), Float.floatToRawIntBits(out.get(o)),
                            "output " + o + " of call " + call);
                }
            }
        }
    }

    private static FloatBuffer floatView(int n) {
        return RawNetwork.floats(n).slice(0, 4 * n).order(ByteOrder.nativeOrder()).asFloatBuffer();
    }

    /** Every buffer type's capacity counts its own elements: just enough is taken, one less refused. */
    @ParameterizedTest(name = "{0}")
    @CsvSource({"byte, 1", "char, 2", "short, 2", "int, 4", "float, 4", "long, 8", "double, 8"})
    void capacitiesCountElementsOfTheBuffersType(String type, int bytes) {
        Function<ByteBuffer, Buffer> view = switch (type) {
            case "byte" -> bb -> bb;
            case "char" -> ByteBuffer::asCharBuffer;
            case "short" -> ByteBuffer::asShortBuffer;
            case "int" -> ByteBuffer::asIntBuffer;
            case "float" -> ByteBuffer::asFloatBuffer;
            case "long" -> ByteBuffer::asLongBuffer;
            default -> ByteBuffer::asDoubleBuffer;
        };
        try (RawNetwork net = new RawNetwork(6, 4, 3)) {  // inputs: 28 bytes each, output: 12
            for (int missing = 0; missing <= 1; missing++) {
                int inputElements = (28 + bytes - 1) / bytes - missing, outputElements = (12 + bytes - 1) / bytes;
                Buffer a = view.apply(RawNetwork.floats(8).slice(0, inputElements * bytes));
                Buffer b = view.apply(RawNetwork.floats(8).slice(0, inputElements * bytes));
                Buffer out = view.apply(RawNetwork.floats(8).slice(0, outputElements * bytes));
                assertEquals(inputElements, a.capacity());
                if (missing == 0) {
                    PlainBPNSSE.setInOut(net.handle, a, b, out);
                } else {
                    IllegalArgumentException e = assertThrows(IllegalArgumentException.class,
                            () -> PlainBPNSSE.setInOut(net.handle, a, b, out));
                    assertTrue(e.getMessage().contains("input buffer holds " + inputElements * bytes + " bytes"),
                            e.getMessage());
                }
            }
        }
    }

    private static float[] fromScratch(double[] wih, double[] who, float[] input) {
        JavaReference r = new JavaReference(VARIANT, input.length, wih.length / (input.length + 1),
                who.length / (wih.length / (input.length + 1) + 1));
        r.setWeights(wih, who);
        return r.eval(input);
    }

    /**
     * Bad calls of each kind of JNI work (an exception thrown from native code, direct buffers,
     * critical arrays, weight-block handles, references the network holds), in a child JVM under
     * -Xcheck:jni, so that a call that brings the JVM down fails this test instead of ending the
     * suite, and a JNI call made wrongly fails it too. Each must throw the expected exception and
     * leave the network evaluating exactly as before. The whole table of bad calls is the C++
     * suite's (tests/cpp/engine_test.cpp); these are the cases a real JVM can tell more of.
     */
    @Test
    void badCallsThrowAndLeaveTheNetworkAsItWas() throws Exception {
        List<String> options = new ArrayList<>(List.of("-Xcheck:jni"));
        options.addAll(ChildJvm.forwarded("zelk.bpnet.library"));
        String output = ChildJvm.start(ChildJvm.java(options,
                ChildJvm.classPath(PlainBPNSSE.class, BadCallProbe.class), BadCallProbe.class))
                .finishCleanly();
        assertTrue(output.lines().anyMatch(l -> l.matches("all \\d+ cases passed")), output);
    }
}
