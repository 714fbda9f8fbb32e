package zelk.bench;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.SplittableRandom;

/**
 * A caller's input vectors: nInput values in [-1, 1) of which k distinct entries get new values
 * before each call (k = ALL: every entry). The changes are drawn in advance for a cycle of calls
 * that then repeats, so that drawing them costs the timed loop nothing: CALLS calls, so that no
 * branch predictor learns the changed positions, as none learns a search's; or, as a labelled
 * extra, the short cycle of SHORT_CYCLE calls, which predictors learn. Two sequences with the
 * same arguments produce the same vectors.
 */
final class InputSequence {
    static final int CALLS = 1 << 16;
    static final int SHORT_CYCLE = 256;
    private static final int POOL = 4;

    private final int n;
    private final int k;
    private final int period;
    private final float[] x;
    private final float[][] pool;
    private final int[] index;
    private final float[] value;
    private int call;

    InputSequence(int nInput, int k, long seed) {
        this(nInput, k, seed, CALLS);
    }

    /** The sequence whose changes repeat every {@code period} calls. */
    InputSequence(int nInput, int k, long seed, int period) {
        this.n = nInput;
        this.k = k;
        this.period = period;
        SplittableRandom rng = new SplittableRandom(seed);
        if (k == Workload.ALL) {
            // consecutive vectors differ in every entry
            pool = new float[POOL][nInput];
            for (float[] v : pool) {
                for (int i = 0; i < nInput; i++) {
                    v[i] = draw(rng);
                }
            }
            x = null;
            index = null;
            value = null;
            return;
        }
        if (k > nInput) {
            throw new IllegalArgumentException(k + " changes per call asked of " + nInput + " inputs");
        }
        pool = null;
        x = new float[nInput];
        for (int i = 0; i < nInput; i++) {
            x[i] = draw(rng);
        }
        index = new int[period * k];
        value = new float[period * k];
        boolean[] taken = new boolean[nInput];
        for (int c = 0; c < period; c++) {
            for (int j = 0; j < k; j++) {
                int i;
                do {
                    i = rng.nextInt(nInput);
                } while (taken[i]);
                taken[i] = true;
                index[c * k + j] = i;
                value[c * k + j] = draw(rng);
            }
            for (int j = 0; j < k; j++) {
                taken[index[c * k + j]] = false;
            }
        }
    }

    private static float draw(SplittableRandom rng) {
        return (float) rng.nextDouble(-1.0, 1.0);
    }

    int size() {
        return n;
    }

    /**
     * The sequence, from its next call on, in a direct buffer for the native caller loop: ints
     * {nInput, k, cycle length, next call}, then for k >= 0 the vector, the indices and the
     * values of all calls of the cycle; for k = ALL the vectors of the cycle.
     */
    ByteBuffer export() {
        int cycle = k == Workload.ALL ? POOL : period;
        int floats = k == Workload.ALL ? POOL * n : n + 2 * period * k;
        ByteBuffer b = ByteBuffer.allocateDirect(16 + 4 * floats).order(ByteOrder.nativeOrder());
        b.putInt(n).putInt(k).putInt(cycle).putInt(call);
        if (k == Workload.ALL) {
            for (float[] v : pool) {
                for (float f : v) {
                    b.putFloat(f);
                }
            }
        } else {
            for (float f : x) {
                b.putFloat(f);
            }
            for (int i : index) {
                b.putInt(i);
            }
            for (float f : value) {
                b.putFloat(f);
            }
        }
        return b.clear();
    }

    /**
     * The vector as the last call left it; before the first call, the vector that the first
     * call's changes start from (with every input changing, any vector of the cycle).
     */
    float[] current() {
        return k == Workload.ALL ? pool[(call + POOL - 1) % POOL] : x;
    }

    /** Inputs that each call changes: k, or nInput when every input changes. */
    int changesPerCall() {
        return k == Workload.ALL ? n : k;
    }

    /**
     * Input {@code j} (0 &lt;= j &lt; changesPerCall()) of those that the vector last returned by
     * {@link #next()} changed ({@code back} = 0), or of those that the vector before it changed
     * ({@code back} = 1).
     */
    int changedInput(int back, int j) {
        if (k == Workload.ALL) {
            return j;
        }
        int c = call - 1 - back;
        return index[(c < 0 ? c + period : c) * k + j];
    }

    /**
     * The changes of the call last made by {@link #next()}: inputs {@code indices()[j]} took
     * {@code values()[j]} for j from {@code lastFrom()} on, {@link #changesPerCall()} of them
     * (not for k = ALL).
     */
    int[] indices() {
        return index;
    }

    float[] values() {
        return value;
    }

    int lastFrom() {
        int c = call - 1;
        return (c < 0 ? c + period : c) * k;
    }

    /** The vector of the next call: the caller's own array of nInput floats. */
    float[] next() {
        int c = call;
        if (k == Workload.ALL) {
            call = c + 1 == POOL ? 0 : c + 1;
            return pool[c];
        }
        call = c + 1 == period ? 0 : c + 1;
        int base = c * k;
        for (int j = 0; j < k; j++) {
            x[index[base + j]] = value[base + j];
        }
        return x;
    }
}
