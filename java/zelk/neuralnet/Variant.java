package zelk.neuralnet;

import java.util.Arrays;
import java.util.Locale;
import java.util.stream.Collectors;

/**
 * The four builds of the bpnet engine. A JVM loads exactly one, when {@link PlainBPNSSE} is first
 * used; {@link #loaded()} tells which.
 *
 * <table>
 * <caption>Builds</caption>
 * <tr><th>Variant</th><th>Code</th><th>Lanes</th><th>Multiply-add</th><th>Needs</th></tr>
 * <tr><td>sse</td><td>25</td><td>4</td><td>separate</td><td>any x86-64 processor</td></tr>
 * <tr><td>avx</td><td>26</td><td>8</td><td>separate</td><td>AVX</td></tr>
 * <tr><td>ssefma</td><td>29</td><td>4</td><td>fused</td><td>AVX and FMA3</td></tr>
 * <tr><td>avxfma</td><td>30</td><td>8</td><td>fused</td><td>AVX and FMA3</td></tr>
 * </table>
 *
 * <p>Which build loads: the file named by {@code -Dzelk.bpnet.library} (any build this processor
 * runs); else the build named by {@code -Dzelk.bpnet.variant=sse|avx|ssefma|avxfma}, refused
 * when the processor or the operating system lacks what it needs; else the fastest build this
 * machine runs, by a fixed rule that times nothing: {@code avxfma} when AVX and FMA3 are usable,
 * else {@code avx} when AVX is, else {@code sse}; but {@code avx} before {@code avxfma} on Linux on
 * AMD processors of family 26 (as /proc/cpuinfo names them), whose additions take half the time
 * of a fused multiply-add, so that the output sums, chains of dependent steps, finish sooner with
 * separate multiply and add (the Windows builds sum them so in {@code avxfma} too). AVX and FMA3 count as usable when both the processor
 * ({@link zelk.util.CPUInfo}) and the JVM's own flags {@code UseAVX} and {@code UseFMA} say so:
 * a JVM run with {@code -XX:UseAVX=0} gets {@code sse}.
 *
 * <p>Where it comes from: the copy in the jar; {@code java.library.path} (its absolute folders
 * only) for a platform the jar carries no natives for, or before the jar with
 * {@code -Dzelk.bpnet.preferLibraryPath=true}. Whichever file it is, it is copied into a new
 * folder of its own in {@code -Dzelk.bpnet.tmpdir} (else {@code java.io.tmpdir}), checked, loaded
 * from there and then asked which build it is; a wrong answer fails the load. Loading a file runs
 * its code: name only files you trust. {@link #loadInfo()} tells what happened.
 */
public enum Variant {
    /** 4 lanes, separate multiply and add; runs on every x86-64 processor. */
    SSE(25, 4, false),
    /** 8 lanes, separate multiply and add; needs AVX. */
    AVX(26, 8, false),
    /** 4 lanes, fused multiply-add; needs AVX and FMA3. */
    SSEFMA(29, 4, true),
    /** 8 lanes, fused multiply-add; needs AVX and FMA3. */
    AVXFMA(30, 8, true);

    private final int code;
    private final int lanes;
    private final boolean fused;

    Variant(int code, int lanes, boolean fused) {
        this.code = code;
        this.lanes = lanes;
        this.fused = fused;
    }

    /**
     * The variant code of the build.
     *
     * @return what the build's {@link PlainBPNSSE#getInfo()} returns: 25, 26, 29 or 30
     */
    public int code() {
        return code;
    }

    /**
     * The short name, used in library file names and in {@code zelk.bpnet.variant}.
     *
     * @return such as "avxfma"
     */
    public String id() {
        return name().toLowerCase(Locale.ROOT);
    }

    /**
     * The library name without prefix or suffix.
     *
     * @return such as "bpnet_avxfma"
     */
    public String libraryName() {
        return "bpnet_" + id();
    }

    /**
     * Floats per vector.
     *
     * @return 4 or 8
     */
    public int lanes() {
        return lanes;
    }

    /**
     * Bytes per vector: the start address of both input buffers of a network must be a multiple
     * of it.
     *
     * @return 16 or 32
     */
    public int vectorBytes() {
        return 4 * lanes;
    }

    /**
     * Whether the build uses fused multiply-adds.
     *
     * @return true for ssefma and avxfma
     */
    public boolean fused() {
        return fused;
    }

    /**
     * Whether the processor and the operating system must offer AVX.
     *
     * @return true for every build but sse
     */
    public boolean needsAVX() {
        return this != SSE;
    }

    /**
     * Whether the processor must offer FMA3 (besides AVX).
     *
     * @return true for the fused builds
     */
    public boolean needsFMA3() {
        return fused;
    }

    @Override
    public String toString() {
        return id();
    }

    /**
     * The variant of a variant code.
     *
     * @param code a variant code
     * @return its variant
     * @throws IllegalArgumentException for a code no build has
     */
    public static Variant ofCode(int code) {
        for (Variant v : values()) {
            if (v.code == code) {
                return v;
            }
        }
        throw new IllegalArgumentException("no bpnet build has variant code " + code
                + " (expected " + Arrays.stream(values()).map(v -> Integer.toString(v.code))
                        .collect(Collectors.joining(", ")) + ")");
    }

    /**
     * The variant of a short name.
     *
     * @param id such as "avx" (case does not matter)
     * @return its variant
     * @throws IllegalArgumentException for a name no build has
     */
    public static Variant ofId(String id) {
        for (Variant v : values()) {
            if (v.id().equalsIgnoreCase(id.trim())) {
                return v;
            }
        }
        throw new IllegalArgumentException("unknown bpnet variant \"" + id + "\" (expected "
                + Arrays.stream(values()).map(Variant::id).collect(Collectors.joining(", "))
                + ")");
    }

    /**
     * The build this JVM uses, loading it first if no class has done so yet.
     *
     * @return the build
     * @throws UnsatisfiedLinkError when no build can be loaded: a new one on every call, with
     *     the whole reason
     */
    public static Variant loaded() {
        return NativeLibrary.require();
    }

    /**
     * Whether a build is loaded, loading it first if needed. Never throws: a program can fall
     * back to its own code when this is false.
     *
     * @return true when the natives are there
     */
    public static boolean isAvailable() {
        return NativeLibrary.BPNET.value() != null;
    }

    /**
     * Why no build could be loaded, loading first if needed. Never throws.
     *
     * @return the {@link UnsatisfiedLinkError} of the failed load, with every attempt, or null
     *     when a build is loaded
     */
    public static Throwable unavailabilityCause() {
        return NativeLibrary.BPNET.failure();
    }

    /**
     * The library version and how its build was chosen and loaded, loading first if needed.
     * Never throws. The first line is, for instance, "bpnet 1.0.0: avxfma build from the jar
     * (/zelk/natives/linux-x86_64/libbpnet_avxfma.so), chosen automatically: AVX and FMA3 usable
     * (cpuprobe AVX yes FMA3 yes, JVM UseAVX=2 UseFMA=true)"; indented lines follow for
     * candidates skipped before it and for a cpuprobe that could not be loaded. When no build
     * loads, it says why, as {@link #unavailabilityCause()} does.
     *
     * @return the description
     */
    public static String loadInfo() {
        return NativeLibrary.info();
    }
}
