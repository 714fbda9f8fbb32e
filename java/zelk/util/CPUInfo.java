package zelk.util;

import java.nio.Buffer;
import java.util.ArrayList;
import java.util.List;

/**
 * Processor features and vendor, for choosing a bpnet build, and the native address of a
 * direct buffer, for aligning a network's buffers inside it. Backed by the cpuprobe library:
 * the file named by the system property {@code zelk.cpuprobe.library} if set, else
 * {@code cpuprobe} from {@code java.library.path} or from the jar (see {@link NativeLoader}).
 */
public final class CPUInfo {
    /** The system property naming the cpuprobe library file to load as is. */
    public static final String LIBRARY_PROPERTY = "zelk.cpuprobe.library";

    static {
        load();
    }

    private CPUInfo() {
    }

    /** {@return whether the processor has SSE} */
    public static native boolean _hasSSE();

    /** {@return whether the processor has SSE2} */
    public static native boolean _hasSSE2();

    /**
     * {@return true only when the processor has AVX and the operating system saves the YMM
     * state}
     */
    public static native boolean _hasAVX();

    /** {@return true only when {@link #_hasAVX()} is true and the processor has FMA3} */
    public static native boolean _hasFMA3();

    /**
     * {@return the address of the first byte of a direct buffer; 0 for a buffer that is not
     * direct} Position and limit play no part.
     *
     * @param bbuf the buffer
     * @throws NullPointerException for null
     */
    public static native long getAddr(Buffer bbuf);

    /**
     * Prints CPUID leaf 0 as " ax:%x  bx:%x  cx:%x  dx:%x" on the process's native standard
     * output (not through System.out, unflushed).
     *
     * @return 1 for Intel, 2 for AMD, 0 else
     */
    public static native int _getVendor();

    /** The named file as is; else cpuprobe from java.library.path or the jar. Prints nothing. */
    private static void load() {
        String path = System.getProperty(LIBRARY_PROPERTY);
        List<String> tried = new ArrayList<>();
        if ((path != null ? NativeLoader.loadFile(path, tried)
                : NativeLoader.load("cpuprobe", tried)) == null) {
            throw new UnsatisfiedLinkError("cannot load cpuprobe; tried:\n  "
                    + String.join("\n  ", tried) + "\nTo name the file, set -D"
                    + LIBRARY_PROPERTY + "=<absolute path of libcpuprobe.so or cpuprobe.dll>");
        }
    }
}
