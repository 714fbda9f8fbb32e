package zelk.neuralnet;

import java.io.IOException;
import java.lang.ref.Cleaner;
import java.lang.ref.Reference;
import java.nio.FloatBuffer;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.ConcurrentModificationException;
import java.util.Objects;

/**
 * A network with one hidden layer, evaluated in single precision by a native build of the engine,
 * or by the engine in plain Java where no build loads (see {@link Variant}). The engine is
 * incremental: each evaluation costs in proportion to the number of inputs that changed
 * since the previous one.
 *
 * <pre>{@code
 * float[] wih = {...};  // (3 inputs + 1) x 4 hidden units, row by row; the last row: hidden biases
 * float[] who = {...};  // (4 hidden units + 1) x 2 outputs; the last row: output biases
 * try (Network net = new Network(3, 4, 2, wih, who)) {
 *     float[] out = new float[2];
 *     net.eval(new float[] {0.5f, 1f, 0f}, out);
 * }
 * }</pre>
 *
 * <p><b>What it computes.</b> With inputs x[0..nInput), hidden unit h and output o are
 * <pre>
 * hidden[h] = sigmoid(sum over i of x[i] * wih[i * nHidden + h]      + wih[nInput * nHidden + h])
 * output[o] = sigmoid(sum over h of hidden[h] * who[h * nOutput + o] + who[nHidden * nOutput + o])
 * </pre>
 * in float arithmetic, where sigmoid is the logistic function 1 / (1 + e<sup>-s</sup>), read from a
 * table of 1501 points spaced 0.02 apart over [-15, 15] and interpolated linearly between them.
 * Inside [-14.98, 15) it is within about 5e-6 of the exact logistic; below -14.98 it gives 0, from
 * 15 on 1 (within 3.1e-7 of the logistic there). The table's error has one sign on each side of 0,
 * so the hidden units' errors need not cancel: an output is within about 5e-6 x (1 + S/4) of the
 * exact evaluation, S the sum of the absolute weights from the hidden units to it. The engine keeps
 * each hidden unit's weighted sum from one evaluation to the next and adds the changes of the
 * inputs; it rebuilds the sums from scratch at every 502nd evaluation and at the first evaluation
 * after new weights, which discards the rounding that the updates piled up.
 *
 * <p><b>Weights.</b> {@code wih} holds (nInput+1) x nHidden values row by row, one row per input
 * and the last row for the hidden biases; {@code who} holds (nHidden+1) x nOutput values, one row
 * per hidden unit and the last for the output biases. The arrays must have exactly these lengths;
 * {@code double} values are rounded to float. A network made without weights has all weights
 * zero. Networks can share one set of weights through {@link SharedWeights}.
 *
 * <p><b>Weights from a file.</b> {@link #load(Path)} reads, and {@link #save(Path)} writes, NumPy's
 * {@code .npz} format (a zip archive of {@code .npy} arrays) with four arrays in the layout of
 * PyTorch's {@code nn.Linear}: {@code hidden.weight} (nHidden x nInput), {@code hidden.bias}
 * (nHidden), {@code output.weight} (nOutput x nHidden) and {@code output.bias} (nOutput), each
 * little-endian float32 or float64, in C or Fortran order, stored ({@code np.savez}) or deflated
 * ({@code np.savez_compressed}). So {@code hidden.weight[h][i]} is {@code wih[i * nHidden + h]}.
 * Both layers must use the logistic sigmoid.
 *
 * <p><b>Availability.</b> The first network (or {@link SharedWeights}) loads a build of the
 * engine for this processor from the jar. Where none loads (another platform or architecture, no
 * permission to extract or run it), networks run on the engine in plain Java, which gives the
 * outputs of the {@code sse} build bit for bit at a higher cost per evaluation than the native
 * builds (the README's performance notes have figures), and one warning is logged saying why. {@link Variant} tells which engine runs and how to
 * force either; with {@code -Dzelk.bpnet.requireNatives=true}, constructors throw
 * {@link UnsatisfiedLinkError} saying why instead.
 *
 * <p><b>Two ways to evaluate.</b> {@link #eval(float[], float[])} copies a whole input vector in
 * and the outputs out. The zero-copy way sets single inputs with {@link #setInput}, evaluates with
 * {@link #eval()} and reads {@link #getOutput}; every input keeps its value until it is set again,
 * so a caller who changes a few inputs per call sets only those. Both ways may be mixed freely,
 * and with {@link #eval(float[], int, float[])}, which evaluates many vectors in one call.
 *
 * <p><b>Inputs.</b> Inputs must be finite: {@link #setInput}, {@link #setInputs} and both
 * {@code eval} methods that take arrays refuse NaN and infinities with an
 * {@link IllegalArgumentException} naming the input, before anything changes. Large finite
 * values are accepted but cost accuracy for a while: the engine keeps each hidden unit's weighted
 * sum from one evaluation to the next and adds the changes of the inputs, so an input of 1e6
 * adds a term of that size and a later change takes it away again, leaving its float rounding
 * (up to about 6e-8 of the term: 0.03 for 1e6 times a weight of 1) in the sum. That residue stays
 * until the engine rebuilds the sums from scratch, which it does every 502nd evaluation and at the
 * first evaluation after new weights. Inputs of moderate size (scaled to a few units) keep the
 * outputs within the accuracy above throughout. A change whose product with a
 * weight leaves the float range (an input of 3e38 times a weight of 2, or 3e38 then -3e38) would
 * make a sum infinite or NaN: the engine then rebuilds the sums from the whole vector at once, so
 * that the outputs are those of a new network for the same inputs. The methods that take arrays
 * read each value once: the values checked are the values evaluated and kept, even if another
 * thread writes into the array during the call (which values the call then takes is unspecified,
 * but a NaN is refused or never read).
 *
 * <p><b>Threads.</b> A network is used by one thread at a time; distinct networks may run on
 * distinct threads, also when they share weights. A thread that takes over a network from another
 * needs the usual hand-off (a joined or newly started thread, an executor, a lock); the first
 * evaluation after a change of thread copies the whole input vector in. Calls from two threads at
 * once are misuse, but they never break the network: an {@link #eval()} or {@link #setWeights}
 * that finds the network busy on another thread throws {@link ConcurrentModificationException}
 * and changes nothing. An evaluation that meets an import into its shared weights waits for it
 * instead ({@link SharedWeights#setWeights}). {@link #setInput}, {@link #setInputs} and the
 * getters are not checked (they stay as cheap as an array access): racing them with another
 * thread's calls gives unspecified values, and an input set by a racing call may reach the
 * evaluations late, at the latest at the next evaluation from another thread or 502 evaluations
 * later. The native state stays consistent throughout.
 *
 * <p><b>Closing.</b> Close a network when done (try-with-resources) to release its native memory
 * at once. {@link #close()} may be called from any thread at any time: it marks the network
 * closed, so that every later call but {@code close} throws {@link IllegalStateException}, waits
 * for an evaluation running on another thread (or an import into its weights) to end, then
 * releases the memory, exactly once
 * however many threads close it. A network that becomes unreachable without being closed is
 * released by the garbage collector, which may take long.
 */
