package zelk.neuralnet;

import java.io.IOException;
import java.lang.ref.WeakReference;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.channels.FileChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.Arrays;
import java.util.List;
import java.util.Random;

/**
 * Makes bad calls of each kind of JNI work on a working network and checks the exception and that
 * the network still evaluates exactly as a reference that never saw the call (the whole table of
 * bad calls is the C++ suite's). Run in its own JVM, under -Xcheck:jni:
 * prints one line per failed case and a summary, and exits with 0 only when every case ran and
 * passed.
 */
final class BadCallProbe {
    static final Variant VARIANT = Variant.loaded();

    interface Call {
        void run(RawNetwork net) throws Throwable;
    }

    private static int failures;
    private static int passed;

    public static void main(String[] args) throws IOException, InterruptedException {
        int align = VARIANT.vectorBytes();
        double[] wih = new double[7 * 10];
        ByteBuffer ok = RawNetwork.floats(8);
        // An exception thrown from native code, with a value returned or none
        expect("negative nInput", IllegalArgumentException.class, "nInput must be >= 0, got -1",
                net -> check(PlainBPNSSE.ConsNet(-1, 4, 2) == 0));
        expect("zero handle: eval", IllegalArgumentException.class, "network handle is 0", net -> PlainBPNSSE.eval(0));
        expect("eval before setInOut", IllegalStateException.class, "call setInOut before eval", net -> {
            long fresh = PlainBPNSSE.ConsNet(2, 2, 1);
            try {
                PlainBPNSSE.eval(fresh);
            } finally {
                PlainBPNSSE.free(PlainBPNSSE.getWIH(fresh), PlainBPNSSE.getWHO(fresh));
                PlainBPNSSE.free(fresh);
            }
        });
        // Weight-block handles
        expect("adopting the blocks of a smaller network", IllegalArgumentException.class,
                "needs an input-to-hidden block for nInput 6, nHidden 10; got an input-to-hidden block for nInput 2, nHidden 3",
                net -> {
                    try (RawNetwork small = new RawNetwork(2, 3, 1)) {
                        PlainBPNSSE.ConsNet(6, 10, 3, small.wih, small.who);
                    }
                });
        expect("a hidden-to-output block to setWIH", IllegalArgumentException.class,
                "needs an input-to-hidden block for nInput 6, nHidden 10; got a hidden-to-output block",
                net -> PlainBPNSSE.setWIH(net.handle, net.who));
        // Direct buffers as a JVM makes them: a heap buffer has no address, a view's capacity
        // counts its own elements, read-only is asked of the buffer's class
        expect("heap buffer", IllegalArgumentException.class, "input buffer must be a direct buffer",
                net -> PlainBPNSSE.setInOut(net.handle, ByteBuffer.allocate(64), ok, ok));
        expect("misaligned input buffer", IllegalArgumentException.class, "not a multiple of " + align + " bytes",
                net -> PlainBPNSSE.setInOut(net.handle, ok, RawNetwork.floats(16).slice(align / 2, 32), ok));
        expect("short float buffer", IllegalArgumentException.class, "input buffer holds 24 bytes; this network needs at least 28",
                net -> PlainBPNSSE.setInOut(net.handle,
                        RawNetwork.floats(8).slice(0, 24).order(ByteOrder.nativeOrder()).asFloatBuffer(),
                        RawNetwork.floats(7), RawNetwork.floats(3)));
        expect("read-only direct buffer", IllegalArgumentException.class, "output buffer is read-only",
                net -> PlainBPNSSE.setInOut(net.handle, RawNetwork.floats(7), RawNetwork.floats(7),
                        RawNetwork.floats(3).asReadOnlyBuffer()));
        Path file = Files.createTempFile("bpnet-readonly", ".bin");
        Files.write(file, new byte[4096]);
        try (FileChannel channel = FileChannel.open(file, StandardOpenOption.READ)) {
            ByteBuffer mapped = channel.map(FileChannel.MapMode.READ_ONLY, 0, 4096);
            expect("read-only mapping", IllegalArgumentException.class, "output buffer is read-only",
                    net -> PlainBPNSSE.setInOut(net.handle, RawNetwork.floats(7), RawNetwork.floats(7), mapped));
        } finally {
            Files.delete(file);
        }
        // Arrays taken critically: the exception is thrown once the arrays are released
        expect("short hidden-to-output weights", IllegalArgumentException.class, "holds 32 values; this network needs 33",
                net -> PlainBPNSSE.copyWeights(net.handle, wih, new double[32]));
        expect("series: one array for both", IllegalArgumentException.class, "inputs and outputs are the same array",
                net -> {
                    float[] both = new float[12];
                    Series.eval(net.handle, both, 1, both);
                });
        expect("series: infinity in its second vector", IllegalArgumentException.class,
                "input 2 of vector 1 is Infinity: inputs must be finite",
                net -> {
                    float[] inputs = new float[12];
                    inputs[8] = Float.POSITIVE_INFINITY;
                    Series.eval(net.handle, inputs, 2, new float[6]);
                });
        expect("series: null inputs", NullPointerException.class, "inputs array is null",
                net -> Series.eval(net.handle, null, 1, new float[3]));
        PlainBPNSSE.free(0);  // these do nothing
        PlainBPNSSE.free(0, 0);
        boundBuffersStayReachable();
        System.out.println(failures == 0 ? "all " + passed + " cases passed" : failures + " cases failed");
        System.exit(failures == 0 ? 0 : 1);
    }

