package zelk.bench;

import java.io.IOException;
import java.io.PrintWriter;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.lang.reflect.Constructor;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.FloatBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.BrokenBarrierException;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.CyclicBarrier;
import zelk.neuralnet.Network;
import zelk.neuralnet.PlainBPNSSE;

/**
 * Times, in one JVM and against the one bpnet build it loaded: eval through JNI with direct
 * buffers (the caller writing the whole vector, or only the inputs that changed), the same
 * through {@link Network}, a plain-Java incremental implementation of the same algorithm, a dense
 * plain-Java forward pass, an empty native call, and two threads evaluating networks that share
 * one weight pair against one thread. With {@code --vector-peer} (a JDK 25 or newer, the class
 * VectorIncremental on the class path, {@code --add-modules jdk.incubator.vector}), eval through
 * JNI against the Vector API implementation of the same algorithm instead. With
 * {@code -Dzelk.bpnet.variant=java} (and the sse build named for the raw natives, whose bits it
 * must give), the measures through {@link Network} time the Java engine. Each measurement is
 * warmed up, then timed in several rounds that interleave all measurements; the median round
 * counts.
 *
 * <p>Usage: {@code java -Dzelk.bpnet.library=<libbpnet_X.so>
 * -Dzelk.bench.loop.library=<libbpnet_benchloop.so> zelk.bench.EvalBench <out.csv> [--quick]
 * [--shapes 768x256x1,...] [--changes 0,6,all,...] [--vector-peer]}
 */
public final class EvalBench {
    private static final double TOLERANCE = 1e-4;
    /** Every implementation of a shape and k is fed the same vectors. */
    private static final long SEED = 11;

    private final long warmNanos;
    private final long roundNanos;
    private final int rounds;

    private EvalBench(boolean quick) {
        warmNanos = quick ? 30_000_000L : 300_000_000L; // the JIT needs a while for the Vector API
        roundNanos = quick ? 1_000_000L : 20_000_000L;
        rounds = quick ? 3 : 9;
    }

    // ---- the implementations, each driven as its caller drives it ----------------------------

    /** One network of the loaded build with its three direct buffers. */
    static final class NativeNet {
        final long handle;
        final int nInput;
        final ByteBuffer[] buffers = new ByteBuffer[2];
        final FloatBuffer[] inputs = new FloatBuffer[2];
        final FloatBuffer output;
        int calls;

        /** A network with new weight blocks, loaded from {@code w}. */
        NativeNet(Workload.Shape s, Workload.Weights w) {
            this(s, PlainBPNSSE.ConsNet(s.nInput(), s.nHidden(), s.nOutput()));
            PlainBPNSSE.copyWeights(handle, w.wih, w.who);
        }

        /** A network that uses the weight blocks of {@code other}. */
        NativeNet(Workload.Shape s, NativeNet other) {
            this(s, PlainBPNSSE.ConsNet(s.nInput(), s.nHidden(), s.nOutput(),
                    PlainBPNSSE.getWIH(other.handle), PlainBPNSSE.getWHO(other.handle)));
        }

        private NativeNet(Workload.Shape s, long handle) {
            this.handle = handle;
            this.nInput = s.nInput();
            ByteBuffer a = alignedBuffer(s.nInput() + 1);
            ByteBuffer b = alignedBuffer(s.nInput() + 1);
            ByteBuffer out = alignedBuffer(Math.max(1, s.nOutput()));
            PlainBPNSSE.setInOut(handle, a, b, out);
            buffers[0] = a;
            buffers[1] = b;
            inputs[0] = a.asFloatBuffer();
            inputs[1] = b.asFloatBuffer();
            output = out.asFloatBuffer();
        }

        private static ByteBuffer alignedBuffer(int floats) {
            int bytes = (floats * 4 + 63) / 64 * 64;
            return ByteBuffer.allocateDirect(bytes + 64).alignedSlice(64).order(ByteOrder.nativeOrder());
        }