public final class Network implements AutoCloseable {
    private final int nInput;
    private final int nHidden;
    private final int nOutput;
    /** The shared weights this network keeps reachable, or null for its own weights. */
    private final SharedWeights shared;
    private final WeightBlocks blocks;
    /** The engine's record. */
    private final Engine record;
    private final Cleaner.Cleanable release;
    /** This network's passage through the gate of its weights. */
    private final WeightsGate.User user;

    /** The inputs, and how the next evaluation gives them to the record. */
    private final InputState inputState;
    /**
     * Where {@link #setInputs} copies a vector before it checks it, so that the values checked
     * are the values kept, whatever another thread writes into the caller's array meanwhile.
     */
    private final float[] staged;
    /**
     * Scratch of the finiteness check of a whole vector: v - v, which is +0 exactly where v is
     * finite. A loop the compiler turns into vector instructions and one comparison with zeros
     * take about a quarter of the time of a loop testing value after value (measured at 1024
     * inputs). Racing {@code setInputs} calls share it, like the inputs they write.
     */
    private final float[] differences;
    private static final float[] ZEROS = new float[1024];
    private final FloatBuffer out;

    /**
     * A network with its own weights, all zero until {@link #setWeights}.
     *
     * @param nInput number of inputs
     * @param nHidden number of hidden units
     * @param nOutput number of outputs
     * @throws IllegalArgumentException for negative or too large sizes
     * @throws UnsatisfiedLinkError if no native build loads where one is required or named
     *     ({@link Variant}); the message says why
     * @throws OutOfMemoryError if the native memory for the network cannot be allocated
     */
    public Network(int nInput, int nHidden, int nOutput) {
        this(nInput, nHidden, nOutput, null, (double[]) null, null);
    }

