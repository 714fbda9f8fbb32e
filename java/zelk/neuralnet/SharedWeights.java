package zelk.neuralnet;

import java.io.IOException;
import java.lang.ref.Cleaner;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.ConcurrentModificationException;
import java.util.List;
import java.util.Objects;
import java.util.Set;
import java.util.WeakHashMap;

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
 * <p><b>Threads.</b> Every method may be called from any thread at any time. An import must not
 * overlap the evaluation of a network that shares the weights (the engine reads them without a
 * lock): pause those networks, import, then resume them. An import that finds one of them
 * evaluating is refused with {@link ConcurrentModificationException}, and an evaluation that
 * finds an import running is refused likewise; neither changes anything. From its next
 * evaluation on, each sharing network uses the new weights in full.
 */
public final class SharedWeights implements AutoCloseable {
    private final Blocks blocks;
    private final Cleaner.Cleanable release;

    /**
     * Shared weights, all zero until {@link #setWeights}.
     *
     * @param nInput number of inputs
     * @param nHidden number of hidden units
     * @param nOutput number of outputs
     * @throws IllegalArgumentException for negative or too large sizes
     * @throws UnsatisfiedLinkError if no build of the engine loads on this machine; the message
     *     says why ({@link Variant#isAvailable()} asks without throwing)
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
     * @throws UnsatisfiedLinkError if no build of the engine loads on this machine; the message
     *     says why ({@link Variant#isAvailable()} asks without throwing)
     * @throws OutOfMemoryError if the native memory for the weights cannot be allocated
     */
    public SharedWeights(int nInput, int nHidden, int nOutput, double[] wih, double[] who) {
        blocks = new Blocks(nInput, nHidden, nOutput, wih, who);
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
     * @throws UnsatisfiedLinkError if no build of the engine loads on this machine; the message
     *     says why ({@link Variant#isAvailable()} asks without throwing)
     * @throws OutOfMemoryError if the native memory for the weights cannot be allocated
     */
    public SharedWeights(int nInput, int nHidden, int nOutput, float[] wih, float[] who) {
        this(nInput, nHidden, nOutput, Blocks.widen(wih), Blocks.widen(who));
    }

    Blocks blocks() {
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
     * Imports new weights, for every network that shares them (see the class comment for when).
     *
     * @param wih (nInput+1) x nHidden input-to-hidden weights, row nInput the hidden biases
     * @param who (nHidden+1) x nOutput hidden-to-output weights, row nHidden the output biases
     * @throws IllegalStateException if closed
     * @throws IllegalArgumentException if an array has another length than the sizes require
     * @throws NullPointerException if an array is null
     * @throws ConcurrentModificationException if a network that shares them is evaluating
     */
    public void setWeights(double[] wih, double[] who) {
        blocks.load(wih, who);
    }

    /**
     * Imports new weights given in single precision, as {@link #setWeights(double[], double[])}.
     *
     * @param wih (nInput+1) x nHidden input-to-hidden weights, row nInput the hidden biases
     * @param who (nHidden+1) x nOutput hidden-to-output weights, row nHidden the output biases
     * @throws IllegalStateException if closed
     * @throws IllegalArgumentException if an array has another length than the sizes require
     * @throws NullPointerException if an array is null
     * @throws ConcurrentModificationException if a network that shares them is evaluating
     */
    public void setWeights(float[] wih, float[] who) {
        blocks.load(Blocks.widen(wih), Blocks.widen(who));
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
     * @throws UnsatisfiedLinkError if no build of the engine loads on this machine (see
     *     {@link Variant#isAvailable()})
     */
    public static SharedWeights load(Path file) throws IOException {
        NpzWeights w = NpzWeights.read(file);
        return new SharedWeights(w.nInput, w.nHidden, w.nOutput, w.wih, w.who);
    }

    /**
     * Writes the weights in effect to a NumPy {@code .npz} file in float32, as
     * {@link Network#save(Path)} does; {@link #load(Path)} reads them back bit for bit. The file
     * is replaced; if writing fails, it is deleted.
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

    /**
     * A pair of native weight blocks and the native records that use it; the one owner of weight
     * blocks, for shared weights and for a network with its own. The record that allocated the
     * pair imports weights into it (for shared weights a record that is never evaluated; for a
     * network with its own weights, the network's record). The pair is released exactly once,
     * with the last record that leaves it.
     */
    static final class Blocks {
        /** Releases what unreachable networks and shared weights held. */
        private static final Cleaner CLEANER = Cleaner.create();
        /** Bytes past the inputs that the input buffers of a network need for alignment. */
        private static final int ALIGNMENT_SLACK = 64;
        /** A network's buffers are Java buffers, which hold at most Integer.MAX_VALUE bytes. */
        static final int MAX_INPUTS = (Integer.MAX_VALUE - ALIGNMENT_SLACK) / Float.BYTES - 1;
        static final int MAX_OUTPUTS = Integer.MAX_VALUE / Float.BYTES;

        final int nInput;
        final int nHidden;
        final int nOutput;
        /** The record that allocated the pair. */
        final long first;
        private final long wih;
        private final long who;
        /**
         * The weights in effect, as the engine holds them (rounded to float), in the arrays'
         * layout: a Java copy, so that saving them needs no native call. Replaced, never
         * changed, by an import.
         */
        private float[] wihValues;
        private float[] whoValues;
        /** The record imports go through: {@link #first}, 0 once it has left. */
        private long importer;
        private int records;
        private boolean released;
        /**
         * The networks an import must hold still. Weakly: a network that is dropped without
         * being closed must stay collectable, so that its native memory is released.
         */
        private final Set<Network> networks = Collections.newSetFromMap(new WeakHashMap<>());

        /**
         * New blocks holding these weights (all zero when both are null), with the record that
         * allocated them; nothing is left allocated when it throws.
         */
        Blocks(int nInput, int nHidden, int nOutput, double[] wih, double[] who) {
            // Without a loadable build: the whole reason on every call, rather than a bare
            // NoClassDefFoundError of the natives class after the first.
            Variant.loaded();
            if (nInput > MAX_INPUTS || nOutput > MAX_OUTPUTS) {
                throw new IllegalArgumentException("network too large: " + nInput + " inputs and "
                        + nOutput + " outputs; its input and output buffers hold at most "
                        + Integer.MAX_VALUE + " bytes each, so at most " + MAX_INPUTS
                        + " inputs and " + MAX_OUTPUTS + " outputs");
            }
            long h = PlainBPNSSE.ConsNet(nInput, nHidden, nOutput); // checks the other limits
            this.nInput = nInput;
            this.nHidden = nHidden;
            this.nOutput = nOutput;
            try {
                if (wih == null && who == null) {
                    wih = new double[wihLength()];
                    who = new double[whoLength()];
                }
                checkLengths(wih, who);
                PlainBPNSSE.copyWeights(h, wih, who);
                wihValues = narrow(wih);
                whoValues = narrow(who);
            } catch (RuntimeException | Error e) {
                long w1 = PlainBPNSSE.getWIH(h);
                long w2 = PlainBPNSSE.getWHO(h);
                PlainBPNSSE.free(h);
                PlainBPNSSE.free(w1, w2);
                throw e;
            }
            this.first = h;
            this.importer = h;
            this.wih = PlainBPNSSE.getWIH(h);
            this.who = PlainBPNSSE.getWHO(h);
            this.records = 1;
        }

        static double[] widen(float[] w) {
            if (w == null) {
                return null;
            }
            double[] d = new double[w.length];
            for (int i = 0; i < w.length; i++) {
                d[i] = w[i];
            }
            return d;
        }

        /** The values the engine holds after importing {@code w}. */
        private static float[] narrow(double[] w) {
            float[] f = new float[w.length];
            for (int i = 0; i < w.length; i++) {
                f[i] = (float) w[i];
            }
            return f;
        }

        /** Writes the weights in effect to a weights file. */
        void save(Path file) throws IOException {
            float[] wihNow;
            float[] whoNow;
            synchronized (this) {
                wihNow = wihValues;
                whoNow = whoValues;
            }
            NpzWeights.write(file, nInput, nHidden, nOutput, wihNow, whoNow);
        }

        String shape() {
            return nInput + "-" + nHidden + "-" + nOutput;
        }

        private int wihLength() {
            return Math.multiplyExact(nInput + 1, nHidden); // fits: the engine checked the sizes
        }

        private int whoLength() {
            return Math.multiplyExact(nHidden + 1, nOutput);
        }

        private void checkLengths(double[] wih, double[] who) {
            Objects.requireNonNull(wih, "the input-to-hidden weights are null");
            Objects.requireNonNull(who, "the hidden-to-output weights are null");
            if (wih.length != wihLength()) {
                throw new IllegalArgumentException("the input-to-hidden weights hold " + wih.length
                        + " values; a " + shape() + " network needs (" + nInput + " + 1) x "
                        + nHidden + " = " + wihLength()
                        + " (a row per input, then the hidden biases)");
            }
            if (who.length != whoLength()) {
                throw new IllegalArgumentException("the hidden-to-output weights hold " + who.length
                        + " values; a " + shape() + " network needs (" + nHidden + " + 1) x "
                        + nOutput + " = " + whoLength()
                        + " (a row per hidden unit, then the output biases)");
            }
        }

        /**
         * Makes {@code record} leave the pair when {@code holder} becomes unreachable or the
         * returned cleanable is run, whichever comes first; it runs at most once.
         */
        Cleaner.Cleanable releaseWhenUnreachable(Object holder, long record) {
            return CLEANER.register(holder, () -> leave(record)); // must not capture holder
        }

        /** A new record on the pair, for a network that joins shared weights. */
        synchronized long join(Network net) {
            if (importerLeft()) {
                throw new IllegalStateException("the shared weights are closed: no new network "
                        + "can use them");
            }
            long h = PlainBPNSSE.ConsNet(nInput, nHidden, nOutput, wih, who);
            records++;
            networks.add(net);
            return h;
        }

        /** Releases a record, and the pair with the last one. */
        private synchronized void leave(long record) {
            PlainBPNSSE.free(record);
            if (record == importer) {
                importer = 0;
            }
            if (--records == 0) {
                released = true;
                PlainBPNSSE.free(wih, who);
            }
        }

        /**
         * Imports weights through the importing record, holding every network on the pair still
         * (a network with its own weights holds itself, and is not in the set).
         */
        synchronized void load(double[] wih, double[] who) {
            if (importerLeft()) {
                throw new IllegalStateException("the shared weights are closed");
            }
            checkLengths(wih, who);
            float[] wihNow = narrow(wih);
            float[] whoNow = narrow(who);
            List<Network> held = new ArrayList<>(networks.size());
            try {
                for (Network net : networks) {
                    if (net.holdForImport()) {
                        held.add(net);
                    }
                }
                PlainBPNSSE.copyWeights(importer, wih, who);
                wihValues = wihNow;
                whoValues = whoNow;
            } finally {
                held.forEach(Network::endImport);
            }
        }

        synchronized int users() {
            return records - (importerLeft() ? 0 : 1);
        }

        synchronized boolean importerLeft() {
            return importer == 0;
        }

        synchronized boolean isReleased() {
            return released;
        }
    }
}