        /** One call: the whole vector into the buffer that is current for it, then eval. */
        void call(float[] v) {
            inputs[calls++ & 1].put(0, v, 0, nInput);
            PlainBPNSSE.eval(handle);
        }

        /**
         * One call writing only what differs from the vector that the current buffer holds, the
         * one of two calls ago: the inputs changed by this call and by the previous one; the whole
         * vector on the first two calls, on the call after each rebuild, which zeroes the buffer
         * (every 502nd call), and when every input changes.
         */
        void callSparse(InputSequence seq) {
            float[] v = seq.next();
            FloatBuffer in = inputs[calls & 1];
            int n = seq.changesPerCall();
            if (calls < 2 || calls % 502 == 0 || n == nInput) {
                in.put(0, v, 0, nInput);
            } else {
                for (int back = 1; back >= 0; back--) {
                    for (int j = 0; j < n; j++) {
                        int i = seq.changedInput(back, j);
                        in.put(i, v[i]);
                    }
                }
            }
            calls++;
            PlainBPNSSE.eval(handle);
        }

        float output(int o) {
            return output.get(o);
        }

        void free() {
            PlainBPNSSE.free(handle);
        }

        void freeWeights() {
            PlainBPNSSE.free(PlainBPNSSE.getWIH(handle), PlainBPNSSE.getWHO(handle));
        }
    }

    /** A timed measurement: runs the given number of calls. */
    abstract static class Case {
        final String measure;
        final Workload.Shape shape;
        final int k;
        /** Whether its outputs must equal the loaded build's bit for bit (else within rounding). */
        final boolean sameBuild;
        int batch = 1;
        final List<Double> nsPerCall = new ArrayList<>();
        float sink;
        /** Time that run() spent on work the measurement leaves out, since the last reading. */
        long untimedNanos;

        Case(String measure, Workload.Shape shape, int k, boolean sameBuild) {
            this.measure = measure;
            this.shape = shape;
            this.k = k;
            this.sameBuild = sameBuild;
        }

        abstract void run(int calls);

        /** Output {@code o} of the last call. */
        abstract float output(int o);

        String shapeName() {
            return shape == null ? "-" : shape.name();
        }

        String kName() {
            return shape == null ? "-" : Workload.changesName(k);
        }
    }

    /**
     * Eval through JNI, the caller writing the whole vector, or ({@code sparse}) only what the
     * current buffer lacks: the fewest writes of the raw path, what a zero-copy wrapper does at best.
     */
    static final class JniCase extends Case {
        final NativeNet net;
        final InputSequence seq;
        final boolean sparse;

        JniCase(String measure, Workload.Shape s, int k, NativeNet net, InputSequence seq, boolean sparse) {
            super(measure, s, k, true);
            this.net = net;
            this.seq = seq;
            this.sparse = sparse;
        }

        @Override
        void run(int calls) {
            float acc = 0;
            for (int c = 0; c < calls; c++) {
                if (sparse) {
                    net.callSparse(seq);
                } else {
                    net.call(seq.next());
                }
                acc += net.output(0);
            }
            sink += acc;
        }

        @Override
        float output(int o) {
            return net.output(o);
        }
    }

    /**
     * A caller who names its changes: the changed inputs set one by one, eval, an output read.
     * The library's own wrapper (zero-copy) or a Java peer that is given the same knowledge.
     */
    static final class NamedCase extends Case {
        final NamedNetwork net;
        final InputSequence seq;

        NamedCase(String measure, Workload.Shape s, int k, NamedNetwork net, InputSequence seq,
                boolean sameBuild) {
            super(measure, s, k, sameBuild);
            this.net = net;
            this.seq = seq;
            float[] start = seq.current(); // each call then sets only what it changes
            for (int i = 0; i < start.length; i++) {
                net.setInput(i, start[i]);
            }
        }

