package zelk.neuralnet;

import java.io.IOException;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.ConcurrentModificationException;
import java.util.List;
import java.util.Random;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.locks.LockSupport;

/**
 * Misuse that used to bring the JVM down or leave a network broken, run in a child JVM so that a
 * crash fails the test instead of ending the suite. {@code main(scenario)} prints
 * "OK scenario: ..." and exits 0, or prints what went wrong and exits 1.
 */
final class NetworkMisuseProbe {
    static final int IN = 300;
    static final int HIDDEN = 64;
    static final int OUT = 4;

    public static void main(String[] args) throws Exception {
        Random rng = new Random(args[0].hashCode());
        double[] wih = RawNetwork.randomWeights(rng, (IN + 1) * HIDDEN, 0.2);
        double[] who = RawNetwork.randomWeights(rng, (HIDDEN + 1) * OUT, 1);
        String result;
        switch (args[0]) {
            case "closeDuringEval":
                result = closeDuringEval(rng, wih, who);
                break;
            case "concurrentClose":
                result = concurrentClose(wih, who);
                break;
            case "twoThreads":
                result = twoThreads(wih, who);
                break;
            case "abandoned":
                result = abandoned(wih, who);
                break;
            case "racingArrays":
                result = racingArrays(rng);
                break;
            default:
                throw new IllegalArgumentException(args[0]);
        }
        System.out.println("OK " + args[0] + ": " + result);
    }

    static void check(boolean condition, String what) {
        if (!condition) {
            System.out.println("FAILED: " + what);
            System.exit(1);
        }
    }

    /**
     * One thread evaluates in a loop while another closes the network: close returns normally
     * and the evaluating thread sees only "network is closed".
     */
    static String closeDuringEval(Random rng, double[] wih, double[] who) throws Exception {
        int rounds = 300;
        for (int round = 0; round < rounds; round++) {
            Network net = new Network(IN, HIDDEN, OUT, wih, who);
            Throwable[] seen = new Throwable[1];
            Thread t = new Thread(() -> {
                Random r = new Random();
                try {
                    while (true) {
                        net.setInput(r.nextInt(IN), r.nextFloat());
                        net.eval();
                    }
                } catch (Throwable e) {
                    seen[0] = e;
                }
            });
            t.start();
            LockSupport.parkNanos(rng.nextInt(300_000));
            net.close();
            t.join();
            check(seen[0] instanceof IllegalStateException
                    && "network is closed".equals(seen[0].getMessage()),
                    "round " + round + ": the evaluating thread ended with " + seen[0]);
        }
        return rounds + " closes during evaluation";
    }

    /**
     * Threads close one network, and its shared weights, at the same moment: each is released
     * once, and another network on the weights still evaluates exactly as before.
     */
    static String concurrentClose(double[] wih, double[] who) throws Exception {
        int rounds = 2000;
        int threads = 3;
        ExecutorService pool = Executors.newFixedThreadPool(threads);
        float[] input = new float[IN];
        input[3] = 0.5f;
        float[] expected = new float[OUT];
        try (Network own = new Network(IN, HIDDEN, OUT, wih, who)) {
            own.eval(input, expected);
        }
        try {
            for (int round = 0; round < rounds; round++) {
                SharedWeights weights = new SharedWeights(IN, HIDDEN, OUT, wih, who);
                Network a = new Network(weights);
                Network b = new Network(weights);
                Network own = new Network(IN, HIDDEN, OUT, wih, who);
                // Each thread spins until all are ready: a barrier would release them one by one.
                AtomicInteger waiting = new AtomicInteger(threads);
                List<Future<?>> done = new ArrayList<>();
                for (int t = 0; t < threads; t++) {
                    boolean closesWeights = t == 0;
                    done.add(pool.submit(() -> {
                        waiting.decrementAndGet();
                        while (waiting.get() > 0) {
                            Thread.onSpinWait();
                        }
                        if (closesWeights) {
                            weights.close();
                        }
                        a.close();
                        own.close();
                        return null;
                    }));
                }
                for (Future<?> f : done) {
                    f.get();
                }
                check(a.isClosed() && own.isClosed() && weights.isClosed(), "not all closed");
                check(weights.users() == 1 && !weights.isReleased(),
                        "round " + round + ": " + weights.users() + " users after a closed");
                float[] actual = new float[OUT];
                b.eval(input, actual);
                check(Arrays.equals(expected, actual), "round " + round
                        + ": the network on the shared weights changed");
                b.close();
                check(weights.users() == 0 && weights.isReleased(), "weights not released");
            }
        } finally {
            pool.shutdown();
        }
        return rounds + " rounds of " + threads + " threads closing at once";
    }

