package zelk.neuralnet;

import java.util.Locale;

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
 * <p>How the build is chosen is described in {@link PlainBPNSSE}.
 */
public enum Variant {
    /** 4 lanes, separate multiply and add; any x86-64 processor. */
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

    /** {@return the variant code that the build's {@link PlainBPNSSE#getInfo()} returns} */
    public int code() {
        return code;
    }

    /**
     * {@return the short name used in library file names and in {@code zelk.bpnet.variant}:
     * "avxfma"}
     */
    public String id() {
        return name().toLowerCase(Locale.ROOT);
    }

    /** {@return the library name without prefix or suffix: "bpnet_avxfma"} */
    public String libraryName() {
        return "bpnet_" + id();
    }

    /** {@return the floats per vector: 4 or 8} */
    public int lanes() {
        return lanes;
    }

    /**
     * {@return the bytes per vector, 16 or 32: the start address of both input buffers of a
     * network must be a multiple of it}
     */
    public int vectorBytes() {
        return 4 * lanes;
    }

    /** {@return whether the build uses fused multiply-adds} */
    public boolean fused() {
        return fused;
    }

    /** {@return whether the processor and the operating system must offer AVX} */
    public boolean needsAVX() {
        return this != SSE;
    }

    /** {@return whether the processor must offer FMA3 (besides AVX)} */
    public boolean needsFMA3() {
        return fused;
    }

    @Override
    public String toString() {
        return id();
    }

    /**
     * {@return the variant of a variant code}
     *
     * @param code 25, 26, 29 or 30
     * @throws IllegalArgumentException for any other code
     */
    public static Variant ofCode(int code) {
        for (Variant v : values()) {
            if (v.code == code) {
                return v;
            }
        }
        throw new IllegalArgumentException("no bpnet build has variant code " + code
                + " (expected 25, 26, 29 or 30)");
    }

    /**
     * {@return the variant of a short name such as "avx" (case does not matter)}
     *
     * @param id sse, avx, ssefma or avxfma
     * @throws IllegalArgumentException for any other name
     */
    public static Variant ofId(String id) {
        for (Variant v : values()) {
            if (v.id().equalsIgnoreCase(id.trim())) {
                return v;
            }
        }
        throw new IllegalArgumentException("unknown bpnet variant \"" + id
                + "\" (expected sse, avx, ssefma or avxfma)");
    }

    /**
     * {@return the build this JVM uses, loading it first if no class has done so yet}
     *
     * @throws UnsatisfiedLinkError when no build can be loaded (on the first call; later calls
     *     throw {@link NoClassDefFoundError})
     */
    public static Variant loaded() {
        return ofCode(PlainBPNSSE.getInfo());
    }

    /**
     * {@return how the build was chosen and where it was loaded from, in one line}, e.g.
     * "automatic (AVX and FMA3 usable: cpuprobe AVX yes FMA3 yes, JVM UseAVX=2 UseFMA=true);
     * loaded from the jar (/zelk/natives/linux-x86_64/libbpnet_avxfma.so)". Loads the build
     * first if needed.
     */
    public static String loadInfo() {
        PlainBPNSSE.getInfo();
        return NativeLibrary.info();
    }
}