        @Override
        void run(int calls) {
            float acc = 0;
            int n = seq.changesPerCall();
            for (int c = 0; c < calls; c++) {
                float[] v = seq.next();
                for (int j = 0; j < n; j++) {
                    int i = seq.changedInput(0, j);
                    net.setInput(i, v[i]);
                }
                net.eval();
                acc += net.output(0);
            }
            sink += acc;
        }

        @Override
        float output(int o) {
            return net.output(o);
        }
    }

    /**
     * A caller who hands each call's changes over as two arrays, indices and values, in one
     * call that also evaluates; then reads an output.
     */
    static final class ChangesCase extends Case {
        final ChangesNetwork net;
        final InputSequence seq;

        ChangesCase(String measure, Workload.Shape s, int k, ChangesNetwork net, InputSequence seq) {
            super(measure, s, k, false);
            this.net = net;
            this.seq = seq;
            net.start(seq.current());
        }

        @Override
        void run(int calls) {
            float acc = 0;
            int n = seq.changesPerCall();
            int[] index = seq.indices();
            float[] value = seq.values();
            for (int c = 0; c < calls; c++) {
                seq.next();
                net.eval(index, value, seq.lastFrom(), n);
                acc += net.output(0);
            }
            sink += acc;
        }

        @Override
        float output(int o) {
            return net.output(o);
        }
    }

    /** The library's wrapper as a caller who names its changes uses it. */
    static final class WrappedNetwork implements NamedNetwork {
        final Network net;

        WrappedNetwork(Workload.Shape s, Workload.Weights w) {
            net = new Network(s.nInput(), s.nHidden(), s.nOutput(), w.wih, w.who);
        }

        @Override
        public void setInput(int i, float value) {
            net.setInput(i, value);
        }

        @Override
        public void eval() {
            net.eval();
        }

        @Override
        public float output(int o) {
            return net.getOutput(o);
        }
    }

    /** The library's copying call, as a caller holding whole vectors uses it. */
    static final class CopyingNetwork implements WholeNetwork {
        final Network net;
        final float[] outputs;

        CopyingNetwork(Network net) {
            this.net = net;
            outputs = new float[net.outputSize()];
        }

        /** {@code inputs} is the vector itself: {@code from} is 0. */
        @Override
        public void eval(float[] inputs, int from) {
            net.eval(inputs, outputs);
        }

        @Override
        public float output(int o) {
            return outputs[o];
        }
    }

    /**
     * Whole vectors, one array changed in place: the library's copying call ({@code sameBuild})
     * or a Java peer.
     */
    static final class WholeCase extends Case {
        final WholeNetwork net;
        final InputSequence seq;

        WholeCase(String measure, Workload.Shape s, int k, WholeNetwork net, InputSequence seq, boolean sameBuild) {
            super(measure, s, k, sameBuild);
            this.net = net;
            this.seq = seq;
        }

        @Override
        void run(int calls) {
            float acc = 0;
            for (int c = 0; c < calls; c++) {
                net.eval(seq.next(), 0);
                acc += net.output(0);
            }
            sink += acc;
        }

        @Override
        float output(int o) {
            return net.output(o);
        }
    }

    /**
     * Blocks of BLOCK consecutive vectors, each built untimed, then evaluated: by the library's
     * series ({@code peer} null) or by a Java peer vector after vector. Times are per vector.
     */
    static final class BlocksCase extends Case {
        static final int BLOCK = 64;
        final Network net;
        final WholeNetwork peer;
        final InputSequence seq;
        final float[] inputs;
        final float[] outputs;

        BlocksCase(String measure, Workload.Shape s, int k, Network net, WholeNetwork peer,
                InputSequence seq) {
            super(measure, s, k, peer == null);
            this.net = net;
            this.peer = peer;
            this.seq = seq;
            inputs = new float[BLOCK * s.nInput()];
            outputs = new float[BLOCK * s.nOutput()];
        }

