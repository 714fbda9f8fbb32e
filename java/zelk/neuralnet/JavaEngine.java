package zelk.neuralnet;

import java.nio.FloatBuffer;
import java.nio.IntBuffer;
import java.util.Arrays;

/**
 * The engine in plain Java, for where no native build loads: the record of the {@code sse}
 * build and its evaluation, operation for operation in float arithmetic, so that it gives that
 * build's bits. Java rounds every float operation and never fuses a multiplication with an
 * addition, as that build does.
 *
 * <p>The order of the operations is what fixes the bits, so it is the native build's, step for
 * step: docs/bits.md writes it down (the table, the lookup, the restarts, the changes, the sums
 * of whole vectors and of the tail, the outputs).
 */
final class JavaEngine implements Engine {
    /** Floats per vector of the build whose bits this engine gives. */
    private static final int LANES = 4;
    private static final int RESET_PERIOD = EngineConstants.RESET_PERIOD;
    private static final int MOST_NAMED = EngineConstants.MOST_NAMED;

    private final int nInput;
    private final int nHidden;
    private final int nOutput;
    /** The units whose sums the native build updates in whole vectors: 0 to vectorEnd - 1. */
    private final int vectorEnd;
    private final Weights weights;

    /** The kept weighted input sums of the hidden units. */
    private final float[] hidden;
    /** The hidden units' activations of the last evaluation. */
    private final float[] activations;
    /**
     * The vector to evaluate, and the vector the sums belong to, which every evaluation makes a
     * copy of the first; slot nInput is the bias, 1 once evaluated.
     */
    private final float[] input;
    private final float[] previousInput;
    private final float[] output;
    /** The changed inputs of an evaluation, ascending, and their differences. */
    private final int[] changed;
    private final float[] differences;
    /** The named inputs of {@link #evalNamed}, their values, and the inputs sorted. */
    private final int[] named;
    private final float[] values;
    private final int[] sorted;
    /** Evaluations since the last periodic rebuild. */
    private int iter;
    /** The input-to-hidden weights the sums were built from; null while they are empty. */
    private float[] sumsWih;
    private Buffers buffers;

    /** A record with a new pair of weight blocks, all zero. */
    JavaEngine(int nInput, int nHidden, int nOutput) {
        this(nInput, nHidden, nOutput, new Weights(nInput, nHidden, nOutput));
    }

    private JavaEngine(int nInput, int nHidden, int nOutput, Weights weights) {
        this.nInput = nInput;
        this.nHidden = nHidden;
        this.nOutput = nOutput;
        this.vectorEnd = nHidden - nHidden % LANES;
        this.weights = weights;
        hidden = new float[nHidden];
        activations = new float[nHidden];
        input = new float[nInput + 1];
        previousInput = new float[nInput + 1];
        output = new float[nOutput];
        changed = new int[nInput + 1];
        differences = new float[nInput + 1];
        named = new int[nInput];
        values = new float[nInput];
        sorted = new int[MOST_NAMED];
    }

    /**
     * A pair of weight blocks in the arrays' layout (rows of nHidden, no pad), replaced whole by
     * an import: a record whose sums were built from other arrays rebuilds them.
     */
    private static final class Weights {
        float[] wih;
        float[] who;

        Weights(int nInput, int nHidden, int nOutput) {
            checkSizes(nInput, nHidden, nOutput);
            wih = new float[(nInput + 1) * nHidden];
            who = new float[(nHidden + 1) * nOutput];
        }
    }

    /** The native build's limits, with its messages: its 32-bit indexing of padded rows. */
    private static void checkSizes(int nInput, int nHidden, int nOutput) {
        String[] names = {"nInput", "nHidden", "nOutput"};
        int[] sizes = {nInput, nHidden, nOutput};
        for (int d = 0; d < sizes.length; d++) {
            if (sizes[d] < 0) {
                throw new IllegalArgumentException(names[d] + " must be >= 0, got " + sizes[d]);
            }
        }
        long limit = Integer.MAX_VALUE;
        if (nInput + 2L > limit || nHidden + (long) LANES > limit) {
            throw new IllegalArgumentException("network too large: nInput " + nInput
                    + ", nHidden " + nHidden + " (each must stay below " + (limit - LANES) + ")");
        }
        long stride = (nHidden + LANES - 1L) / LANES * LANES;
        long wihFloats = (nInput + 1L) * stride;
        if (wihFloats > limit) {
            throw new IllegalArgumentException("network too large: (nInput + 1) x (nHidden + pad)"
                    + " = " + wihFloats + " input-to-hidden weights for nInput " + nInput
                    + ", nHidden " + nHidden + "; at most " + limit);
        }
        long whoFloats = (nHidden + 1L) * nOutput;
        if (whoFloats > limit) {
            throw new IllegalArgumentException("network too large: (nHidden + 1) x nOutput = "
                    + whoFloats + " hidden-to-output weights for nHidden " + nHidden
                    + ", nOutput " + nOutput + "; at most " + limit);
        }
    }

