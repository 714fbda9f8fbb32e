package zelk.util;

import java.nio.Buffer;

/**
 * Processor features and vendor, for choosing a bpnet build, and the native address of a
 * direct buffer, for aligning a network's buffers inside it: the natives of the cpuprobe library,
 * loaded when this class is first used: the jar's copy, or the file named by
 * {@code -Dzelk.cpuprobe.library} (checked and loaded like a bpnet build, see
 * {@link zelk.neuralnet.Variant}). When it cannot be loaded, the first use throws the
 * {@link UnsatisfiedLinkError} that says why.
 */
public final class CPUInfo {
    static {
        zelk.loader.NativeLoader.CPUPROBE.require();
    }

    private CPUInfo() {
    }

    /**
     * Whether the processor has SSE.
     *
     * @return CPUID leaf 1, EDX bit 25
     */
    public static native boolean _hasSSE();

    /**
     * Whether the processor has SSE2.
     *
     * @return CPUID leaf 1, EDX bit 26
     */
    public static native boolean _hasSSE2();

    /**
     * Whether AVX is usable.
     *
     * @return true only when the processor has AVX and the operating system saves the YMM state
     */
    public static native boolean _hasAVX();

    /**
     * Whether FMA3 is usable.
     *
     * @return true only when {@link #_hasAVX()} is true and the processor has FMA3
     */
    public static native boolean _hasFMA3();

    /**
     * Whether AVX-512 Foundation is usable.
     *
     * @return true only when {@link #_hasAVX()} is true, the processor has AVX-512F (CPUID leaf 7,
     *     EBX bit 16) and the operating system saves the mask registers and all of the ZMM
     *     registers (XCR0 bits 5, 6 and 7)
     */
    public static native boolean _hasAVX512();

    /**
     * The native address of a direct buffer. Position and limit play no part.
     *
     * @param bbuf the buffer, not null (NullPointerException)
     * @return the address of its first byte; 0 for a buffer that is not direct
     */
    public static native long getAddr(Buffer bbuf);

    /**
     * Prints CPUID leaf 0 as " ax:%x  bx:%x  cx:%x  dx:%x" on the process's native standard
     * output (not through System.out, unflushed).
     *
     * @return 1 for Intel, 2 for AMD, 0 else
     */
    public static native int _getVendor();
}