        @Override
        void run(int calls) {
            float acc = 0;
            int n = shape.nInput();
            for (int done = 0; done < calls; ) {
                int count = Math.min(BLOCK, calls - done);
                long t0 = System.nanoTime();
                for (int c = 0; c < count; c++) {
                    System.arraycopy(seq.next(), 0, inputs, c * n, n);
                }
                untimedNanos += System.nanoTime() - t0;
                if (peer == null) {
                    net.eval(inputs, count, outputs);
                    acc += outputs[(count - 1) * shape.nOutput()];
                } else {
                    for (int c = 0; c < count; c++) {
                        peer.eval(inputs, c * n);
                    }
                    acc += peer.output(0);
                }
                done += count;
            }
            sink += acc;
        }

        @Override
        float output(int o) {
            return peer == null ? net.getOutput(o) : peer.output(o);
        }
    }

    /** The same caller loop as JniCase, run natively: the yardstick for the cost of JNI. */
    static final class NativeLoopCase extends Case {
        final NativeNet net;
        final ByteBuffer seq;
        final long eval;

        NativeLoopCase(Workload.Shape s, int k, NativeNet net, InputSequence seq, long eval) {
            super("native-loop-eval", s, k, true);
            this.net = net;
            this.seq = seq.export();
            this.eval = eval;
        }

        @Override
        void run(int calls) {
            NativeLoop.run(eval, net.handle, net.buffers[0], net.buffers[1], seq, net.calls & 1, calls);
            net.calls += calls;
            sink += net.output(0);
        }

        @Override
        float output(int o) {
            return net.output(o);
        }
    }

    /** A plain-Java network driven like the native one: the whole vector written each call. */
    static final class JavaCase extends Case {
        final JavaNetwork net;
        final InputSequence seq;

        JavaCase(String name, Workload.Shape s, int k, JavaNetwork net, InputSequence seq) {
            super(name, s, k, false);
            this.net = net;
            this.seq = seq;
        }

        @Override
        void run(int calls) {
            float acc = 0;
            for (int c = 0; c < calls; c++) {
                float[] v = seq.next();
                System.arraycopy(v, 0, net.input(), 0, v.length);
                net.eval();
                acc += net.output()[0];
            }
            sink += acc;
        }

        @Override
        float output(int o) {
            return net.output()[o];
        }
    }

    /** An empty native call: getInfo does nothing but return a constant. */
    static final class NoopCase extends Case {
        NoopCase() {
            super("jni-noop", null, 0, false);
        }

        @Override
        void run(int calls) {
            int acc = 0;
            for (int c = 0; c < calls; c++) {
                acc += PlainBPNSSE.getInfo();
            }
            sink += acc;
        }

        @Override
        float output(int o) {
            return Float.NaN;
        }
    }

    // ---- agreement of the implementations ------------------------------------------------------

    /**
     * Runs every case of one shape and k, each fed the same vectors from its own sequence, across
     * two periodic rebuilds, and stops the run unless their outputs agree with the first case's
     * (eval through JNI): bit for bit for the cases that run the same build, within rounding for
     * the Java implementations. A harness that fed the wrong buffer or the wrong vectors would
     * time the wrong work.
     */
    private static void checkAgreement(List<Case> cases) {
        for (Case c : cases) {
            c.run(1100);
        }
        Case ref = cases.get(0);
        for (int o = 0; o < ref.shape.nOutput(); o++) {
            float r = ref.output(o);
            StringBuilder all = new StringBuilder();
            boolean agree = true;
            for (Case c : cases) {
                float v = c.output(o);
                agree &= c.sameBuild ? Float.floatToRawIntBits(v) == Float.floatToRawIntBits(r)
                        : Math.abs(v - r) <= TOLERANCE;
                all.append(String.format(Locale.ROOT, " %s %.9g;", c.measure, v));
            }
            if (!agree) {
                throw new IllegalStateException(String.format("%s k=%s output %d disagrees:%s",
                        ref.shapeName(), ref.kName(), o, all));
            }
        }
    }

    // ---- timing ---------------------------------------------------------------------------------

