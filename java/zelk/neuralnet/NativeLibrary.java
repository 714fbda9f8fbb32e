package zelk.neuralnet;

import java.lang.management.ManagementFactory;
import java.util.ArrayList;
import java.util.List;
import zelk.util.CPUInfo;
import zelk.util.NativeLoader;

/**
 * Chooses and loads one bpnet build for {@link PlainBPNSSE}; see there for the order of the
 * attempts. Loading prints nothing.
 */
final class NativeLibrary {
    static final String LIBRARY_PROPERTY = "zelk.bpnet.library";
    static final String VARIANT_PROPERTY = "zelk.bpnet.variant";

    private static String info = "not loaded";

    private NativeLibrary() {
    }

    /** Called once, from PlainBPNSSE's static initializer. */
    static void load() {
        List<String> tried = new ArrayList<>();
        String file = System.getProperty(LIBRARY_PROPERTY);
        if (file != null) {
            String how = "file named by -D" + LIBRARY_PROPERTY;
            if (NativeLoader.loadFile(file, tried) == null) {
                throw failure(how, tried);
            }
            // Loaded as is; but a build this processor cannot run must not reach eval.
            Variant v = loadedVariant(file);
            if (v.needsAVX()) {
                refuseUnlessRunnable(v, Features.detect(), file + " is a build that ");
            }
            info = how + "; loaded " + v + " from " + file;
            return;
        }
        Features features = Features.detect();
        String name = System.getProperty(VARIANT_PROPERTY);
        String how = name != null ? "variant named by -D" + VARIANT_PROPERTY
                : "automatic (" + features.summary() + ")";
        for (Variant v : candidates(features, name)) {
            String where = NativeLoader.load(v.libraryName(), tried);
            if (where != null) {
                Variant actual = loadedVariant(where);
                if (actual != v) {
                    throw new UnsatisfiedLinkError("the bpnet library loaded from " + where
                            + " is the " + actual + " build, not " + v);
                }
                info = how + "; loaded " + v + " from " + where;
                return;
            }
        }
        throw failure(how, tried);
    }

    static String info() {
        return info;
    }

    /**
     * The builds to try, best first. A named variant is the only candidate, refused unless the
     * processor can run it. Otherwise the fastest runnable build comes first (avxfma when AVX
     * and FMA3 are usable, else avx when AVX is, else sse), followed by the slower runnable ones
     * in case a library file is missing.
     */
    static List<Variant> candidates(Features f, String variantName) {
        if (variantName != null) {
            Variant v;
            try {
                v = Variant.ofId(variantName);
            } catch (IllegalArgumentException e) {
                throw new UnsatisfiedLinkError("-D" + VARIANT_PROPERTY + ": " + e.getMessage());
            }
            refuseUnlessRunnable(v, f, "");
            return List.of(v);
        }
        List<Variant> list = new ArrayList<>();
        if (runs(Variant.AVXFMA, f)) {
            list.add(Variant.AVXFMA);
        }
        if (runs(Variant.AVX, f)) {
            list.add(Variant.AVX);
        }
        if (runs(Variant.SSEFMA, f)) {
            list.add(Variant.SSEFMA);
        }
        list.add(Variant.SSE);
        return list;
    }

    static boolean runs(Variant v, Features f) {
        return (!v.needsAVX() || f.avx()) && (!v.needsFMA3() || f.fma3());
    }

    private static void refuseUnlessRunnable(Variant v, Features f, String what) {
        if (!runs(v, f)) {
            throw new UnsatisfiedLinkError("refusing to load bpnet " + what + v + ": it needs "
                    + (v.needsFMA3() ? "AVX and FMA3" : "AVX") + ", which this processor or "
                    + "operating system does not offer (" + f.summary() + "); "
                    + Variant.SSE + " runs everywhere");
        }
    }

    /** Asks the library just loaded which build it is. */
    private static Variant loadedVariant(String where) {
        int code;
        try {
            code = PlainBPNSSE.getInfo();
        } catch (UnsatisfiedLinkError e) {
            throw new UnsatisfiedLinkError(where + " is not a bpnet library: " + e.getMessage());
        }
        try {
            return Variant.ofCode(code);
        } catch (IllegalArgumentException e) {
            throw new UnsatisfiedLinkError(where + ": " + e.getMessage());
        }
    }