    /**
     * Two threads use one network for 50 ms; then, on this thread, it must evaluate as a new
     * network does (within float rounding of their different histories). Five times.
     */
    static String twoThreads(double[] wih, double[] who) throws Exception {
        long evaluations = 0;
        long refused = 0;
        double worst = 0;
        for (int run = 0; run < 5; run++) {
            try (Network net = new Network(IN, HIDDEN, OUT, wih, who)) {
                long[][] counts = new long[2][2];
                Thread[] threads = new Thread[2];
                Throwable[] seen = new Throwable[2];
                long end = System.nanoTime() + 50_000_000L;
                for (int t = 0; t < 2; t++) {
                    int me = t;
                    threads[t] = new Thread(() -> {
                        Random r = new Random(me);
                        float[] out = new float[OUT];
                        try {
                            while (System.nanoTime() < end) {
                                for (int c = r.nextInt(4); c > 0; c--) {
                                    net.setInput(r.nextInt(IN), (float) (r.nextDouble() * 4 - 2));
                                }
                                try {
                                    net.eval();
                                    net.getOutputs(out);
                                    counts[me][0]++;
                                } catch (ConcurrentModificationException e) {
                                    counts[me][1]++;
                                }
                            }
                        } catch (Throwable e) {
                            seen[me] = e;
                        }
                    });
                    threads[t].start();
                }
                for (int t = 0; t < 2; t++) {
                    threads[t].join();
                    check(seen[t] == null, "thread " + t + " failed with " + seen[t]);
                    evaluations += counts[t][0];
                    refused += counts[t][1];
                }
                worst = Math.max(worst, compareWithNew(net, wih, who, run));
            }
        }
        check(worst <= 1e-4, "a network used by two threads then evaluates wrongly by " + worst);
        return evaluations + " evaluations, " + refused + " refused, largest difference from a new "
                + "network afterwards " + worst;
    }

    /** Largest output difference over 1200 evaluations, with a few inputs changed per call. */
    static double compareWithNew(Network used, double[] wih, double[] who, int seed) {
        float[] x = new float[IN];
        for (int i = 0; i < IN; i++) {
            x[i] = used.getInput(i);
        }
        double worst = 0;
        try (Network fresh = new Network(IN, HIDDEN, OUT, wih, who)) {
            fresh.setInputs(x);
            Random r = new Random(seed);
            float[] a = new float[OUT];
            float[] b = new float[OUT];
            for (int call = 0; call < 1200; call++) {
                for (int c = r.nextInt(4); c > 0; c--) {
                    int i = r.nextInt(IN);
                    float v = (float) (r.nextDouble() * 4 - 2);
                    used.setInput(i, v);
                    fresh.setInput(i, v);
                }
                used.eval();
                fresh.eval();
                used.getOutputs(a);
                fresh.getOutputs(b);
                for (int o = 0; o < OUT; o++) {
                    worst = Math.max(worst, Math.abs(a[o] - b[o]));
                }
            }
        }
        return worst;
    }

    /**
     * Networks and shared weights dropped without close: the garbage collector gives their native
     * memory back, so the resident size stays bounded (without that, 20000 networks of this shape
     * keep about 1 GB).
     */
    static String abandoned(double[] wih, double[] who) throws Exception {
        for (int k = 0; k < 500; k++) {
            new Network(IN, HIDDEN, OUT, wih, who).close(); // the allocator's arenas settle
        }
        long before = settledRssKb();
        int networks = 20000;
        for (int k = 1; k <= networks; k++) {
            Network net = k % 4 == 0 ? new Network(new SharedWeights(IN, HIDDEN, OUT, wih, who))
                    : new Network(IN, HIDDEN, OUT, wih, who);
            net.setInput(k % IN, 1f);
            net.eval();
            if (k % 500 == 0) {
                System.gc();
            }
        }
        long after = settledRssKb();
        long grownMb = (after - before) / 1024;
        check(grownMb < 200, networks + " dropped networks grew the resident size by " + grownMb
                + " MB");
        return networks + " dropped networks grew the resident size by " + grownMb + " MB";
    }

    /** Stores into a float[] that the compiler keeps, every one of them, in order. */
    static final VarHandle ELEMENT = MethodHandles.arrayElementVarHandle(float[].class);

