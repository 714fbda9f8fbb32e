package zelk.neuralnet;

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
 * is closed (at once if none is left). So networks and weights may be closed in any order.
 *
 * <p><b>Threads.</b> The methods of this class are thread-safe. An import must not overlap the
 * evaluation of any network that shares the weights (the engine reads them without a lock):
 * pause those networks, import, then resume them from threads that see the import through the
 * usual hand-off (a joined or newly started thread, an executor, a lock). From its next
 * evaluation on, each sharing network uses the new weights in full.
 */
public final class SharedWeights implements AutoCloseable {
    private final int nInput;
    private final int nHidden;
    private final int nOutput;
    private final long wih;
    private final long who;
    /** A record that owns no buffers and is never evaluated: weights are imported through it. */
    private final long importer;

    private int users;
    private boolean closed;
    private boolean released;

    /**
     * Shared weights, all zero until {@link #setWeights}.
     *
     * @param nInput number of inputs
     * @param nHidden number of hidden units
     * @param nOutput number of outputs
     * @throws IllegalArgumentException for negative or too large sizes
     */
    public SharedWeights(int nInput, int nHidden, int nOutput) {
        this(nInput, nHidden, nOutput, null, null);
    }

    /**
     * Shared weights with these values.
     *
     * @param nInput number of inputs
     * @param nHidden number of hidden units
     * @param nOutput number of outputs
     * @param wih (nInput+1) x nHidden input-to-hidden weights, row nInput the hidden biases
     * @param who (nHidden+1) x nOutput hidden-to-output weights, row nHidden the output biases
     * @throws IllegalArgumentException for negative or too large sizes or short weight arrays
     */
    public SharedWeights(int nInput, int nHidden, int nOutput, double[] wih, double[] who) {
        this.nInput = nInput;
        this.nHidden = nHidden;
        this.nOutput = nOutput;
        long h = newRecord(nInput, nHidden, nOutput, wih, who);
        this.importer = h;
        this.wih = PlainBPNSSE.getWIH(h);
        this.who = PlainBPNSSE.getWHO(h);
    }

    /**
     * A native network with new weight blocks holding these weights (all zero when both are
     * null: new blocks hold whatever the allocator left there); nothing is left allocated when
     * it throws.
     */
    static long newRecord(int nInput, int nHidden, int nOutput, double[] wih, double[] who) {
        long h = PlainBPNSSE.ConsNet(nInput, nHidden, nOutput); // checks the sizes
        try {
            if (wih == null && who == null) {
                wih = new double[(nInput + 1) * nHidden];
                who = new double[(nHidden + 1) * nOutput];
            }
            PlainBPNSSE.copyWeights(h, wih, who);
        } catch (RuntimeException | Error e) {
            release(h);
            throw e;
        }
        return h;
    }

    /** Releases a native network and the weight blocks its construction allocated. */
    static void release(long h) {
        long w1 = PlainBPNSSE.getWIH(h);
        long w2 = PlainBPNSSE.getWHO(h);
        PlainBPNSSE.free(h);
        PlainBPNSSE.free(w1, w2);
    }

    /** {@return the number of inputs of the networks that share these weights} */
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

    /**
     * Imports new weights, for every network that shares them (see the class comment for when).
     *
     * @param wih (nInput+1) x nHidden input-to-hidden weights, row nInput the hidden biases
     * @param who (nHidden+1) x nOutput hidden-to-output weights, row nHidden the output biases
     * @throws IllegalStateException if closed
     * @throws IllegalArgumentException if an array is shorter than the sizes require
     */
    public synchronized void setWeights(double[] wih, double[] who) {
        if (closed) {
            throw new IllegalStateException("shared weights are closed");
        }
        PlainBPNSSE.copyWeights(importer, wih, who);
    }

    /** {@return the number of open networks that use these weights} */
    public synchronized int users() {
        return users;
    }

    /** {@return whether {@link #close()} has been called} */
    public synchronized boolean isClosed() {
        return closed;
    }

    /** Whether the native weights have been released. */
    synchronized boolean isReleased() {
        return released;
    }

    /**
     * Closes these weights to new networks and imports; the native memory goes when the last
     * network using it is closed. Calling it again does nothing.
     */
    @Override
    public synchronized void close() {
        if (closed) {
            return;
        }
        closed = true;
        if (users == 0) {
            release();
        }
    }

    /** A network joins; returns the block handles. */
    synchronized long[] attach() {
        if (closed) {
            throw new IllegalStateException("shared weights are closed: no new network can use them");
        }
        users++;
        return new long[] {wih, who};
    }

    /** A network has freed its record. */
    synchronized void detach() {
        users--;
        if (users == 0 && closed) {
            release();
        }
    }

    private void release() {
        released = true;
        release(importer);
    }
}
