package zelk.neuralnet;

import java.nio.Buffer;

/**
 * The natives of the bpnet engine: one-hidden-layer networks evaluated incrementally in float32.
 * Use {@link Network} instead unless you need the raw calls.
 *
 * <p><b>A wrong handle crashes the JVM.</b> These natives trust their {@code long} handles: they
 * refuse 0, and check sizes, arrays and buffers, but a handle that is not one these natives
 * returned and have not yet released (a made-up value, a network already freed, weight blocks
 * freed while a network still uses them) makes the native code read or write memory that is not
 * a network: the JVM dies with a fatal error, or goes on with memory silently damaged. So does
 * using one network from two threads at once, or freeing it while another thread evaluates it.
 * {@link Network} and {@link SharedWeights} rule all of this out.
 *
 * <p>A network is a native record reached through a {@code long} handle. Calling order:
 * {@link #ConsNet(int, int, int)}, {@link #copyWeights}, {@link #setInOut}, then for every input
 * vector write it into the current input buffer and call {@link #eval}; finally {@link #free(long)}
 * and, once no network uses them, {@link #free(long, long)} on the weight blocks.
 *
 * <p>Buffers are direct, in native byte order. Both input buffers hold {@code nInput + 1} floats
 * and start at a multiple of the build's vector size (16 bytes for the 4-lane builds, 32 for the
 * 8-lane builds); the buffer passed as previous input starts all zero. Every {@code eval} exchanges
 * the roles of the two input buffers: vector k goes into the first buffer when k is odd, into the
 * second when k is even. {@link Network} does all this for everyday use.
 *
 * <p>The first use of this class loads one build of the engine, as {@link Variant} describes;
 * when none loads it throws the {@link UnsatisfiedLinkError} that says why, and the class stays
 * unusable. {@link Variant#isAvailable()} asks without that risk.
 */
public final class PlainBPNSSE {
    static {
        NativeLibrary.BPNET.require();
    }

    private PlainBPNSSE() {
    }

    /**
     * Constructs a network with a new pair of weight blocks.
     *
     * @param nInput number of inputs
     * @param nHidden number of hidden units
     * @param nOutput number of outputs
     * @return the network's handle
     */
    public static native long ConsNet(int nInput, int nHidden, int nOutput);

    /**
     * Constructs a network that uses the given weight blocks (from a network of the same sizes).
     *
     * @param nInput number of inputs
     * @param nHidden number of hidden units
     * @param nOutput number of outputs
     * @param wih handle of the input-to-hidden weight block
     * @param who handle of the hidden-to-output weight block
     * @return the network's handle
     */
    public static native long ConsNet(int nInput, int nHidden, int nOutput, long wih, long who);

    /**
     * Imports weights: {@code wih} holds (nInput+1) x nHidden values row by row (row nInput: hidden
     * biases), {@code who} (nHidden+1) x nOutput (row nHidden: output biases).
     *
     * @param net the network's handle
     * @param wih the input-to-hidden weights
     * @param who the hidden-to-output weights
     */
    public static native void copyWeights(long net, double[] wih, double[] who);

    /**
     * Binds the current input, previous input and output buffers: direct and writable, of any
     * buffer type (their capacities count elements of their own type). The network keeps them
     * reachable until it is freed or bound to others.
     *
     * @param net the network's handle
     * @param input the current input buffer
     * @param oldInput the previous input buffer, all zero
     * @param output the output buffer
     */
    public static native void setInOut(long net, Buffer input, Buffer oldInput, Buffer output);

    /**
     * Evaluates the current input buffer into the output buffer.
     *
     * @param net the network's handle
     */
    public static native void eval(long net);

    /**
     * Releases a network; its weight blocks stay valid.
     *
     * @param net the network's handle
     */
    public static native void free(long net);

    /**
     * Releases a weight block pair once no network uses it.
     *
     * @param wih handle of the input-to-hidden weight block
     * @param who handle of the hidden-to-output weight block
     */
    public static native void free(long wih, long who);

    /** {@return the build's variant code: 25, 26, 29, 30, 57 or 61, as {@link Variant} lists} */
    public static native int getInfo();

    /**
     * {@return the handle of the network's input-to-hidden weight block}
     *
     * @param net the network's handle
     */
    public static native long getWIH(long net);

    /**
     * {@return the handle of the network's hidden-to-output weight block}
     *
     * @param net the network's handle
     */
    public static native long getWHO(long net);

    /**
     * Points the network at another input-to-hidden weight block.
     *
     * @param net the network's handle
     * @param wih the block's handle
     */
    public static native void setWIH(long net, long wih);

    /**
     * Points the network at another hidden-to-output weight block.
     *
     * @param net the network's handle
     * @param who the block's handle
     */
    public static native void setWHO(long net, long who);
}