    /**
     * A network with its own weights.
     *
     * @param nInput number of inputs
     * @param nHidden number of hidden units
     * @param nOutput number of outputs
     * @param wih (nInput+1) x nHidden input-to-hidden weights, row nInput the hidden biases
     * @param who (nHidden+1) x nOutput hidden-to-output weights, row nHidden the output biases
     * @throws IllegalArgumentException for negative or too large sizes, or arrays of another
     *     length than the sizes require
     * @throws NullPointerException if one array is null and the other not (both null: all
     *     weights zero, as {@link #Network(int, int, int)})
     * @throws UnsatisfiedLinkError if no native build loads where one is required or named
     *     ({@link Variant}); the message says why
     * @throws OutOfMemoryError if the native memory for the network cannot be allocated
     */
    public Network(int nInput, int nHidden, int nOutput, double[] wih, double[] who) {
        this(nInput, nHidden, nOutput, null, wih, who);
    }

    /**
     * A network with its own weights given in single precision, as
     * {@link #Network(int, int, int, double[], double[])}.
     *
     * @param nInput number of inputs
     * @param nHidden number of hidden units
     * @param nOutput number of outputs
     * @param wih (nInput+1) x nHidden input-to-hidden weights, row nInput the hidden biases
     * @param who (nHidden+1) x nOutput hidden-to-output weights, row nHidden the output biases
     * @throws IllegalArgumentException for negative or too large sizes, or arrays of another
     *     length than the sizes require
     * @throws NullPointerException if one array is null and the other not (both null: all
     *     weights zero, as {@link #Network(int, int, int)})
     * @throws UnsatisfiedLinkError if no native build loads where one is required or named
     *     ({@link Variant}); the message says why
     * @throws OutOfMemoryError if the native memory for the network cannot be allocated
     */
    public Network(int nInput, int nHidden, int nOutput, float[] wih, float[] who) {
        this(nInput, nHidden, nOutput, null, WeightBlocks.widen(wih),
                WeightBlocks.widen(who));
    }

    /**
     * A network that uses shared weights; importing into them changes this network's weights.
     * The network keeps them reachable.
     *
     * @param weights the weights to use
     * @throws IllegalStateException if {@code weights} is closed
     * @throws NullPointerException if {@code weights} is null
     * @throws OutOfMemoryError if the native memory for the network cannot be allocated
     */
    public Network(SharedWeights weights) {
        this(Objects.requireNonNull(weights, "the shared weights are null").inputSize(),
                weights.hiddenSize(), weights.outputSize(), weights, null, null);
    }

    private Network(int nInput, int nHidden, int nOutput, SharedWeights shared, double[] wih,
            double[] who) {
        this.nInput = nInput;
        this.nHidden = nHidden;
        this.nOutput = nOutput;
        this.shared = shared;
        // Own weights: the record that allocated them is this network's, and leaving it releases
        // them. Shared: a record of its own on the shared blocks.
        blocks = shared == null ? new WeightBlocks(nInput, nHidden, nOutput, wih, who)
                : shared.blocks();
        record = shared == null ? blocks.first : blocks.join();
        release = blocks.releaseWhenUnreachable(this, record);
        user = blocks.gate.newUser(shared != null);
        try {
            Engine.Buffers buffers = record.buffers();
            out = buffers.output.asReadOnlyBuffer();
            inputState = new InputState(nInput, buffers);
        } catch (RuntimeException | Error e) {
            release.clean();
            throw e;
        }
        staged = new float[nInput];
        differences = new float[nInput];
    }

    /**
     * Number of inputs.
     *
     * @return the size given at construction
     */
    public int inputSize() {
        return nInput;
    }

    /**
     * Number of hidden units.
     *
     * @return the size given at construction
     */
    public int hiddenSize() {
        return nHidden;
    }

    /**
     * Number of outputs.
     *
     * @return the size given at construction
     */
    public int outputSize() {
        return nOutput;
    }

