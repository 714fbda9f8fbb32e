package zelk.neuralnet;

import java.io.IOException;
import java.lang.ref.Cleaner;
import java.nio.file.Path;

/**
 * One set of weights for any number of {@link Network}s of the same sizes, held once in native
 * memory. Importing new weights changes the weights of every network that shares them.
 *
 * <pre>{@code
 * try (SharedWeights w = new SharedWeights(3, 4, 2, wih, who);
 *      Network a = new Network(w);
 *      Network b = new Network(w)) {
 *     ...              // a and b may be evaluated on different threads
 *     w.setWeights(wih2, who2);   // now both use the new weights
 * }
 * }</pre>
 *
 * <p><b>Closing.</b> {@link #close()} never invalidates a network: it stops new networks from
 * joining and new imports, and the native weights are released when the last network using them
 * is closed (at once if none is left). So networks and weights may be closed in any order. Shared
 * weights that become unreachable without {@code close()} are closed by the garbage collector
 * (each network keeps its shared weights reachable); {@code close()} is the prompt way.
 *
 * <p><b>Threads.</b> Every method may be called from any thread at any time, and importing while
 * the sharing networks run on other threads is an ordinary operation: an import waits for the
 * evaluations in progress on those networks (a series for its whole call) and holds new ones back
 * until it is done. They wait; neither throws. So every evaluation uses the old weights or the
 * new ones, never a mix, and from its first evaluation after the import on, each sharing network
 * uses the new weights in full.
 */
public final class SharedWeights implements AutoCloseable {
    private final WeightBlocks blocks;
    private final Cleaner.Cleanable release;

    /**
     * Shared weights, all zero until {@link #setWeights}.
     *
     * @param nInput number of inputs
     * @param nHidden number of hidden units
     * @param nOutput number of outputs
     * @throws IllegalArgumentException for negative or too large sizes
     * @throws UnsatisfiedLinkError if no native build loads where one is required or named
     *     ({@link Variant}); the message says why
     * @throws OutOfMemoryError if the native memory for the weights cannot be allocated
     */
    public SharedWeights(int nInput, int nHidden, int nOutput) {
        this(nInput, nHidden, nOutput, (double[]) null, null);
    }

    /**
     * Shared weights with these values.
     *
     * @param nInput number of inputs
     * @param nHidden number of hidden units
     * @param nOutput number of outputs
     * @param wih (nInput+1) x nHidden input-to-hidden weights, row nInput the hidden biases
     * @param who (nHidden+1) x nOutput hidden-to-output weights, row nHidden the output biases
     * @throws IllegalArgumentException for negative or too large sizes or arrays of another
     *     length than the sizes require
     * @throws NullPointerException if one array is null and the other not (both null: all
     *     weights zero)
     * @throws UnsatisfiedLinkError if no native build loads where one is required or named
     *     ({@link Variant}); the message says why
     * @throws OutOfMemoryError if the native memory for the weights cannot be allocated
     */
    public SharedWeights(int nInput, int nHidden, int nOutput, double[] wih, double[] who) {
        blocks = new WeightBlocks(nInput, nHidden, nOutput, wih, who);
        release = blocks.releaseWhenUnreachable(this, blocks.first);
    }

    /**
     * Shared weights with these values given in single precision, as
     * {@link #SharedWeights(int, int, int, double[], double[])}.
     *
     * @param nInput number of inputs
     * @param nHidden number of hidden units
     * @param nOutput number of outputs
     * @param wih (nInput+1) x nHidden input-to-hidden weights, row nInput the hidden biases
     * @param who (nHidden+1) x nOutput hidden-to-output weights, row nHidden the output biases
     * @throws IllegalArgumentException for negative or too large sizes or arrays of another
     *     length than the sizes require
     * @throws NullPointerException if one array is null and the other not (both null: all
     *     weights zero)
     * @throws UnsatisfiedLinkError if no native build loads where one is required or named
     *     ({@link Variant}); the message says why
     * @throws OutOfMemoryError if the native memory for the weights cannot be allocated
     */
    public SharedWeights(int nInput, int nHidden, int nOutput, float[] wih, float[] who) {
        this(nInput, nHidden, nOutput, WeightBlocks.widen(wih), WeightBlocks.widen(who));
    }