    private static UnsatisfiedLinkError failure(String how, List<String> tried) {
        return new UnsatisfiedLinkError("cannot load a bpnet library (" + how + "); tried:\n  "
                + String.join("\n  ", tried) + "\nTo choose one, set -D" + VARIANT_PROPERTY
                + "=sse|avx|ssefma|avxfma or -D" + LIBRARY_PROPERTY + "=<library file>");
    }

    /**
     * What the processor offers, in two opinions: the cpuprobe library's (null when it cannot be
     * loaded) and the JVM's own flags UseAVX and UseFMA (null when not readable). A feature is
     * usable when every available opinion says so, and unusable when there is none.
     */
    static final class Features {
        final Boolean probeAVX;
        final Boolean probeFMA3;
        final String probeProblem;
        final Integer jvmUseAVX;
        final Boolean jvmUseFMA;

        Features(Boolean probeAVX, Boolean probeFMA3, String probeProblem, Integer jvmUseAVX,
                Boolean jvmUseFMA) {
            this.probeAVX = probeAVX;
            this.probeFMA3 = probeFMA3;
            this.probeProblem = probeProblem;
            this.jvmUseAVX = jvmUseAVX;
            this.jvmUseFMA = jvmUseFMA;
        }

        static Features detect() {
            Boolean avx = null;
            Boolean fma = null;
            String problem = null;
            try {
                avx = CPUInfo._hasAVX();
                fma = CPUInfo._hasFMA3();
            } catch (LinkageError e) {
                String m = String.valueOf(e.getMessage());
                problem = m.contains("\n") ? m.substring(0, m.indexOf('\n')) : m;
            }
            Integer useAVX = null;
            Boolean useFMA = null;
            try {
                String[] flags = JvmFlags.read();
                useAVX = Integer.valueOf(flags[0]);
                useFMA = Boolean.valueOf(flags[1]);
            } catch (RuntimeException | LinkageError e) {
                // Not HotSpot, or no jdk.management module: the probe decides alone.
            }
            return new Features(avx, fma, problem, useAVX, useFMA);
        }

        boolean avx() {
            if (probeAVX == null && jvmUseAVX == null) {
                return false;
            }
            return (probeAVX == null || probeAVX) && (jvmUseAVX == null || jvmUseAVX > 0);
        }

        boolean fma3() {
            if (probeFMA3 == null && jvmUseFMA == null) {
                return false;
            }
            return avx() && (probeFMA3 == null || probeFMA3) && (jvmUseFMA == null || jvmUseFMA);
        }

        /** E.g. "AVX and FMA3 usable: cpuprobe AVX yes FMA3 yes, JVM UseAVX=2 UseFMA=true". */
        String summary() {
            String verdict = fma3() ? "AVX and FMA3 usable" : avx() ? "AVX usable, FMA3 not"
                    : "AVX not usable";
            String probe = probeAVX != null
                    ? "cpuprobe AVX " + yes(probeAVX) + " FMA3 " + yes(probeFMA3)
                    : "cpuprobe not loaded: " + probeProblem;
            String jvm = jvmUseAVX != null
                    ? "JVM UseAVX=" + jvmUseAVX + " UseFMA=" + jvmUseFMA
                    : "JVM flags unknown";
            return verdict + ": " + probe + ", " + jvm;
        }

        private static String yes(boolean b) {
            return b ? "yes" : "no";
        }
    }

    /** Apart, so that a JVM without jdk.management fails here and not in NativeLibrary. */
    private static final class JvmFlags {
        static String[] read() {
            com.sun.management.HotSpotDiagnosticMXBean bean = ManagementFactory
                    .getPlatformMXBean(com.sun.management.HotSpotDiagnosticMXBean.class);
            return new String[] {bean.getVMOption("UseAVX").getValue(),
                    bean.getVMOption("UseFMA").getValue()};
        }
    }
}
