package zelk.neuralnet;

import java.util.Arrays;
import java.util.Locale;
import java.util.stream.Collectors;

/**
 * The native builds of the bpnet engine, six for x86-64 and two for AArch64 (ARM64) Linux, and
 * the engine in plain Java. A JVM loads at most one build, when {@link PlainBPNSSE} is first used;
 * {@link #loaded()} tells which engine the networks use.
 *
 * <table>
 * <caption>Builds</caption>
 * <tr><th>Variant</th><th>Code</th><th>Lanes</th><th>Multiply-add</th><th>Needs</th></tr>
 * <tr><td>sse</td><td>25</td><td>4</td><td>separate</td><td>any x86-64 processor</td></tr>
 * <tr><td>avx</td><td>26</td><td>8</td><td>separate</td><td>AVX</td></tr>
 * <tr><td>ssefma</td><td>29</td><td>4</td><td>fused</td><td>AVX and FMA3</td></tr>
 * <tr><td>avxfma</td><td>30</td><td>8</td><td>fused</td><td>AVX and FMA3</td></tr>
 * <tr><td>avx512</td><td>27</td><td>16</td><td>separate</td><td>AVX-512F</td></tr>
 * <tr><td>avx512fma</td><td>31</td><td>16</td><td>fused</td><td>AVX-512F and FMA3</td></tr>
 * <tr><td>neon</td><td>57</td><td>4</td><td>separate</td><td>any AArch64 processor</td></tr>
 * <tr><td>neonfma</td><td>61</td><td>4</td><td>fused</td><td>any AArch64 processor</td></tr>
 * <tr><td>java</td><td>0</td><td>4 (in rounding; plain Java)</td><td>separate</td><td>any JVM</td></tr>
 * </table>
 *
 * <p><b>The Java engine.</b> {@link #JAVA} gives, bit for bit, the outputs of the {@code sse}
 * build, in plain Java, at a higher cost per evaluation than the native builds (the README's
 * performance notes have measurements). Networks use it when no build loads by the automatic choice below: on a
 * platform or architecture the jar carries no natives for, where the JVM refuses native access,
 * or where no build is usable; one WARNING through {@link System.Logger} (logger
 * {@code zelk.bpnet}) says why, and {@link #loadInfo()} says it again.
 * {@code -Dzelk.bpnet.variant=java} chooses it without loading any build or logging a warning
 * (the raw natives then load only from a file named by {@code -Dzelk.bpnet.library}).
 * {@code -Dzelk.bpnet.requireNatives=true} forbids it: where no build loads, networks then throw
 * the {@link UnsatisfiedLinkError} that says why. A build named by {@code -Dzelk.bpnet.library}
 * or {@code -Dzelk.bpnet.variant} that fails to load fails the networks too: a build asked for by
 * name is never replaced silently.
 *
 * <p>Which build loads: the file named by {@code -Dzelk.bpnet.library} (any build this processor
 * runs); else the build named by {@code -Dzelk.bpnet.variant} (such as {@code avx} or
 * {@code neonfma}), refused when the processor or the operating system lacks what it needs, or
 * when it is built for the other processor; else the fastest build this
 * machine runs, by a fixed rule that times nothing: {@code avxfma} when AVX and FMA3 are usable,
 * else {@code avx} when AVX is, else {@code sse}; but {@code avx} before {@code avxfma} on Linux on
 * AMD processors of family 26 (as /proc/cpuinfo names them), whose additions take half the time
 * of a fused multiply-add, so that the output sums, chains of dependent steps, finish sooner with
 * separate multiply and add (the Windows builds sum them so in {@code avxfma} too). AVX and FMA3
 * count as usable when both the processor ({@link zelk.util.CPUInfo}) and the JVM's own flags
 * {@code UseAVX} and {@code UseFMA} say so: a JVM run with {@code -XX:UseAVX=0} gets
 * {@code sse}. The 16-lane builds {@code avx512} and {@code avx512fma}, which give the outputs of
 * {@code avx} and {@code avxfma} bit for bit, load by name only (measured no faster than the
 * 8-lane builds at small shapes on AMD family 26; not measured elsewhere); they run where the
 * processor and the operating system offer AVX-512F and the JVM's {@code UseAVX} is 3. On
 * AArch64, where every processor has NEON and fused multiply-add, the automatic
 * choice is {@code neon} alone, whose outputs are those of {@code sse} and of the Java engine bit
 * for bit, so that a network gives the same outputs on every machine; {@code neonfma}, which
 * gives those of {@code ssefma} on Linux, only by name. A build runs only on the processor it is
 * built for.
 *
 * <p>The switches {@code requireNatives} and {@code preferLibraryPath} take {@code true} or
 * {@code false} in any case; any other value fails the load, as do contradicting properties
 * ({@code variant=java} with {@code requireNatives=true}; a native {@code variant} with a
 * {@code library} file of another build). {@link #loadInfo()} lists the properties in effect.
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
    AVXFMA(30, 8, true),
    /**
     * 16 lanes, separate multiply and add; needs AVX-512F. The outputs of {@link #AVX}, bit for
     * bit.
     */
    AVX512(27, 16, false),
    /**
     * 16 lanes, fused multiply-add; needs AVX-512F and FMA3. The outputs of {@link #AVXFMA}, bit
     * for bit.
     */
    AVX512FMA(31, 16, true),
    /** AArch64: 4 lanes, separate multiply and add; the outputs of {@link #SSE}, bit for bit. */
    NEON(57, 4, false, "aarch64"),
    /** AArch64: 4 lanes, fused multiply-add; the outputs of the Linux {@link #SSEFMA}. */
    NEONFMA(61, 4, true, "aarch64"),
    /** Plain Java, no natives: the outputs of {@link #SSE}, bit for bit; runs on any JVM. */
    JAVA(0, 4, false, null);

    private final int code;
    private final int lanes;
    private final boolean fused;
    private final String arch;

    Variant(int code, int lanes, boolean fused) {
        this(code, lanes, fused, "x86_64");
    }

    Variant(int code, int lanes, boolean fused, String arch) {
        this.code = code;
        this.lanes = lanes;
        this.fused = fused;
        this.arch = arch;
    }

    /**
     * The variant code of the build.
     *
     * @return what the build's {@link PlainBPNSSE#getInfo()} returns: 25, 26, 27, 29, 30, 31, 57
     *     or 61;
     *     0 for {@link #JAVA}, which has no build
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
     * @throws UnsupportedOperationException for {@link #JAVA}, which has no library
     */
    public String libraryName() {
        if (!isNative()) {
            throw new UnsupportedOperationException("the java engine has no library");
        }
        return "bpnet_" + id();
    }

    /**
     * Whether this is a native build.
     *
     * @return false for {@link #JAVA} only
     */
    public boolean isNative() {
        return this != JAVA;
    }

    /**
     * The processor the build is for, as in the jar's folders of natives.
     *
     * @return "x86_64" or "aarch64"; null for {@link #JAVA}, which runs on any
     */
    public String arch() {
        return arch;
    }

    /**
     * Floats per vector.
     *
     * @return 4, 8 or 16; 4 for {@link #JAVA}, whose rounding is that of a 4-lane build
     */
    public int lanes() {
        return lanes;
    }

    /**
     * Bytes per vector: the start address of both input buffers of a network must be a multiple
     * of it.
     *
     * @return 16, 32 or 64
     */
    public int vectorBytes() {
        return 4 * lanes;
    }

    /**
     * Whether the build uses fused multiply-adds.
     *
     * @return true for ssefma, avxfma, avx512fma and neonfma
     */
    public boolean fused() {
        return fused;
    }

    /**
     * Whether the processor and the operating system must offer AVX.
     *
     * @return true for every x86-64 build but sse
     */
    public boolean needsAVX() {
        return "x86_64".equals(arch) && this != SSE;
    }

    /**
     * Whether the processor and the operating system must offer AVX-512 Foundation (besides AVX).
     *
     * @return true for the 16-lane builds
     */
    public boolean needsAVX512() {
        return "x86_64".equals(arch) && lanes == 16;
    }

    /**
     * Whether the processor must offer FMA3 (besides AVX).
     *
     * @return true for the fused x86-64 builds
     */
    public boolean needsFMA3() {
        return "x86_64".equals(arch) && fused;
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
            if (v.code == code && v.isNative()) {
                return v;
            }
        }
        throw new IllegalArgumentException("no bpnet build has variant code " + code
                + " (expected " + Arrays.stream(values()).filter(Variant::isNative)
                        .map(v -> Integer.toString(v.code)).collect(Collectors.joining(", "))
                + ")");
    }

    /**
     * The variant of a short name.
     *
     * @param id such as "avx" or "java" (case does not matter)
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
     * The engine this JVM's networks use, chosen at the first call: a native build, loaded first
     * if no class has done so yet, or {@link #JAVA} (see the class comment).
     *
     * @return the engine
     * @throws UnsatisfiedLinkError when no build can be loaded and the Java engine may not
     *     replace it: a new one on every call, with the whole reason
     */
    public static Variant loaded() {
        return NativeLibrary.engine();
    }

    /**
     * Whether a native build is loaded, loading it first if needed: whether the natives serve.
     * Never throws. False with {@code -Dzelk.bpnet.variant=java} unless a file is named by
     * {@code -Dzelk.bpnet.library}.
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
     * The library version and how its engine was chosen and loaded, choosing first if needed.
     * Never throws. The first line is, for instance, "bpnet 1.0.0: avxfma build from the jar
     * (/zelk/natives/linux-x86_64/libbpnet_avxfma.so), chosen automatically: AVX and FMA3 usable
     * (cpuprobe AVX yes FMA3 yes, JVM UseAVX=2 UseFMA=true)"; indented lines follow for
     * candidates skipped before it and for a cpuprobe that could not be loaded. For the Java
     * engine it says why it runs: named, or the reason no build loads. When no engine can run,
     * it says why, as {@link #unavailabilityCause()} does.
     *
     * @return the description
     */
    public static String loadInfo() {
        return NativeLibrary.info();
    }
}
