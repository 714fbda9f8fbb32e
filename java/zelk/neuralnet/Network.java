package zelk.neuralnet;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.FloatBuffer;
import java.util.Objects;

/**
 * A network with one hidden layer (inputs, hidden units, outputs, a bias on both layers),
 * evaluated by the native engine in single precision. The engine is incremental: each evaluation
 * costs in proportion to the number of inputs that changed since the previous one.
 *
 * <pre>{@code
 * try (Network net = new Network(3, 4, 2, wih, who)) {  // wih: 4 x 4 doubles, who: 5 x 2
 *     float[] out = new float[2];
 *     net.eval(new float[] {0.5f, 1f, 0f}, out);
 * }
 * }</pre>
 *
 * <p><b>Weights.</b> {@code wih} holds (nInput+1) x nHidden values row by row, one row per input
 * and the last row for the hidden biases; {@code who} holds (nHidden+1) x nOutput values, one row
 * per hidden unit and the last for the output biases. A network made without weights has all
 * weights zero. Networks can share one set of weights through {@link SharedWeights}.
 *
 * <p><b>Two ways to evaluate.</b> {@link #eval(float[], float[])} copies a whole input vector in
 * and the outputs out. The zero-copy way writes single inputs straight into the native input
 * buffer with {@link #setInput}, evaluates with {@link #eval()} and reads {@link #getOutput}; every
 * input keeps its value until it is set again, so a caller who changes a few inputs per call
 * writes only those. Both ways may be mixed freely.
 *
 * <p><b>Threads and lifetime.</b> A network is used by one thread at a time; distinct networks
 * may run on distinct threads, also when they share weights. Close it when done
 * (try-with-resources): its native memory is not reclaimed by the garbage collector. After
 * {@link #close()} every method but {@code close} throws {@link IllegalStateException}.
 */
public final class Network implements AutoCloseable {
    /** Vector size of the loaded build; loading happens here at the latest. */
    private static final int VECTOR_BYTES = Variant.loaded().vectorBytes();

    private final int nInput;
    private final int nHidden;
    private final int nOutput;
    private final SharedWeights shared;
    private final long ownWih;
    private final long ownWho;

    /** The native record; 0 once closed. */
    private long handle;

    /*
     * The engine reads the vector to evaluate from one input buffer and the previous vector from
     * the other, and exchanges the two after every evaluation. `cur` is the one the next
     * evaluation reads. The engine leaves in it the vector from two evaluations back, so after
     * each evaluation it is brought up to date: by copying the inputs set during that call, or,
     * when `stale`, by copying the whole last vector before it is next needed.
     */
    private ByteBuffer cur;
    private ByteBuffer prev;
    private FloatBuffer curFloats;
    private FloatBuffer prevFloats;
    private ByteBuffer out;
    private FloatBuffer outFloats;
    private final int biasOffset;

    /** Inputs set since the last evaluation (repeats allowed), while they are few. */
    private final int[] changed;
    private int nChanged;
    /** More inputs were set than {@code changed} holds: a whole copy is cheaper. */
    private boolean manyChanged;
    /** {@code cur} does not hold the last vector: copy it from {@code prev} before use. */
    private boolean stale;

    /**
     * A network with its own weights, all zero until {@link #setWeights}.
     *
     * @param nInput number of inputs
     * @param nHidden number of hidden units
     * @param nOutput number of outputs
     * @throws IllegalArgumentException for negative or too large sizes
     */
    public Network(int nInput, int nHidden, int nOutput) {
        this(nInput, nHidden, nOutput, null, null);
    }

    /**
     * A network with its own weights.
     *
     * @param nInput number of inputs
     * @param nHidden number of hidden units
     * @param nOutput number of outputs
     * @param wih (nInput+1) x nHidden input-to-hidden weights, row nInput the hidden biases
     * @param who (nHidden+1) x nOutput hidden-to-output weights, row nHidden the output biases
     * @throws IllegalArgumentException for negative or too large sizes or short weight arrays
     */
    public Network(int nInput, int nHidden, int nOutput, double[] wih, double[] who) {
        this.nInput = nInput;
        this.nHidden = nHidden;
        this.nOutput = nOutput;
        this.shared = null;
        long h = SharedWeights.newRecord(nInput, nHidden, nOutput, wih, who);
        long w1 = PlainBPNSSE.getWIH(h);
        long w2 = PlainBPNSSE.getWHO(h);
        try {
            this.changed = bind(h);
        } catch (RuntimeException | Error e) {
            SharedWeights.release(h);
            throw e;
        }
        this.ownWih = w1;
        this.ownWho = w2;
        this.biasOffset = 4 * nInput;
        this.handle = h;
    }