    /**
     * A thread writes NaN and 1 by turns into arrays that this one hands to a network: a series
     * (into its last vector and one in the middle), the copying eval and setInputs, each until
     * the race was met 50 times. Every call must refuse the NaN or take 1, the only finite value ever
     * there: never a NaN kept, and the outputs of the call, and of an evaluation after it, those
     * of a new network for the vectors taken (weights in multiples of 1/8 and inputs in
     * multiples of 1/4 keep every sum exact, so they are equal bit for bit).
     */
    static String racingArrays(Random rng) throws Exception {
        double[] wih = new double[(IN + 1) * HIDDEN];
        double[] who = new double[(HIDDEN + 1) * OUT];
        for (double[] w : new double[][] {wih, who}) {
            for (int i = 0; i < w.length; i++) {
                w[i] = (rng.nextInt(17) - 8) / 8.0;
            }
        }
        int count = 8;
        int[] racedSeries = {(count - 1) * IN + 7, 3 * IN + 100};
        int[] racedVector = {7};
        StringBuilder result = new StringBuilder();
        try (Network net = new Network(IN, HIDDEN, OUT, wih, who);
                Network fresh = new Network(IN, HIDDEN, OUT, wih, who)) {
            String[] kinds = {"series", "eval(float[], float[])", "setInputs"};
            for (String kind : kinds) {
                boolean series = kind.equals("series");
                float[] array = new float[series ? count * IN : IN];
                int[] raced = series ? racedSeries : racedVector;
                float[] outputs = new float[series ? count * OUT : OUT];
                float[] expected = new float[OUT];
                float[] actual = new float[OUT];
                float[] kept = new float[IN];
                float[] before = new float[IN];
                long[] taken = new long[2];
                for (int at : raced) {
                    array[at] = 1f;
                }
                AtomicBoolean stop = new AtomicBoolean();
                Thread writer = new Thread(() -> {
                    while (!stop.get()) {
                        for (int at : raced) {
                            ELEMENT.setOpaque(array, at, Float.NaN);
                            ELEMENT.setOpaque(array, at, 1f);
                        }
                    }
                });
                writer.start();
                // At least half a second, and until the race was met 50 times (on a loaded
                // machine the writer may run seldom), but no more than 20 s.
                long start = System.nanoTime();
                try {
                    for (long t = 0; t < 500_000_000L || taken[1] < 50 && t < 20_000_000_000L;
                            t = System.nanoTime() - start) {
                        for (int k = 0; k < 3; k++) {
                            int at = rng.nextInt(array.length);
                            boolean isRaced = false;
                            for (int r : raced) {
                                isRaced |= r == at;
                            }
                            if (!isRaced) {
                                array[at] = (rng.nextInt(9) - 4) / 4f;
                            }
                        }
                        for (int i = 0; i < IN; i++) {
                            before[i] = net.getInput(i);
                        }
                        boolean accepted = true;
                        try {
                            if (series) {
                                net.eval(array, count, outputs);
                            } else if (kind.equals("setInputs")) {
                                net.setInputs(array);
                                net.eval();
                                net.getOutputs(outputs);
                            } else {
                                net.eval(array, outputs);
                            }
                        } catch (IllegalArgumentException e) {
                            if (!e.getMessage().contains("is NaN")) {
                                check(false, kind + ": " + e);
                            }
                            accepted = false;
                        }
                        taken[accepted ? 0 : 1]++;
                        for (int i = 0; i < IN; i++) {
                            kept[i] = net.getInput(i);
                            if (accepted ? kept[i] != kept[i] : kept[i] != before[i]) {
                                check(false, kind + ": input " + i + " is " + kept[i]
                                        + " after a call " + (accepted ? "that took the vector"
                                        : "that refused it"));
                            }
                        }
                        if (accepted) {
                            for (int c = 0; c < (series ? count : 1); c++) {
                                float[] v = Arrays.copyOfRange(array, c * IN, c * IN + IN);
                                for (int r : raced) {
                                    if (r >= c * IN && r < c * IN + IN) {
                                        v[r - c * IN] = 1f;
                                    }
                                }
                                if (c == (series ? count - 1 : 0) && !Arrays.equals(v, kept)) {
                                    check(false, kind + ": the inputs kept are not the last "
                                            + "vector taken");
                                }
                                fresh.eval(v, expected);
                                if (!Arrays.equals(expected,
                                        Arrays.copyOfRange(outputs, c * OUT, c * OUT + OUT))) {
                                    check(false, kind + ": the outputs of vector " + c + " are "
                                            + "not a new network's for the vector with 1 where "
                                            + "NaN raced");
                                }
                            }
                        }
                        net.eval();
                        net.getOutputs(actual);
                        fresh.eval(kept, expected);
                        if (!Arrays.equals(expected, actual)) {
                            check(false, kind + ": after a call that " + (accepted ? "took"
                                    : "refused") + " the vector, an evaluation gives other "
                                    + "outputs than a new network's for the inputs kept");
                        }
                    }
                } finally {
                    stop.set(true);
                    writer.join();
                }
                check(taken[0] > 0 && taken[1] >= 50, kind + ": " + taken[0] + " taken, "
                        + taken[1] + " refused: the race was not met often enough in 20 s");
                result.append(kind).append(": ").append(taken[0]).append(" taken, ")
                        .append(taken[1]).append(" refused; ");
            }
        }
        return result.toString();
    }

    static long settledRssKb() throws IOException, InterruptedException {
        for (int k = 0; k < 3; k++) {
            System.gc();
            Thread.sleep(200); // the cleaner thread releases what the collection found
        }
        for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) {
                return Long.parseLong(line.replaceAll("[^0-9]", ""));
            }
        }
        throw new IllegalStateException("no VmRSS in /proc/self/status");
    }
}