    @Override
    public Engine join() {
        return new JavaEngine(nInput, nHidden, nOutput, weights);
    }

    @Override
    public void importWeights(WeightValues values) {
        weights.wih = values.wihRounded;
        weights.who = values.whoRounded;
    }

    @Override
    public Buffers buffers() {
        if (buffers == null) {
            buffers = new Buffers(FloatBuffer.wrap(input), FloatBuffer.wrap(output),
                    IntBuffer.wrap(named), FloatBuffer.wrap(values));
        }
        return buffers;
    }

    @Override
    public void free() {
        // Nothing native: the collector takes the arrays.
    }

    @Override
    public void freeWeights() {
        // Nothing native.
    }

    // ---- Evaluation ------------------------------------------------------------------------

    @Override
    public void eval() {
        boolean reset = startEvaluation();
        if (reset) {
            clean();
        }
        input[nInput] = 1f;
        evaluate(scan(), reset);
        settleInputs();
    }

    @Override
    public void evalNamed(int count) {
        for (int j = 0; j < count; j++) {
            input[named[j]] = values[j];
        }
        input[nInput] = 1f;
        if (count > MOST_NAMED || rebuildDue()) {
            eval(); // a rebuild reads every input
            return;
        }
        startEvaluation();
        if (evaluate(listNamed(count), false)) {
            settleInputs();
        }
    }

    @Override
    public long evalCopied(float[] values, float[] kept) {
        int n = nInput;
        System.arraycopy(values, 0, input, 0, n); // read once: checked and evaluated from here
        for (int i = 0; i < n; i++) {
            if (!Float.isFinite(input[i])) {
                long bad = (long) i << 32 | (Float.floatToRawIntBits(input[i]) & 0xFFFF_FFFFL);
                System.arraycopy(kept, 0, input, 0, n); // the vector evaluated last, as before
                return bad;
            }
        }
        System.arraycopy(input, 0, kept, 0, n);
        eval();
        return -1;
    }

    @Override
    public void evalSeries(float[] inputs, int count, float[] outputs) {
        int n = nInput;
        // Read once and checked before the first evaluation: the values checked are the values
        // evaluated, whatever another thread writes into the caller's array meanwhile.
        float[] vectors = new float[Math.multiplyExact(count, n)];
        System.arraycopy(inputs, 0, vectors, 0, vectors.length);
        for (int at = 0; at < vectors.length; at++) {
            if (!Float.isFinite(vectors[at])) {
                throw new IllegalArgumentException("input " + at % n + " of vector " + at / n
                        + " is " + vectors[at] + ": inputs must be finite");
            }
        }
        for (int c = 0; c < count; c++) {
            System.arraycopy(vectors, c * n, input, 0, n);
            eval();
            System.arraycopy(output, 0, outputs, c * nOutput, nOutput);
        }
    }

    /**
     * Whether the next evaluation rebuilds the sums from zero: every 502nd evaluation, and the
     * first after an import (empty sums belong to any weights).
     */
    private boolean rebuildDue() {
        return iter >= RESET_PERIOD - 1 || (sumsWih != null && sumsWih != weights.wih);
    }

    /** Counts the evaluation; returns whether its sums restart from zero. */
    private boolean startEvaluation() {
        boolean reset = rebuildDue();
        iter = reset ? 0 : iter + 1;
        sumsWih = weights.wih;
        return reset;
    }

    /** Empties the sums and the vector they belong to, bias slot included. */
    private void clean() {
        Arrays.fill(previousInput, 0f);
        Arrays.fill(hidden, 0f);
    }

    /** The vector just evaluated becomes the previous one. */
    private void settleInputs() {
        System.arraycopy(input, 0, previousInput, 0, nInput + 1);
    }

    /**
     * Lists the inputs whose difference from the previous vector is not zero, bias included, in
     * ascending order; -0.0 is no change, nor is NaN. Returns how many.
     */
    private int scan() {
        float[] cur = input;
        float[] prev = previousInput;
        int count = 0;
        for (int i = 0; i <= nInput; i++) {
            float d = cur[i] - prev[i];
            if (d < 0f || d > 0f) {
                changed[count] = i;
                differences[count++] = d;
            }
        }
        return count;
    }

    /**
     * The list {@link #scan()} would make when only the named inputs and the bias can differ:
     * each named input once, ascending, then the bias. Each difference is taken, then made zero
     * by copying the new value into the previous vector, so that a repeat finds no change.
     */
    private int listNamed(int count) {
        int[] s = sorted;
        for (int j = 0; j < count; j++) {
            int v = named[j];
            int k = j;
            for (; k > 0 && s[k - 1] > v; k--) {
                s[k] = s[k - 1];
            }
            s[k] = v;
        }
        float[] cur = input;
        float[] prev = previousInput;
        int changes = 0;
        for (int j = 0; j <= count; j++) {
            int i = j < count ? s[j] : nInput;
            float d = cur[i] - prev[i];
            prev[i] = cur[i];
            if (d < 0f || d > 0f) {
                changed[changes] = i;
                differences[changes++] = d;
            }
        }
        return changes;
    }

