package zelk.neuralnet;

import java.nio.ByteBuffer;

/**
 * Evaluation of a vector whose caller names the inputs it changed, in the build of the engine
 * that {@link PlainBPNSSE} loads. {@link Network#setInput} and {@link Network#eval()} are the
 * safe way to it.
 *
 * <p><b>A wrong handle crashes the JVM.</b> As with {@link PlainBPNSSE}, the handle is trusted:
 * 0 is refused, but a handle that is not a live network of {@link PlainBPNSSE} (made up, freed,
 * or in use on another thread), or a list buffer used after its network was freed, makes the
 * native code read or write memory that is not a network, and the JVM dies with a fatal error or
 * goes on with memory silently damaged.
 *
 * <p>The caller writes the new values into the current input buffer, as for
 * {@link PlainBPNSSE#eval(long)}, and the indices of the inputs it wrote into the network's list
 * ({@link #list(long)}), then calls {@link #eval(long, int)}. The engine then reads only those
 * inputs, where {@link PlainBPNSSE#eval(long)} compares every input with the previous vector's:
 * the outputs, and the network's state afterwards (hidden sums, periodic rebuilds, the contents
 * and roles of its two input buffers, its output buffer), are those of
 * {@link PlainBPNSSE#eval(long)}, bit for bit, as long as every input that is not named holds
 * the value it had in the previous vector.
 */
public final class Changes {
    static {
        NativeLibrary.BPNET.require(); // the natives come with the build
    }

    private Changes() {
    }

    /**
     * The network's list of named inputs: room for nInput indices, as ints in native byte order
     * (view it with {@code order(ByteOrder.nativeOrder()).asIntBuffer()}). The memory belongs to
     * the network and goes with it: the buffer must not be used after
     * {@link PlainBPNSSE#free(long)}.
     *
     * @param net the network's handle
     * @return a direct buffer over the list
     * @throws IllegalArgumentException if {@code net} is 0
     */
    public static native ByteBuffer list(long net);

    /**
     * Evaluates the vector in the current input buffer, which differs from the previous vector
     * only in the inputs listed in the first {@code count} entries of {@link #list(long)}, in any
     * order, each any number of times.
     *
     * @param net the network's handle
     * @param count how many entries of the list to read, 0 to nInput
     * @throws IllegalArgumentException if {@code net} is 0, {@code count} is out of range, or a
     *     named input is NaN or infinite; then nothing changes
     * @throws IndexOutOfBoundsException if an entry is not an input index; then nothing changes
     * @throws IllegalStateException if no buffers are bound
     */
    public static native void eval(long net, int count);
}
