package zelk.neuralnet;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.SplittableRandom;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.function.BooleanSupplier;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

@Tag("network")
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
     * Weights in multiples of 1/8 and inputs in multiples of 1/4: every hidden sum is exact, so a
     * network's outputs for a vector are those of a new network, bit for bit, whatever came
     * before.
     */
    static double[] eighths(SplittableRandom r, int n) {
        double[] w = new double[n];
        for (int i = 0; i < n; i++) {
            w[i] = (r.nextInt(17) - 8) / 8.0;
        }
        return w;
    }

    /**
     * Three networks on shared weights run single evaluations and series on their own threads
     * while another thread imports two sets of weights in turn, without pause: nothing throws,
     * and every output is that of one set or the other for the vector evaluated, bit for bit
     * (never of the input-to-hidden weights of one and the hidden-to-output weights of the
     * other), the same set for all the vectors of a series.
     */
    @Test
    void importsWhileSharingNetworksRunOnOtherThreads() throws Exception {
        int in = 200;
        int hidden = 24;
        int networks = 3;
        SplittableRandom r = new SplittableRandom(9);
        double[][] wih = {eighths(r, (in + 1) * hidden), eighths(r, (in + 1) * hidden)};
        double[][] who = {eighths(r, (hidden + 1) * OUT), eighths(r, (hidden + 1) * OUT)};
        long end = System.nanoTime() + 1_500_000_000L;
        ExecutorService pool = Executors.newFixedThreadPool(networks);
        try (SharedWeights weights = new SharedWeights(in, hidden, OUT, wih[0], who[0])) {
            List<Future<long[]>> running = new ArrayList<>();
            for (int t = 0; t < networks; t++) {
                long seed = t;
                Network net = new Network(weights);
                running.add(pool.submit(() -> {
                    try (net) {
                        return evaluateAgainstBothSets(net, seed, end, wih, who);
                    }
                }));
            }
            long imports = 0;
            for (int k = 1; System.nanoTime() < end; k ^= 1, imports++) {
                weights.setWeights(wih[k], who[k]);
            }
            StringBuilder counts = new StringBuilder(imports + " imports;");
            for (Future<long[]> f : running) {
                long[] c = f.get(); // rethrows what went wrong on that thread
                counts.append(" ").append(c[0]).append(" single, ").append(c[1]).append(" series");
                assertTrue(c[0] > 0 && c[1] > 0, counts.toString());
            }
            System.out.println("imports while networks run: " + counts);
            assertTrue(imports > 0, counts.toString());
        } finally {
            pool.shutdown();
        }
    }

    /**
     * Until {@code end}, single evaluations with a few inputs changed and series of up to 20
     * vectors on {@code net}, each checked against networks with their own copies of both sets;
     * returns the counts of each.
     */
    static long[] evaluateAgainstBothSets(Network net, long seed, long end, double[][] wih,
            double[][] who) {
        int in = net.inputSize();
        SplittableRandom r = new SplittableRandom(seed);
        long[] counts = new long[2];
        try (Network a = new Network(in, net.hiddenSize(), OUT, wih[0], who[0]);
                Network b = new Network(in, net.hiddenSize(), OUT, wih[1], who[1])) {
            float[] x = new float[in];
            float[] got = new float[OUT];
            float[][] expected = new float[2][OUT];
            while (System.nanoTime() < end) {
                int count = r.nextInt(4) == 0 ? 1 + r.nextInt(20) : 0;
                float[] inputs = new float[Math.max(count, 1) * in];
                float[] outputs = new float[Math.max(count, 1) * OUT];
                float[][] expectedSeries = new float[2][outputs.length];
                for (int c = 0; c < Math.max(count, 1); c++) {
                    for (int k = r.nextInt(5); k >= 0; k--) {
                        x[r.nextInt(in)] = (r.nextInt(9) - 4) / 4f;
                    }
                    System.arraycopy(x, 0, inputs, c * in, in);
                    a.eval(x, expected[0]);
                    b.eval(x, expected[1]);
                    for (int k = 0; k < 2; k++) {
                        System.arraycopy(expected[k], 0, expectedSeries[k], c * OUT, OUT);
                    }
                }
                if (count > 0) {
                    net.eval(inputs, count, outputs);
                    counts[1]++;
                    if (!Arrays.equals(outputs, expectedSeries[0])
                            && !Arrays.equals(outputs, expectedSeries[1])) {
                        throw new AssertionError("series " + counts[1] + " of " + count
                                + " vectors: outputs from neither set of weights alone");
                    }
                } else {
                    net.eval(x, got);
                    counts[0]++;
                    if (!Arrays.equals(got, expected[0]) && !Arrays.equals(got, expected[1])) {
                        throw new AssertionError("evaluation " + counts[0] + " gave "
                                + Arrays.toString(got) + ", from neither set of weights");
                    }
                }
            }
        }
        return counts;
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
        WeightBlocks blocks = weights.blocks();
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