    WeightBlocks blocks() {
        return blocks;
    }

    /**
     * Number of inputs of the networks that share these weights.
     *
     * @return the size given at construction
     */
    public int inputSize() {
        return blocks.nInput;
    }

    /**
     * Number of hidden units.
     *
     * @return the size given at construction
     */
    public int hiddenSize() {
        return blocks.nHidden;
    }

    /**
     * Number of outputs.
     *
     * @return the size given at construction
     */
    public int outputSize() {
        return blocks.nOutput;
    }

    /**
     * Imports new weights, for every network that shares them. It waits for the evaluations in
     * progress on those networks, and their next evaluations wait for it (see the class comment).
     *
     * @param wih (nInput+1) x nHidden input-to-hidden weights, row nInput the hidden biases
     * @param who (nHidden+1) x nOutput hidden-to-output weights, row nHidden the output biases
     * @throws IllegalStateException if closed
     * @throws IllegalArgumentException if an array has another length than the sizes require
     * @throws NullPointerException if an array is null
     */
    public void setWeights(double[] wih, double[] who) {
        blocks.importWeights(wih, who);
    }

    /**
     * Imports new weights given in single precision, as {@link #setWeights(double[], double[])}.
     *
     * @param wih (nInput+1) x nHidden input-to-hidden weights, row nInput the hidden biases
     * @param who (nHidden+1) x nOutput hidden-to-output weights, row nHidden the output biases
     * @throws IllegalStateException if closed
     * @throws IllegalArgumentException if an array has another length than the sizes require
     * @throws NullPointerException if an array is null
     */
    public void setWeights(float[] wih, float[] who) {
        blocks.importWeights(WeightBlocks.widen(wih), WeightBlocks.widen(who));
    }

    /**
     * Shared weights read from a NumPy {@code .npz} file, as {@link Network#load(Path)} describes
     * the file; equal, bit for bit, to shared weights made from the file's values rounded to
     * float.
     *
     * @param file the file
     * @return new shared weights with the file's sizes and values
     * @throws IOException if the file cannot be read or is not such a file: truncated, damaged,
     *     not a zip archive, an array missing or extra, misshapen, of another dtype, or claiming
     *     more or less data than it holds; the message names the file and what is wrong. Nothing
     *     native has been allocated then.
     * @throws IllegalArgumentException if the sizes are beyond what the engine takes
     * @throws UnsupportedOperationException if {@code file} is not on the default file system
     * @throws UnsatisfiedLinkError if no native build loads where one is required or named
     *     (see {@link Variant})
     */
    public static SharedWeights load(Path file) throws IOException {
        NpzWeights w = NpzWeights.read(file);
        return new SharedWeights(w.nInput, w.nHidden, w.nOutput, w.wih, w.who);
    }

    /**
     * Writes the weights in effect to a NumPy {@code .npz} file in float32, as
     * {@link Network#save(Path)} does; {@link #load(Path)} reads them back bit for bit. The file
     * is replaced whole or not at all: where writing fails (a full disk, say), it stays as it was.
     *
     * @param file the file
     * @throws IOException if it cannot be written
     * @throws IllegalStateException if closed
     */
    public void save(Path file) throws IOException {
        if (isClosed()) {
            throw new IllegalStateException("the shared weights are closed");
        }
        blocks.save(file);
    }

    /**
     * Number of networks that use these weights.
     *
     * @return the networks made on them and not yet closed or collected
     */
    public int users() {
        return blocks.users();
    }

    /**
     * Whether {@link #close()} has been called.
     *
     * @return true once closed
     */
    public boolean isClosed() {
        return blocks.importerLeft();
    }

    /** Whether the native weights have been released. */
    boolean isReleased() {
        return blocks.isReleased();
    }

    /**
     * Closes these weights to new networks and imports; the native memory goes when the last
     * network using it is closed. Calling it again, from any thread, does nothing.
     */
    @Override
    public void close() {
        release.clean();
    }

    /** For example "SharedWeights[3-4-2, avxfma, open, 2 networks]". */
    @Override
    public String toString() {
        return "SharedWeights[" + blocks.shape() + ", " + Variant.loaded() + ", "
                + (isClosed() ? "closed" : "open") + ", " + users() + " networks]";
    }
}