    /**
     * A network that uses shared weights; importing into them changes this network's weights.
     *
     * @param weights the weights, whose sizes this network takes
     * @throws IllegalStateException if {@code weights} is closed
     */
    public Network(SharedWeights weights) {
        this.nInput = weights.inputSize();
        this.nHidden = weights.hiddenSize();
        this.nOutput = weights.outputSize();
        this.shared = weights;
        this.ownWih = 0;
        this.ownWho = 0;
        long[] blocks = weights.attach();
        long h = 0;
        try {
            h = PlainBPNSSE.ConsNet(nInput, nHidden, nOutput, blocks[0], blocks[1]);
            this.changed = bind(h);
        } catch (RuntimeException | Error e) {
            if (h != 0) {
                PlainBPNSSE.free(h);
            }
            weights.detach();
            throw e;
        }
        this.biasOffset = 4 * nInput;
        this.handle = h;
    }

    /** Allocates and binds the three buffers; returns the change list. */
    private int[] bind(long h) {
        // Both input buffers start at a multiple of the vector size and begin all zero, as the
        // engine requires of the previous-input buffer before the first evaluation.
        cur = aligned(4 * (nInput + 1));
        prev = aligned(4 * (nInput + 1));
        out = ByteBuffer.allocateDirect(4 * nOutput).order(ByteOrder.nativeOrder());
        PlainBPNSSE.setInOut(h, cur, prev, out);
        curFloats = cur.asFloatBuffer();
        prevFloats = prev.asFloatBuffer();
        outFloats = out.asFloatBuffer().asReadOnlyBuffer();
        // Past about an eighth of the inputs, one bulk copy beats copying them one by one.
        return new int[Math.min(nInput, Math.max(16, nInput / 8))];
    }

    private static ByteBuffer aligned(int bytes) {
        // alignedSlice rounds the start up and the end down to the unit: allocate for both.
        int whole = (bytes + VECTOR_BYTES - 1) & -VECTOR_BYTES;
        return ByteBuffer.allocateDirect(whole + VECTOR_BYTES - 1).alignedSlice(VECTOR_BYTES)
                .limit(bytes).slice().order(ByteOrder.nativeOrder()); // a slice is big-endian again
    }

    /** {@return the number of inputs} */
    public int inputSize() {
        return nInput;
    }

    /** {@return the number of hidden units} */
    public int hiddenSize() {
        return nHidden;
    }

    /** {@return the number of outputs} */
    public int outputSize() {
        return nOutput;
    }

    /** {@return the shared weights this network uses, or null if it has its own} */
    public SharedWeights sharedWeights() {
        return shared;
    }

    /**
     * Replaces this network's own weights; the next evaluation uses them in full. Inputs keep
     * their values.
     *
     * @param wih (nInput+1) x nHidden input-to-hidden weights, row nInput the hidden biases
     * @param who (nHidden+1) x nOutput hidden-to-output weights, row nHidden the output biases
     * @throws IllegalStateException if closed, or if the weights are shared (import through
     *     {@link SharedWeights#setWeights} instead, which changes every sharing network)
     * @throws IllegalArgumentException if an array is shorter than the sizes require
     */
    public void setWeights(double[] wih, double[] who) {
        long h = ensureOpen();
        if (shared != null) {
            throw new IllegalStateException("this network uses shared weights: import them with "
                    + "SharedWeights.setWeights, which changes every network that shares them");
        }
        PlainBPNSSE.copyWeights(h, wih, who);
    }

    /**
     * Evaluates one input vector: copies {@code input} in, evaluates, copies the outputs into
     * {@code output}.
     *
     * @param input the input vector, {@link #inputSize()} values
     * @param output receives the outputs, {@link #outputSize()} values
     * @throws IllegalArgumentException if {@code input} does not hold {@link #inputSize()} values
     *     or {@code output} does not hold {@link #outputSize()}
     */
    public void eval(float[] input, float[] output) {
        checkOutputLength(output);
        setInputs(input);
        eval();
        getOutputs(output);
    }