    /**
     * A network keeps the buffers bound to it reachable, however the caller drops them: the GC
     * must not free memory that eval writes. Rebinding and freeing let go of them.
     */
    private static void boundBuffersStayReachable() throws InterruptedException {
        Random rng = new Random(11);
        double[] wih = RawNetwork.randomWeights(rng, 7 * 10, 1), who = RawNetwork.randomWeights(rng, 11 * 3, 1);
        long net = PlainBPNSSE.ConsNet(6, 10, 3);
        long wihBlock = PlainBPNSSE.getWIH(net), whoBlock = PlainBPNSSE.getWHO(net);
        String problem;
        try {
            PlainBPNSSE.copyWeights(net, wih, who);
            List<WeakReference<ByteBuffer>> first = bindNewBuffers(net);
            for (int i = 0; i < 5; i++) {
                System.gc();
                Thread.sleep(10);
            }
            problem = evaluatesIntoItsOwnBuffers(net, first, wih, who);
            if (problem == null) {
                bindNewBuffers(net);
                problem = collected(first) ? null : "rebinding kept the buffers bound before reachable";
            }
            if (problem == null) {
                List<WeakReference<ByteBuffer>> second = bindNewBuffers(net);
                PlainBPNSSE.free(net);
                net = 0;
                problem = collected(second) ? null : "free kept the bound buffers reachable";
            }
        } finally {
            PlainBPNSSE.free(net);
            PlainBPNSSE.free(wihBlock, whoBlock);
        }
        if (problem == null) {
            passed++;
        } else {
            failures++;
            System.out.println("bound buffers dropped by the caller: " + problem);
        }
    }

    /** Binds three new buffers and keeps only weak references to them. */
    private static List<WeakReference<ByteBuffer>> bindNewBuffers(long net) {
        ByteBuffer a = RawNetwork.floats(7), b = RawNetwork.floats(7), out = RawNetwork.floats(3);
        PlainBPNSSE.setInOut(net, a, b, out);
        return List.of(new WeakReference<>(a), new WeakReference<>(b), new WeakReference<>(out));
    }

    private static String evaluatesIntoItsOwnBuffers(long net, List<WeakReference<ByteBuffer>> bound,
            double[] wih, double[] who) {
        ByteBuffer a = bound.get(0).get(), out = bound.get(2).get();
        if (a == null || bound.get(1).get() == null || out == null) {
            return "the GC collected a buffer the network writes";
        }
        ByteBuffer[] others = {RawNetwork.floats(7), RawNetwork.floats(7), RawNetwork.floats(3)};
        float[] input = {0.5f, 0.25f, 0f, 0f, 1f, -1f};
        for (int i = 0; i < input.length; i++) {
            a.putFloat(4 * i, input[i]);
        }
        PlainBPNSSE.eval(net);
        JavaReference reference = new JavaReference(VARIANT, 6, 10, 3);
        reference.setWeights(wih, who);
        float[] expected = reference.eval(input);
        for (int o = 0; o < 3; o++) {
            if (Float.floatToRawIntBits(out.getFloat(4 * o)) != Float.floatToRawIntBits(expected[o])) {
                return "output " + o + " is " + out.getFloat(4 * o) + ", not " + expected[o];
            }
        }
        for (ByteBuffer other : others) {
            for (int i = 0; i < other.capacity(); i++) {
                if (other.get(i) != 0) {
                    return "eval wrote into a buffer it was never given";
                }
            }
        }
        return null;
    }

    /** Whether the GC collects all the buffers within a few collections. */
    private static boolean collected(List<WeakReference<ByteBuffer>> buffers) throws InterruptedException {
        for (int i = 0; i < 50; i++) {
            if (buffers.stream().allMatch(r -> r.get() == null)) {
                return true;
            }
            System.gc();
            Thread.sleep(10);
        }
        return false;
    }

    private static void check(boolean condition) {
        if (!condition) {
            throw new AssertionError("a failed call returned a value other than 0");
        }
    }

    private static void expect(String name, Class<? extends Throwable> type, String messagePart, Call call) {
        Random rng = new Random(name.hashCode());
        double[] wih = RawNetwork.randomWeights(rng, 7 * 10, 1), who = RawNetwork.randomWeights(rng, 11 * 3, 1);
        JavaReference reference = new JavaReference(VARIANT, 6, 10, 3);
        reference.setWeights(wih, who);
        try (RawNetwork net = new RawNetwork(6, 10, 3)) {
            PlainBPNSSE.copyWeights(net.handle, wih, who);
            float[] input = {0.5f, 0.25f, 0f, 0f, 1f, -1f};
            net.eval(input);
            reference.eval(input);
            String problem = null;
            try {
                call.run(net);
                problem = "no exception";
            } catch (Throwable t) {
                if (!type.isInstance(t)) {
                    problem = "threw " + t;
                } else if (t.getMessage() == null || !t.getMessage().contains(messagePart)) {
                    problem = "message \"" + t.getMessage() + "\" lacks \"" + messagePart + "\"";
                }
            }
            input[2] = 0.75f;
            float[] expected = reference.eval(input);
            float[] actual = net.eval(input);
            if (problem == null && !Arrays.equals(expected, actual)) {
                problem = "the network changed: " + Arrays.toString(actual) + " instead of " + Arrays.toString(expected);
            }
            if (problem == null) {
                passed++;
            } else {
                failures++;
                System.out.println(name + ": " + problem);
            }
        }
    }
}