    private void warm(Case c) {
        long start = System.nanoTime();
        int calls = 1;
        long elapsed;
        do {
            long t0 = System.nanoTime();
            c.untimedNanos = 0;
            c.run(calls);
            elapsed = System.nanoTime() - t0 - c.untimedNanos;
            if (elapsed < roundNanos / 8) {
                calls *= 2;
            }
        } while (System.nanoTime() - start < warmNanos);
        double ns = (double) elapsed / calls;
        c.batch = (int) Math.max(1, Math.min(Integer.MAX_VALUE, roundNanos / ns));
    }

    private void time(List<Case> cases) {
        for (Case c : cases) {
            warm(c);
        }
        for (int r = -1; r < rounds; r++) { // round -1 settles the machine and is not kept
            for (int j = 0; j < cases.size(); j++) {
                Case c = cases.get((j + Math.max(r, 0) * 7) % cases.size());
                long t0 = System.nanoTime();
                c.untimedNanos = 0;
                c.run(c.batch);
                long t = System.nanoTime() - t0 - c.untimedNanos;
                if (r >= 0) {
                    c.nsPerCall.add((double) t / c.batch);
                }
            }
        }
    }

    static double median(List<Double> xs) {
        double[] a = xs.stream().mapToDouble(Double::doubleValue).toArray();
        Arrays.sort(a);
        int n = a.length;
        return n % 2 == 1 ? a[n / 2] : (a[n / 2 - 1] + a[n / 2]) / 2;
    }

    /**
     * Evaluations per second of one thread and of two threads, each thread with its own network;
     * all networks share one weight pair. Returns {one thread, two threads, the share of a
     * processor each of the two threads got}, medians of the rounds: a share well below 1 means
     * that other work took a processor and the scaling says little.
     *
     * <p>Each worker builds its network, buffers and input sequence on its own thread, so that
     * they lie in that thread's allocation buffer: objects of the two workers written at every
     * call and sharing a cache line would measure false sharing instead of the engine.
     */
    private double[] threadRates(Workload.Shape s, int k) throws InterruptedException, BrokenBarrierException {
        NativeNet owner = new NativeNet(s, new Workload.Weights(s, 7)); // holds the shared weight pair
        CyclicBarrier start = new CyclicBarrier(3);
        CyclicBarrier end = new CyclicBarrier(3);
        CountDownLatch warmed = new CountDownLatch(2);
        int[] batch = new int[2];
        long[] cpu = new long[2];
        int[] plan = new int[2]; // {active workers, calls per worker}; 0 active: stop
        Thread[] workers = new Thread[2];
        for (int i = 0; i < 2; i++) {
            int id = i;
            workers[i] = new Thread(() -> {
                NativeNet net;
                JniCase c;
                try {
                    net = new NativeNet(s, owner);
                    c = new JniCase("jni-eval", s, k, net, new InputSequence(s.nInput(), k, 11 + id), false);
                    warm(c);
                    batch[id] = c.batch;
                } finally {
                    warmed.countDown(); // batch[id] stays 0 if this worker failed
                }
                ThreadMXBean mx = ManagementFactory.getThreadMXBean();
                try {
                    while (true) {
                        start.await();
                        if (plan[0] == 0) {
                            break;
                        }
                        if (id < plan[0]) {
                            long c0 = mx.getCurrentThreadCpuTime();
                            c.run(plan[1]);
                            cpu[id] = mx.getCurrentThreadCpuTime() - c0;
                        }
                        end.await();
                    }
                } catch (InterruptedException | BrokenBarrierException e) {
                    throw new IllegalStateException(e);
                } finally {
                    net.free();
                }
            });
            workers[i].setDaemon(true); // a worker left waiting must not keep the JVM alive
            workers[i].start();
        }
        warmed.await();
        if (batch[0] == 0 || batch[1] == 0) {
            throw new IllegalStateException("a worker thread failed to start its network");
        }
        int calls = Math.max(batch[0], batch[1]) * 4;
        List<Double> one = new ArrayList<>();
        List<Double> two = new ArrayList<>();
        List<Double> share = new ArrayList<>();
        for (int r = -1; r < rounds; r++) {
            for (int active = 1; active <= 2; active++) {
                plan[0] = active; // published to the workers by the barrier
                plan[1] = calls;
                start.await();
                long t0 = System.nanoTime();
                end.await();
                double wall = (System.nanoTime() - t0) * 1e-9;
                if (r < 0) {
                    continue;
                }
                if (active == 1) {
                    one.add(calls / wall);
                } else {
                    two.add(2.0 * calls / wall);
                    share.add((cpu[0] + cpu[1]) * 1e-9 / (2 * wall));
                }
            }
        }
        plan[0] = 0;
        start.await();
        for (Thread t : workers) {
            t.join();
        }
        owner.free();
        owner.freeWeights();
        return new double[] {median(one), median(two), median(share)};
    }