    /**
     * Sets every input, for the next evaluation.
     *
     * @param input the input vector, {@link #inputSize()} values
     */
    public void setInputs(float[] input) {
        ensureOpen();
        if (input.length != nInput) {
            throw new IllegalArgumentException("input holds " + input.length
                    + " values; this network has " + nInput + " inputs");
        }
        curFloats.duplicate().put(input, 0, nInput);
        stale = false;
        manyChanged = true; // after evaluating, copy the whole vector back lazily
    }

    /**
     * Sets input {@code i} for the next evaluation. It keeps that value for later evaluations
     * until set again.
     *
     * @param i the input's index
     * @param value its new value
     * @throws IndexOutOfBoundsException unless 0 &lt;= i &lt; {@link #inputSize()}
     */
    public void setInput(int i, float value) {
        if (handle == 0) {
            throw closed();
        }
        Objects.checkIndex(i, nInput);
        if (stale) {
            catchUp();
        }
        cur.putFloat(i << 2, value);
        if (nChanged < changed.length) {
            changed[nChanged++] = i;
        } else {
            manyChanged = true;
        }
    }

    /**
     * {@return the value input {@code i} has for the next evaluation}
     *
     * @param i the input's index
     */
    public float getInput(int i) {
        ensureOpen();
        Objects.checkIndex(i, nInput);
        return (stale ? prev : cur).getFloat(i << 2);
    }

    /**
     * Evaluates the current inputs (all that were set, through either way, since the network
     * was made; inputs never set are 0). The outputs are then read with {@link #getOutput} or
     * {@link #outputs()}.
     */
    public void eval() {
        long h = handle;
        if (h == 0) {
            throw closed();
        }
        if (stale) {
            catchUp();
        }
        PlainBPNSSE.eval(h);
        ByteBuffer b = cur;
        cur = prev;
        prev = b;
        FloatBuffer f = curFloats;
        curFloats = prevFloats;
        prevFloats = f;
        // `cur` now holds the vector before last, or zeros if the engine rebuilt its sums (its
        // bias slot, 1.0 after every evaluation of that buffer, then reads 0).
        if (manyChanged || cur.getFloat(biasOffset) == 0f) {
            stale = true;
        } else {
            for (int k = 0; k < nChanged; k++) {
                int at = changed[k] << 2;
                cur.putFloat(at, prev.getFloat(at));
            }
        }
        nChanged = 0;
        manyChanged = false;
    }

    private void catchUp() {
        cur.duplicate().put(prev.duplicate().limit(nInput << 2));
        stale = false;
    }

    /**
     * {@return output {@code o} of the last evaluation (0 before the first)}
     *
     * @param o the output's index
     */
    public float getOutput(int o) {
        if (handle == 0) {
            throw closed();
        }
        return outFloats.get(o);
    }

    /**
     * Copies the outputs of the last evaluation.
     *
     * @param output receives them, {@link #outputSize()} values
     */
    public void getOutputs(float[] output) {
        ensureOpen();
        checkOutputLength(output);
        outFloats.duplicate().get(output, 0, nOutput);
    }

    private void checkOutputLength(float[] output) {
        if (output.length != nOutput) {
            throw new IllegalArgumentException("output holds " + output.length
                    + " values; this network has " + nOutput + " outputs");
        }
    }

    /**
     * {@return a read-only view of the outputs, overwritten by each evaluation; valid until
     * {@link #close()}}
     */
    public FloatBuffer outputs() {
        ensureOpen();
        return outFloats.duplicate();
    }

    /** {@return whether {@link #close()} has been called} */
    public boolean isClosed() {
        return handle == 0;
    }

    /**
     * Releases the native network, and its weights unless they are shared. Calling it again does
     * nothing.
     */
    @Override
    public void close() {
        long h = handle;
        if (h == 0) {
            return;
        }
        handle = 0;
        PlainBPNSSE.free(h);
        if (shared != null) {
            shared.detach();
        } else {
            PlainBPNSSE.free(ownWih, ownWho);
        }
        // The record no longer holds their addresses.
        cur = prev = out = null;
        curFloats = prevFloats = outFloats = null;
    }

    private long ensureOpen() {
        long h = handle;
        if (h == 0) {
            throw closed();
        }
        return h;
    }

    private static IllegalStateException closed() {
        return new IllegalStateException("network is closed");
    }
}