    /**
     * The shared weights this network uses.
     *
     * @return the shared weights, or null if the network has its own
     */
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
     * @throws IllegalArgumentException if an array has another length than the sizes require
     * @throws NullPointerException if an array is null
     * @throws ConcurrentModificationException if another thread is evaluating this network
     */
    public void setWeights(double[] wih, double[] who) {
        ensureOpen();
        if (shared != null) {
            throw new IllegalStateException("this network uses shared weights: import them with "
                    + "SharedWeights.setWeights, which changes every network that shares them");
        }
        enter();
        try {
            blocks.importWeights(wih, who);
        } finally {
            exit();
        }
    }

    /**
     * Replaces this network's own weights with weights given in single precision, as
     * {@link #setWeights(double[], double[])}.
     *
     * @param wih (nInput+1) x nHidden input-to-hidden weights, row nInput the hidden biases
     * @param who (nHidden+1) x nOutput hidden-to-output weights, row nHidden the output biases
     * @throws IllegalStateException if closed, or if the weights are shared
     * @throws IllegalArgumentException if an array has another length than the sizes require
     * @throws NullPointerException if an array is null
     * @throws ConcurrentModificationException if another thread is evaluating this network
     */
    public void setWeights(float[] wih, float[] who) {
        setWeights(WeightBlocks.widen(wih), WeightBlocks.widen(who));
    }

    /**
     * A network with its own weights read from a NumPy {@code .npz} file in the layout of
     * PyTorch's {@code nn.Linear} (see the class comment, "Weights from a file"). It evaluates,
     * bit for bit, as a network made with {@link #Network(int, int, int, float[], float[])} from
     * the file's values rounded to float.
     *
     * @param file the file, as {@code np.savez} or {@code np.savez_compressed} writes it
     * @return a new network with the file's sizes and weights
     * @throws IOException if the file cannot be read or is not such a file: truncated, damaged,
     *     not a zip archive, an array missing or extra, misshapen, of another dtype, or claiming
     *     more or less data than it holds; the message names the file and what is wrong. Nothing
     *     native has been allocated then.
     * @throws IllegalArgumentException if the sizes are beyond what the engine takes
     * @throws UnsupportedOperationException if {@code file} is not on the default file system
     * @throws UnsatisfiedLinkError if no native build loads where one is required or named
     *     (see {@link Variant})
     */
    public static Network load(Path file) throws IOException {
        NpzWeights w = NpzWeights.read(file);
        return new Network(w.nInput, w.nHidden, w.nOutput, w.wih, w.who);
    }

    /**
     * Writes the weights in effect (this network's own, or the shared weights it uses) to a
     * NumPy {@code .npz} file in float32, in the layout {@link #load(Path)} reads: loading it
     * gives the same weights, bit for bit. The file is replaced whole or not at all: where
     * writing fails (a full disk, say), it stays as it was.
     *
     * @param file the file
     * @throws IOException if it cannot be written
     * @throws IllegalStateException if closed
     */
    public void save(Path file) throws IOException {
        ensureOpen();
        blocks.save(file);
    }

    /**
     * Evaluates one input vector: copies {@code input} in, evaluates, copies the outputs into
     * {@code output}.
     *
     * @param input the {@link #inputSize()} inputs
     * @param output receives the {@link #outputSize()} outputs
     * @throws IllegalArgumentException if {@code input} does not hold {@link #inputSize()} finite
     *     values or {@code output} does not hold {@link #outputSize()}; then nothing changes
     * @throws NullPointerException if an array is null
     * @throws IllegalStateException if the network is closed
     * @throws ConcurrentModificationException if another thread is evaluating this network or
     *     importing its weights
     */
    public void eval(float[] input, float[] output) {
        ensureOpen();
        checkOutputLength(output);
        checkInputLength(input);
        long result;
        enter();
        try {
            // The record reads the caller's array once, checks, compares and takes each value
            // in one sweep; where it does not hold the inputs, the checked copy below.
            result = inputState.evalCopied(input, record, Thread.currentThread());
        } finally {
            exit();
        }
        if (result == InputState.NOT_HELD) {
            setInputs(input);
            eval();
        } else if (result >= 0) {
            throw notFinite((int) (result >>> 32), Float.intBitsToFloat((int) result));
        }
        getOutputs(output);
    }