    // ---- the measurements of one shape and k ---------------------------------------------------

    private final List<NativeNet> nets = new ArrayList<>();
    private final List<Network> networks = new ArrayList<>();
    private NativeNet nativeNet(Workload.Shape s, Workload.Weights w) {
        NativeNet n = new NativeNet(s, w);
        nets.add(n);
        return n;
    }

    /**
     * Our build from Java: the whole vector, natively, the fewest writes, the wrapper (named
     * changes, copying calls, series of 64); the plain-Java peers.
     */
    private List<Case> group(Workload.Shape s, Workload.Weights w, int k, long eval) {
        NamedCase wrapped = wrapped("network-eval", s, k, w, new InputSequence(s.nInput(), k, SEED));
        List<Case> group = new ArrayList<>(List.of(
                new JniCase("jni-eval", s, k, nativeNet(s, w), new InputSequence(s.nInput(), k, SEED), false),
                new NativeLoopCase(s, k, nativeNet(s, w), new InputSequence(s.nInput(), k, SEED), eval),
                new JniCase("jni-eval-sparse", s, k, nativeNet(s, w), new InputSequence(s.nInput(), k, SEED), true),
                wrapped,
                new WholeCase("network-copying", s, k, new CopyingNetwork(network(s, w)),
                        new InputSequence(s.nInput(), k, SEED), true),
                new BlocksCase("network-series64", s, k, network(s, w), null, new InputSequence(s.nInput(), k, SEED)),
                new JavaCase("java-incremental", s, k, new JavaIncremental(s, w),
                        new InputSequence(s.nInput(), k, SEED))));
        if (k == 4) { // the dense pass does the same work whatever changed
            group.add(new JavaCase("java-dense", s, k, new JavaDense(s, w), new InputSequence(s.nInput(), k, SEED)));
        }
        return group;
    }

    private NamedCase wrapped(String measure, Workload.Shape s, int k, Workload.Weights w, InputSequence seq) {
        WrappedNetwork net = new WrappedNetwork(s, w);
        networks.add(net.net);
        return new NamedCase(measure, s, k, net, seq, true);
    }

    private Network network(Workload.Shape s, Workload.Weights w) {
        Network n = new Network(s.nInput(), s.nHidden(), s.nOutput(), w.wih, w.who);
        networks.add(n);
        return n;
    }

