package zelk.bench;

import java.nio.ByteBuffer;

/**
 * The caller loop of the harness run natively, in the same JVM (library given by the system
 * property {@code zelk.bench.loop.library}): the yardstick against which the JNI loop is timed.
 */
final class NativeLoop {
    static {
        System.load(System.getProperty("zelk.bench.loop.library"));
    }

    private NativeLoop() {
    }

    /** The address of eval in the bpnet build already loaded from {@code path}; 0 if not found. */
    static native long evalAddress(String path);

    /**
     * Runs {@code calls} calls: the next vector of {@code sequence} (see InputSequence#export)
     * into buffer {@code parity} of (a, b) alternately, then eval of {@code net} through
     * {@code eval}.
     */
    static native void run(long eval, long net, ByteBuffer a, ByteBuffer b, ByteBuffer sequence, int parity,
            int calls);
}