    /**
     * The hidden sums, activations and outputs of an evaluation whose changes are listed. A
     * finite input whose product with a weight leaves the float range makes a kept sum infinite,
     * and taking it away again leaves NaN: sums that the changes leave NaN or infinite are
     * rebuilt at once from the whole vector, unless they started from zero anyway. Returns
     * whether it rebuilt them, which zeroes the previous vector.
     */
    private boolean evaluate(int count, boolean fromZero) {
        if (hiddenAndOutputs(count) && !fromZero) {
            clean();
            hiddenAndOutputs(scan());
            return true;
        }
        return false;
    }

    /** Returns whether the changes left a sum NaN or infinite. */
    private boolean hiddenAndOutputs(int count) {
        float[] sums = hidden;
        float[] w = weights.wih;
        int stride = nHidden;
        int groupEnd = count & ~3;
        int j = 0;
        for (; j < groupEnd; j += 4) {
            int r1 = changed[j] * stride;
            int r2 = changed[j + 1] * stride;
            int r3 = changed[j + 2] * stride;
            int r4 = changed[j + 3] * stride;
            float x1 = differences[j];
            float x2 = differences[j + 1];
            float x3 = differences[j + 2];
            float x4 = differences[j + 3];
            for (int h = 0; h < vectorEnd; h++) {
                sums[h] = (((sums[h] + w[r1 + h] * x1) + w[r2 + h] * x2) + w[r3 + h] * x3)
                        + w[r4 + h] * x4;
            }
            for (int h = vectorEnd; h < nHidden; h++) {
                sums[h] = sums[h] + (((w[r1 + h] * x1 + w[r2 + h] * x2) + w[r3 + h] * x3)
                        + w[r4 + h] * x4);
            }
        }
        for (; j < count; j++) {
            int r = changed[j] * stride;
            float x = differences[j];
            for (int h = 0; h < nHidden; h++) {
                sums[h] = sums[h] + w[r + h] * x;
            }
        }
        // The activations, and with them the sum of output 0: each step of its chain of additions
        // waits for the one before, and the lookups run meanwhile.
        boolean failed = false;
        float[] y = activations;
        float[] who = weights.who;
        boolean anyOutput = nOutput > 0;
        float acc = 0f;
        for (int h = 0, at = 0; h < nHidden; h++, at += nOutput) {
            float s = sums[h];
            failed |= !(s - s == 0f); // NaN exactly when s is not finite
            float a = Sigmoid.of(s);
            y[h] = a;
            if (anyOutput) {
                acc = acc + who[at] * a;
            }
        }
        for (int o = 0; o < nOutput; o++) {
            if (o > 0) {
                acc = 0f;
                for (int h = 0, at = o; h < nHidden; h++, at += nOutput) {
                    acc = acc + who[at] * y[h];
                }
            }
            acc = acc + who[nHidden * nOutput + o] * 1f; // the bias unit
            output[o] = Sigmoid.of(acc);
        }
        return count > 0 && failed;
    }

    /**
     * The table sigmoid: 1501 points of the logistic function from -15 to 15, 0.02 apart, and
     * the line through each pair of neighbours, built as the native build builds its table. The
     * ordinates come from StrictMath's exponential in double, rounded once to float; it agrees
     * with the C library's on every point.
     */
    static final class Sigmoid {
        static final int POINTS = EngineConstants.TABLE_POINTS;
        private static final int SEGMENTS = POINTS - 1;
        private static final float HALF_RANGE = EngineConstants.TABLE_HALF_RANGE;
        private static final float WIDTH = 2 * HALF_RANGE / SEGMENTS;
        private static final float SCALE = EngineConstants.TABLE_SCALE; // segments per unit of input
        static final float[] X = new float[POINTS];
        static final float[] Y = new float[POINTS];
        private static final float[] K = new float[POINTS];
        private static final float[] D = new float[POINTS];

        static {
            for (int i = 0; i < POINTS; i++) {
                X[i] = (float) i * WIDTH + -HALF_RANGE;
                Y[i] = (float) (1.0 / (1.0 + StrictMath.exp(-(double) X[i])));
                if (i > 0) {
                    // segment i-1 joins points i-1 and i: slope by multiplying with 50,
                    // intercept at 0
                    int j = i - 1;
                    K[j] = (Y[i] - Y[j]) * SCALE;
                    D[j] = -X[j] * K[j] + Y[j];
                }
            }
        }

        private Sigmoid() {
        }

        static float of(float x) {
            float t = (x + HALF_RANGE) * SCALE;
            // Range tests on the scaled value, so that NaN and values beyond an int never reach
            // the conversion: t >= 1 exactly when (int) t >= 1, likewise for 1500.
            if (!(t >= 1f)) {
                return 0f;
            }
            if (t >= SEGMENTS) {
                return 1f;
            }
            int ind = (int) t;
            return x * K[ind] + D[ind];
        }
    }
}