    /**
     * Our build from this JVM against the Vector API implementations: the one that scans the
     * input, the one told the changes as two arrays in the call that evaluates (the leanest), and
     * the one whose caller names each change in a call of its own; the wrapper's ways: named
     * changes, one copying call per vector, series of 64. And the whole-vector section: the
     * leanest peer that compares whole vectors straight from the caller's array, against the
     * copying call on one array changed in place and against series over the same blocks.
     */
    private List<Case> vectorGroup(Workload.Shape s, Workload.Weights w, int k, Peers peers)
            throws ReflectiveOperationException {
        List<Case> group = new ArrayList<>(List.of(
                new JniCase("jni-eval-java25", s, k, nativeNet(s, w), new InputSequence(s.nInput(), k, SEED),
                        false),
                wrapped("network-eval-java25", s, k, w, new InputSequence(s.nInput(), k, SEED)),
                new WholeCase("network-copying-java25", s, k, new CopyingNetwork(network(s, w)),
                        new InputSequence(s.nInput(), k, SEED), true),
                new BlocksCase("network-series64-java25", s, k, network(s, w), null,
                        new InputSequence(s.nInput(), k, SEED)),
                new JavaCase("java25-vector-incremental", s, k, (JavaNetwork) peers.scanning.newInstance(s, w),
                        new InputSequence(s.nInput(), k, SEED)),
                new NamedCase("java25-vector-named", s, k, (NamedNetwork) peers.named.newInstance(s, w),
                        new InputSequence(s.nInput(), k, SEED), false),
                new WholeCase("java25-vector-whole", s, k, (WholeNetwork) peers.whole.newInstance(s, w),
                        new InputSequence(s.nInput(), k, SEED), false),
                new BlocksCase("java25-vector-whole-blocks64", s, k, null,
                        (WholeNetwork) peers.whole.newInstance(s, w), new InputSequence(s.nInput(), k, SEED))));
        if (k != Workload.ALL) {
            group.add(new ChangesCase("java25-vector-changes", s, k, (ChangesNetwork) peers.told.newInstance(s, w),
                    new InputSequence(s.nInput(), k, SEED)));
        }
        return group;
    }

    /** The constructors of the Vector API peers, (Workload.Shape, Workload.Weights) each. */
    private static final class Peers {
        final Constructor<?> scanning = peer("VectorIncremental");
        final Constructor<?> named = peer("VectorNamed");
        final Constructor<?> told = peer("VectorChanges");
        final Constructor<?> whole = peer("VectorWhole");

        private static Constructor<?> peer(String name) {
            try {
                return Class.forName("zelk.bench." + name)
                        .getDeclaredConstructor(Workload.Shape.class, Workload.Weights.class);
            } catch (ReflectiveOperationException e) {
                throw new IllegalStateException("the Vector API peer " + name + " is not on the class path", e);
            }
        }
    }

    /**
     * At k = 4, the wrapper again with positions that repeat every 256 calls, which a branch
     * predictor learns: the figure of a benchmark that repeats, for comparison. Its vectors are
     * not the group's, so it is not in the group's agreement check.
     */
    private List<Case> cycleExtra(Workload.Shape s, Workload.Weights w, int k) {
        return k != 4 ? List.of() : List.of(wrapped("network-eval-java25-cycle256", s, k, w,
                new InputSequence(s.nInput(), k, SEED, InputSequence.SHORT_CYCLE)));
    }

    private void release() {
        for (NativeNet n : nets) {
            n.free();
            n.freeWeights();
        }
        networks.forEach(Network::close);
    }

    // ---- main -----------------------------------------------------------------------------------

    private static void usage(String problem) {
        System.err.println(problem);
        System.err.println("usage: java -Dzelk.bpnet.library=<libbpnet_X.so>"
                + " -Dzelk.bench.loop.library=<libbpnet_benchloop.so> zelk.bench.EvalBench <out.csv> [--quick]"
                + " [--shapes 768x256x1,...] [--changes 0,6,all,...] [--vector-peer]");
        System.exit(2);
    }

    /**
     * The file the build was loaded from: the loader's private copy of the named file (deleted
     * once loaded), as the process maps it.
     */
    private static String loadedBuild() throws IOException {
        try (var maps = Files.lines(Path.of("/proc/self/maps"))) {
            return maps.filter(l -> l.contains(" /"))
                    .map(l -> l.substring(l.indexOf(" /") + 1).replace(" (deleted)", ""))
                    .filter(f -> f.matches(".*/zelk-natives-[^/]*/libbpnet\\.so"))
                    .findFirst().orElse(System.getProperty("zelk.bpnet.library"));
        }
    }

