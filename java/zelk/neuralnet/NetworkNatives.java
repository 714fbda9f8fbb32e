package zelk.neuralnet;

import java.nio.ByteBuffer;

/**
 * The natives only this package calls: {@link Network}'s, through {@link NativeEngine}, which
 * trust their caller and check nothing, since Network has checked the handle, the count, every
 * index and every value before it calls them (not for other callers: a wrong argument crashes the
 * JVM); and the loader's question which build it loaded. No static initializer, on purpose: the
 * loader asks while the class whose first use started the load may still be initialising, and
 * asking here initialises nothing that loads.
 */
final class NetworkNatives {
    private NetworkNatives() {
    }

    /** The build's variant code, as {@link PlainBPNSSE#getInfo()}; for the loader's check. */
    static native int variantCode();

    /**
     * Makes the network's evaluations leave the vector they evaluated in both input buffers,
     * whose roles then never change, and returns the list of the values {@link #evalNamed} gives
     * the named inputs: room for nInput floats, in native byte order, beside the list of
     * {@link Changes#list(long)}. Once, after {@link PlainBPNSSE#setInOut} and before the first
     * evaluation.
     */
    static native ByteBuffer inPlace(long net);

    /**
     * Evaluates the vector evaluated last with the first {@code count} entries of the named list
     * set to their values: in range, finite, {@code count} at most nInput.
     */
    static native void evalNamed(long net, int count);

    /**
     * Evaluates the nInput values of {@code values}, which {@code kept} takes, read once: the
     * record's vector must equal {@code kept}. Returns -1; or, with nothing changed, the index of
     * the first value that is NaN or infinite times 2^32 plus the bits of that value as read.
     */
    static native long evalCopied(long net, float[] values, float[] kept);
}
