package zelk.neuralnet;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.ConcurrentModificationException;
import java.util.List;
import java.util.SplittableRandom;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.function.BooleanSupplier;
import org.junit.jupiter.api.Test;

class SharedWeightsTest {
    static final int IN = 40;
    static final int HIDDEN = 12;
    static final int OUT = 3;
    static final int THREADS = 4;

    /**
     * Runs {@code calls} evaluations of a random few-changes sequence on {@code shared} and, bit
     * for bit, on a network with its own copy of the weights; checks both against the dense
     * reference. The shared network keeps its inputs from earlier runs.
     */
    static Void run(Network shared, float[] x, long seed, int calls, double[] wih, double[] who) {
        SplittableRandom r = new SplittableRandom(seed);
        float[] expected = new float[OUT];
        float[] actual = new float[OUT];
        try (Network own = new Network(IN, HIDDEN, OUT, wih, who)) {
            own.setInputs(x);
            for (int call = 1; call <= calls; call++) {
                for (int c = r.nextInt(6); c > 0; c--) {
                    int i = r.nextInt(IN);
                    x[i] = (float) r.nextDouble(-2, 2);
                    shared.setInput(i, x[i]);
                    own.setInput(i, x[i]);
                }
                shared.eval();
                own.eval();
                shared.getOutputs(actual);
                own.getOutputs(expected);
                String where = "seed " + seed + ", call " + call;
                assertArrayEquals(expected, actual, where);
                NetworkTest.assertClose(NetworkTest.dense(wih, who, x, HIDDEN, OUT), actual,
                        where);
            }
        }
        return null;
    }

    /**
     * Networks on one set of weights, evaluated on threads at once, then all switched to new
     * weights by one import: from their next evaluation on every one of them uses the new weights.
     */
    @Test
    void sharedAcrossNetworksAndThreads() throws Exception {
        SplittableRandom r = new SplittableRandom(7);
        double[] wih = NetworkTest.randomWeights(r, (IN + 1) * HIDDEN, 1);
        double[] who = NetworkTest.randomWeights(r, (HIDDEN + 1) * OUT, 2);
        ExecutorService pool = Executors.newFixedThreadPool(THREADS);
        List<Network> nets = new ArrayList<>();
        try (SharedWeights weights = new SharedWeights(IN, HIDDEN, OUT, wih, who)) {
            float[][] inputs = new float[THREADS][IN];
            for (int t = 0; t < THREADS; t++) {
                nets.add(new Network(weights));
            }
            assertEquals(THREADS, weights.users());
            assertSame(weights, nets.get(0).sharedWeights());
            for (int phase = 0; phase < 2; phase++) {
                if (phase == 1) {
                    wih = NetworkTest.randomWeights(r, wih.length, 1);
                    who = NetworkTest.randomWeights(r, who.length, 2);
                    weights.setWeights(wih, who);
                }
                List<Future<Void>> done = new ArrayList<>();
                for (int t = 0; t < THREADS; t++) {
                    Network net = nets.get(t);
                    float[] x = inputs[t];
                    long seed = 100 * phase + t;
                    double[] w1 = wih;
                    double[] w2 = who;
                    // First 700 calls, across the periodic rebuild at call 502. After the import
                    // the shared networks rebuild at once, but restart their rebuild count one
                    // call later than a new network does: stay below 502 calls to compare bits.
                    int calls = phase == 0 ? 700 : 400;
                    done.add(pool.submit(() -> run(net, x, seed, calls, w1, w2)));
                }
                for (Future<Void> f : done) {
                    f.get();
                }
            }
        } finally {
            pool.shutdown();
            nets.forEach(Network::close);
        }
    }

    /** Closing defers the release to the last network; nothing new may join or import. */
    @Test
    void closeDefersReleaseUntilTheLastNetworkCloses() {
        SplittableRandom r = new SplittableRandom(3);
        double[] wih = NetworkTest.randomWeights(r, (IN + 1) * HIDDEN, 1);
        double[] who = NetworkTest.randomWeights(r, (HIDDEN + 1) * OUT, 2);
        SharedWeights weights = new SharedWeights(IN, HIDDEN, OUT, wih, who);
        Network a = new Network(weights);
        Network b = new Network(weights);
        weights.close();
        weights.close();
        assertTrue(weights.isClosed());
        assertFalse(weights.isReleased());
        assertThrows(IllegalStateException.class, () -> new Network(weights));
        assertThrows(IllegalStateException.class, () -> weights.setWeights(wih, who));
        assertEquals(2, weights.users());

        // the networks still work on the weights
        run(a, new float[IN], 1, 50, wih, who);
        a.close();
        a.close();
        assertFalse(weights.isReleased());
        run(b, new float[IN], 2, 50, wih, who);
        b.close();
        assertTrue(weights.isReleased());
        assertEquals(0, weights.users());
    }