    /**
     * Evaluates {@code count} input vectors in one call. Vector c is {@code inputs[c * n]} to
     * {@code inputs[c * n + n - 1]}, n = {@link #inputSize()}, and its outputs go to
     * {@code outputs[c * m]} to {@code outputs[c * m + m - 1]}, m = {@link #outputSize()}. The
     * outputs are those of {@code count} calls of {@link #eval(float[], float[])}, bit for bit,
     * and the network is left as those calls leave it: its inputs hold the last vector, and
     * {@link #getOutput} reads its outputs. The series is faster, since the engine overlaps
     * consecutive evaluations. Values past the {@code count} vectors are neither read nor written.
     *
     * @param inputs the vectors, back to back
     * @param count how many vectors to evaluate
     * @param outputs receives the outputs, back to back
     * @throws IllegalArgumentException if {@code count} is negative, if {@code inputs} or
     *     {@code outputs} holds fewer than {@code count} vectors, if both are the same array, or
     *     if an input is NaN or infinite; then nothing changes
     * @throws NullPointerException if an array is null
     * @throws IllegalStateException if the network is closed
     * @throws ConcurrentModificationException if another thread is evaluating this network or
     *     importing its own weights (an import into shared weights is waited for)
     */
    public void eval(float[] inputs, int count, float[] outputs) {
        ensureOpen();
        Objects.requireNonNull(inputs, "inputs is null");
        Objects.requireNonNull(outputs, "outputs is null");
        if (count < 0) {
            throw new IllegalArgumentException("count must be >= 0, got " + count);
        }
        checkSeriesLength("inputs", inputs.length, count, nInput);
        checkSeriesLength("outputs", outputs.length, count, nOutput);
        if (inputs == outputs) {
            throw new IllegalArgumentException("inputs and outputs are the same array; each needs "
                    + "its own");
        }
        if (count == 0) {
            return;
        }
        enter();
        try {
            // It checks that every input is finite before it evaluates any, in vectors, as it
            // lists each vector's changes, and reads each value once.
            record.evalSeries(inputs, count, outputs);
            // The inputs are the last vector as the engine read it, not what the array holds by
            // now.
            inputState.afterSeries(Thread.currentThread());
        } finally {
            exit();
        }
    }

    private static void checkSeriesLength(String name, int length, int count, int size) {
        if ((long) count * size > length) {
            throw new IllegalArgumentException(name + " holds " + length + " values; " + count
                    + " vectors of " + size + " need " + (long) count * size);
        }
    }

    /**
     * Sets every input, for the next evaluation.
     *
     * @param input the {@link #inputSize()} inputs
     * @throws IllegalArgumentException if {@code input} does not hold {@link #inputSize()} finite
     *     values; then no input changes
     * @throws NullPointerException if {@code input} is null
     * @throws IllegalStateException if the network is closed
     */
    public void setInputs(float[] input) {
        ensureOpen();
        checkInputLength(input);
        System.arraycopy(input, 0, staged, 0, nInput);
        int bad = firstNonFinite(staged);
        if (bad >= 0) {
            throw notFinite(bad, staged[bad]);
        }
        inputState.setAll(staged, Thread.currentThread());
    }

    /** The index of the first NaN or infinite value among the inputs in {@code values}, or -1. */
    private int firstNonFinite(float[] values) {
        float[] d = differences;
        for (int i = 0; i < nInput; i++) {
            d[i] = values[i] - values[i];
        }
        for (int from = 0; from < nInput; from += ZEROS.length) {
            int length = Math.min(ZEROS.length, nInput - from);
            int at = Arrays.mismatch(d, from, from + length, ZEROS, 0, length);
            if (at >= 0) {
                return from + at;
            }
        }
        return -1;
    }

    /**
     * Sets input {@code i} for the next evaluation. It keeps that value for later evaluations
     * until set again.
     *
     * @param i the input's index
     * @param value its value
     * @throws IndexOutOfBoundsException unless 0 &lt;= i &lt; {@link #inputSize()}
     * @throws IllegalArgumentException if {@code value} is NaN or infinite
     * @throws IllegalStateException if the network is closed
     */
    public void setInput(int i, float value) {
        ensureOpen();
        checkInputIndex(i);
        if (!Float.isFinite(value)) {
            throw notFinite(i, value);
        }
        inputState.set(i, value, Thread.currentThread());
    }

    /**
     * The value input {@code i} has for the next evaluation.
     *
     * @param i the input's index
     * @return its value
     * @throws IndexOutOfBoundsException unless 0 &lt;= i &lt; {@link #inputSize()}
     * @throws IllegalStateException if the network is closed
     */
    public float getInput(int i) {
        ensureOpen();
        checkInputIndex(i);
        return inputState.x[i];
    }