    public static void main(String[] args) throws ReflectiveOperationException, IOException, InterruptedException,
            BrokenBarrierException {
        boolean quick = false;
        boolean vectorPeer = false;
        Workload.Shape[] shapes = Workload.SHAPES;
        int[] changes = Workload.CHANGES;
        if (args.length == 0) {
            usage("no output file given");
        }
        for (int a = 1; a < args.length; a++) {
            switch (args[a]) {
                case "--quick" -> quick = true;
                case "--vector-peer" -> vectorPeer = true;
                case "--shapes", "--changes" -> {
                    if (a + 1 == args.length) {
                        usage(args[a] + " needs a value");
                    }
                    if (args[a].equals("--shapes")) {
                        shapes = Workload.parseShapes(args[++a]);
                    } else {
                        changes = Workload.parseChanges(args[++a]);
                    }
                }
                default -> usage("unknown option " + args[a]);
            }
        }
        EvalBench bench = new EvalBench(quick);
        int code = PlainBPNSSE.getInfo();
        System.out.println("bpnet build with variant code " + code + ", " + System.getProperty("java.vm.name")
                + " " + System.getProperty("java.version"));

        Peers peers = null;
        long eval = 0;
        List<String> notes = new ArrayList<>();
        if (vectorPeer) {
            Class<?> c = Class.forName("zelk.bench.VectorIncremental");
            int lanes = (Integer) c.getDeclaredMethod("lanes").invoke(null);
            System.out.println("Vector API: " + lanes + " floats per vector (the preferred species)");
            notes.add(String.format(Locale.ROOT, "vector-lanes,-,-,%d,floats", lanes));
            peers = new Peers();
        } else {
            String loaded = loadedBuild();
            eval = NativeLoop.evalAddress(loaded);
            if (eval == 0) {
                throw new IllegalStateException("eval not found in the loaded library " + loaded);
            }
        }
        List<Case> cases = new ArrayList<>();
        for (Workload.Shape s : shapes) {
            Workload.Weights w = new Workload.Weights(s, 7);
            for (int k : changes) {
                List<Case> group = peers != null ? bench.vectorGroup(s, w, k, peers) : bench.group(s, w, k, eval);
                checkAgreement(group);
                cases.addAll(group);
                if (peers != null) {
                    cases.addAll(bench.cycleExtra(s, w, k));
                }
            }
        }
        if (!vectorPeer) {
            cases.add(new NoopCase());
        }
        bench.time(cases);

        try (PrintWriter out = new PrintWriter(Files.newBufferedWriter(Path.of(args[0])))) {
            out.println("measure,shape,k,value,unit");
            notes.forEach(out::println);
            float sink = 0;
            for (Case c : cases) {
                double ns = median(c.nsPerCall);
                out.printf(Locale.ROOT, "%s,%s,%s,%.2f,ns%n", c.measure, c.shapeName(), c.kName(), ns);
                System.out.printf("%-26s %-11s k=%-4s %12.1f ns%n", c.measure, c.shapeName(), c.kName(), ns);
                sink += c.sink;
            }
            for (Workload.Shape s : vectorPeer ? new Workload.Shape[0]
                    : new Workload.Shape[] {Workload.LARGE, Workload.SMALL}) {
                double[] rates = bench.threadRates(s, 4);
                out.printf(Locale.ROOT, "threads-1,%s,4,%.0f,evals/s%n", s.name(), rates[0]);
                out.printf(Locale.ROOT, "threads-2,%s,4,%.0f,evals/s%n", s.name(), rates[1]);
                out.printf(Locale.ROOT, "threads-2-cpu-share,%s,4,%.3f,share%n", s.name(), rates[2]);
                System.out.printf("two threads %s k=4: %.0f vs %.0f evals/s, %.2fx (each thread got %.0f%% of a processor)%n",
                        s.name(), rates[1], rates[0], rates[1] / rates[0], 100 * rates[2]);
            }
            if (sink == 12345.678f) {
                System.out.println(); // keeps the results alive
            }
        }
        bench.release();
    }
}