    @Test
    void closedWithoutNetworksReleasesAtOnce() {
        SharedWeights weights = new SharedWeights(2, 2, 1);
        new Network(weights).close();
        assertFalse(weights.isReleased());
        weights.close();
        assertTrue(weights.isReleased());
    }

    @Test
    void importsGoThroughTheSharedWeightsOnly() {
        try (SharedWeights weights = new SharedWeights(2, 3, 1);
                Network net = new Network(weights)) {
            assertThrows(IllegalStateException.class,
                    () -> net.setWeights(new double[9], new double[4]));
            assertThrows(IllegalArgumentException.class,
                    () -> weights.setWeights(new double[8], new double[4]));
            assertThrows(IllegalArgumentException.class,
                    () -> new SharedWeights(2, -3, 1));
        }
    }

    /**
     * One thread evaluates a network on shared weights without pause while another imports two
     * sets of weights in turn: each import and each evaluation either runs alone or is refused,
     * so every evaluation gives, bit for bit, the outputs of one set or the other (the input
     * stays the same, and after an import the sums are rebuilt from scratch).
     */
    @Test
    void importsAndEvaluationsNeverOverlap() throws Exception {
        int in = 400;
        int hidden = 64;
        SplittableRandom r = new SplittableRandom(9);
        double[][] wih = {NetworkTest.randomWeights(r, (in + 1) * hidden, 0.1),
            NetworkTest.randomWeights(r, (in + 1) * hidden, 0.1)};
        double[][] who = {NetworkTest.randomWeights(r, (hidden + 1) * OUT, 2),
            NetworkTest.randomWeights(r, (hidden + 1) * OUT, 2)};
        float[] x = new float[in];
        for (int i = 0; i < in; i++) {
            x[i] = (float) r.nextDouble(-1, 1);
        }
        float[][] expected = new float[2][OUT];
        for (int k = 0; k < 2; k++) {
            try (Network own = new Network(in, hidden, OUT, wih[k], who[k])) {
                own.eval(x, expected[k]);
            }
        }
        try (SharedWeights weights = new SharedWeights(in, hidden, OUT, wih[0], who[0]);
                Network net = new Network(weights)) {
            net.setInputs(x);
            long[] counts = new long[4]; // evaluations, refused; imports, refused
            long end = System.nanoTime() + 300_000_000L;
            ExecutorService pool = Executors.newSingleThreadExecutor();
            try {
                Future<?> evaluating = pool.submit(() -> {
                    float[] out = new float[OUT];
                    while (System.nanoTime() < end) {
                        try {
                            net.eval();
                        } catch (ConcurrentModificationException e) {
                            counts[1]++;
                            continue;
                        }
                        net.getOutputs(out);
                        counts[0]++;
                        if (!Arrays.equals(out, expected[0]) && !Arrays.equals(out, expected[1])) {
                            throw new AssertionError("evaluation " + counts[0] + " gave "
                                    + Arrays.toString(out) + ", from neither set of weights");
                        }
                    }
                    return null;
                });
                for (int k = 1; System.nanoTime() < end; k ^= 1) {
                    try {
                        weights.setWeights(wih[k], who[k]);
                        counts[2]++;
                    } catch (ConcurrentModificationException e) {
                        counts[3]++;
                    }
                }
                evaluating.get();
            } finally {
                pool.shutdown();
            }
            System.out.println("imports during evaluations: " + counts[0] + " evaluations, "
                    + counts[1] + " refused; " + counts[2] + " imports, " + counts[3] + " refused");
            assertTrue(counts[0] > 0 && counts[2] > 0, Arrays.toString(counts));
        }
    }

    /**
     * Networks and weights dropped without close are released by the garbage collector, the
     * weights only after the last network on them: a network keeps its weights reachable.
     */
    @Test
    void droppedNetworksAndWeightsAreReleased() throws Exception {
        SplittableRandom r = new SplittableRandom(4);
        double[] wih = NetworkTest.randomWeights(r, (IN + 1) * HIDDEN, 1);
        double[] who = NetworkTest.randomWeights(r, (HIDDEN + 1) * OUT, 2);
        SharedWeights weights = new SharedWeights(IN, HIDDEN, OUT, wih, who);
        SharedWeights.Blocks blocks = weights.blocks();
        for (int k = 0; k < 20; k++) {
            new Network(weights).eval();
        }
        Network kept = new Network(weights);
        weights = null;
        awaitCollection(() -> blocks.users() == 1);
        assertFalse(blocks.isReleased());
        run(kept, new float[IN], 8, 30, wih, who);
        kept = null;
        awaitCollection(blocks::isReleased);
    }

    static void awaitCollection(BooleanSupplier done) throws InterruptedException {
        for (int tries = 0; !done.getAsBoolean(); tries++) {
            assertTrue(tries < 500, "not released after 500 collections");
            System.gc();
            Thread.sleep(10);
        }
    }
}