    /**
     * Evaluates the current inputs (all that were set, through either way, since the network
     * was made; inputs never set are 0). The outputs are then read with {@link #getOutput} or
     * {@link #outputs()}.
     *
     * @throws IllegalStateException if the network is closed
     * @throws ConcurrentModificationException if another thread is evaluating this network or
     *     importing its own weights (an import into shared weights is waited for)
     */
    public void eval() {
        enter();
        try {
            Thread t = Thread.currentThread();
            int n = inputState.beforeEval(t);
            if (n < 0) {
                record.eval();
            } else {
                record.evalNamed(n);
            }
            inputState.afterEval(t, n);
        } finally {
            exit(); // keeps `this` reachable after the engine's call
        }
    }

    /**
     * Output {@code o} of the last evaluation (0 before the first).
     *
     * @param o the output's index
     * @return its value
     * @throws IndexOutOfBoundsException unless 0 &lt;= o &lt; {@link #outputSize()}
     * @throws IllegalStateException if the network is closed
     */
    public float getOutput(int o) {
        ensureOpen();
        if (o < 0 || o >= nOutput) {
            throw new IndexOutOfBoundsException("output " + o + " does not exist: this network has "
                    + nOutput + " outputs");
        }
        return out.get(o);
    }

    /**
     * Copies the outputs of the last evaluation into {@code output}.
     *
     * @param output receives the {@link #outputSize()} outputs
     * @throws IllegalArgumentException if {@code output} does not hold {@link #outputSize()}
     * @throws NullPointerException if {@code output} is null
     * @throws IllegalStateException if the network is closed
     */
    public void getOutputs(float[] output) {
        ensureOpen();
        checkOutputLength(output);
        for (int o = 0; o < nOutput; o++) {
            output[o] = out.get(o);
        }
    }

    private void checkOutputLength(float[] output) {
        Objects.requireNonNull(output, "output is null");
        if (output.length != nOutput) {
            throw new IllegalArgumentException("output holds " + output.length
                    + " values; this network has " + nOutput + " outputs");
        }
    }

    private void checkInputLength(float[] input) {
        Objects.requireNonNull(input, "input is null");
        if (input.length != nInput) {
            throw new IllegalArgumentException("input holds " + input.length
                    + " values; this network has " + nInput + " inputs");
        }
    }

    private void checkInputIndex(int i) {
        if (i < 0 || i >= nInput) {
            throw new IndexOutOfBoundsException("input " + i + " does not exist: this network has "
                    + nInput + " inputs");
        }
    }

    private static IllegalArgumentException notFinite(int i, float value) {
        return new IllegalArgumentException("input " + i + " is " + value
                + ": inputs must be finite");
    }

    /**
     * A read-only view of the outputs, overwritten by each evaluation. The view lies in memory of
     * Java's, not the engine's: one obtained before {@link #close()} stays readable after it and
     * holds the outputs of the last evaluation, while this method then throws.
     *
     * @return a view of the {@link #outputSize()} outputs
     * @throws IllegalStateException if the network is closed
     */
    public FloatBuffer outputs() {
        ensureOpen();
        return out.duplicate();
    }

    /**
     * Whether {@link #close()} has been called.
     *
     * @return true once closing has begun
     */
    public boolean isClosed() {
        return user.isClosed();
    }

    /** For example "Network[3-4-2, avxfma, open, own weights]". */
    @Override
    public String toString() {
        return "Network[" + blocks.shape() + ", " + Variant.loaded() + ", "
                + (isClosed() ? "closed" : "open") + ", "
                + (shared == null ? "own weights" : "shared weights") + "]";
    }

    // ---- Through the gate of the weights: one thread at a time, imports, closing ------------

    /**
     * Releases the native network, and its weights unless they are shared. Any thread may call
     * it at any time; it waits for an evaluation running on another thread, or an import into
     * the weights, to end. Calling it again does nothing.
     */
    @Override
    public void close() {
        if (user.close()) {
            release.clean();
        }
    }

    private void ensureOpen() {
        user.ensureOpen();
    }

    private void enter() {
        user.enter();
    }

    private void exit() {
        user.exit();
        // Keeps this network reachable until after the engine's call, so that its cleaner, which
        // frees the record, cannot run during it.
        Reference.reachabilityFence(this);
    }
}
