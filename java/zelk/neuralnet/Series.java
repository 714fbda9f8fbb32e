package zelk.neuralnet;

/**
 * Evaluation of many input vectors in one native call, in the build of the engine that
 * {@link PlainBPNSSE} loads. {@link Network#eval(float[], int, float[])} is the safe way to it.
 *
 * <p><b>A wrong handle crashes the JVM.</b> As with {@link PlainBPNSSE}, the handle is trusted:
 * 0 is refused, but a handle that is not a live network of {@link PlainBPNSSE} (made up, freed,
 * or in use on another thread) makes the native code read or write memory that is not a network,
 * and the JVM dies with a fatal error or goes on with memory silently damaged.
 *
 * <p>{@link #eval(long, float[], int, float[])} gives the same outputs, and leaves the network in
 * the same state (hidden sums, periodic rebuilds, the contents and roles of its two input buffers,
 * its output buffer), as {@code count} calls of {@link PlainBPNSSE#eval(long)}, each after writing
 * its vector into the current input buffer. It is faster: the call crosses into native code once,
 * and consecutive evaluations overlap inside the engine.
 */
public final class Series {
    static {
        NativeLibrary.BPNET.require(); // the natives come with the build
    }

    private Series() {
    }

    /**
     * Evaluates {@code count} input vectors of nInput values each, lying back to back from
     * {@code inputs[0]}, and writes their outputs, nOutput values each, back to back from
     * {@code outputs[0]}. The network's buffers must be bound ({@link PlainBPNSSE#setInOut}).
     *
     * @param net the network's handle
     * @param inputs the vectors, back to back; values past the {@code count} vectors are not read
     * @param count how many vectors to evaluate
     * @param outputs receives the outputs, back to back; values past them are left alone
     * @throws NullPointerException if an array is null
     * @throws IllegalArgumentException if {@code net} is 0, {@code count} is negative, an array
     *     is too short for {@code count} vectors, both arrays are the same array, or an input of
     *     the {@code count} vectors is NaN or infinite; then nothing changes
     * @throws IllegalStateException if no buffers are bound
     */
    public static native void eval(long net, float[] inputs, int count, float[] outputs);
}
