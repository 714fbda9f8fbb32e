package zelk.neuralnet;

import java.lang.management.ManagementFactory;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;
import java.util.stream.Collectors;
import zelk.util.CPUInfo;
import zelk.util.NativeLoader;
import zelk.util.NativeLoader.Candidate;

/**
 * Chooses and loads one bpnet build for {@link PlainBPNSSE}, as {@link NativeLoader} describes,
 * and keeps the outcome for {@link Variant}: so that a program can ask whether the natives are
 * there, and why not, without catching errors from a class that failed to initialise.
 */
final class NativeLibrary {
    static final String LIBRARY_PROPERTY = "zelk.bpnet.library";
    static final String VARIANT_PROPERTY = "zelk.bpnet.variant";

    /** Fastest first: more lanes, then fused multiply-add. */
    static final Comparator<Variant> FASTEST_FIRST = Comparator.comparingInt(Variant::lanes)
            .thenComparing(Variant::fused).reversed();

    /** What loading gave; set once, by PlainBPNSSE's static initializer. */
    static final class Outcome {
        final Variant variant;
        final String info;
        final UnsatisfiedLinkError failure;

        Outcome(Variant variant, String info, UnsatisfiedLinkError failure) {
            this.variant = variant;
            this.info = info;
            this.failure = failure;
        }
    }

    private static volatile Outcome outcome;

    private NativeLibrary() {
    }

    /**
     * Called once, from PlainBPNSSE's static initializer: loads a build and keeps the outcome.
     *
     * @throws UnsatisfiedLinkError when no build loads
     */
    static void load() {
        Outcome o;
        try {
            o = choose();
        } catch (UnsatisfiedLinkError e) {
            o = failed(e);
        } catch (RuntimeException e) {
            o = failed(e);
        }
        outcome = o;
        if (o.failure != null) {
            throw o.failure;
        }
        System.getLogger("zelk.bpnet").log(System.Logger.Level.DEBUG, o.info.split("\n", 2)[0]);
    }

    /** The outcome of loading, loading first if no class has done so yet; never throws. */
    static Outcome outcome() {
        if (outcome == null) {
            try {
                Class.forName(PlainBPNSSE.class.getName(), true,
                        NativeLibrary.class.getClassLoader());
            } catch (LinkageError | ClassNotFoundException e) {
                if (outcome == null) {
                    return failed(e); // failed before loading could start
                }
            }
        }
        Outcome o = outcome;
        return o != null ? o : failed(new UnsatisfiedLinkError("bpnet is being loaded by this "
                + "thread"));
    }

    /** The outcome of a failure: an UnsatisfiedLinkError as it is, anything else as its cause. */
    private static Outcome failed(Throwable e) {
        UnsatisfiedLinkError u;
        if (e instanceof UnsatisfiedLinkError) {
            u = (UnsatisfiedLinkError) e;
        } else {
            u = new UnsatisfiedLinkError("cannot load bpnet: " + e);
            u.initCause(e);
        }
        return new Outcome(null, header() + ": " + u.getMessage(), u);
    }

    /** The build in use, or a new UnsatisfiedLinkError on every call when there is none. */
    static Variant require() {
        Outcome o = outcome();
        if (o.variant == null) {
            throw new UnsatisfiedLinkError(o.failure.getMessage());
        }
        return o.variant;
    }

    private static String header() {
        String version = NativeLoader.version();
        return "bpnet " + (version != null ? version : "(version unknown)");
    }

    private static Outcome choose() {
        List<String> tried = new ArrayList<>();
        String file = System.getProperty(LIBRARY_PROPERTY);
        if (file != null) {
            Features f = Features.detect();
            Candidate c = Candidate.named(file, LIBRARY_PROPERTY);
            String why = NativeLoader.load(c, check(null, f));
            if (why != null) {
                throw NativeLoader.failure("bpnet", c.where() + ": " + why, tried,
                        f.probeProblem(), null);
            }
            return loaded(null, c, "the file named by -D" + LIBRARY_PROPERTY, tried, f);
        }
        if (!NativeLoader.isX86_64()) {
            throw NativeLoader.failure("bpnet", NativeLoader.rootCause("bpnet_sse", tried)
                    + "; its builds run on x86-64 processors only", tried, null, null);
        }
        Features f = Features.detect();
        String name = System.getProperty(VARIANT_PROPERTY);
        String why = name != null ? "named by -D" + VARIANT_PROPERTY
                : "chosen automatically: " + f.summary();
        List<Variant> variants = candidates(f, name);
        for (Variant v : variants) {
            for (Candidate c : NativeLoader.find(v.libraryName(), tried)) {
                String refusal = NativeLoader.load(c, check(v, f));
                if (refusal == null) {
                    return loaded(v, c, why, tried, f);
                }
                tried.add(c.where() + ": " + refusal);
            }
        }
        String root = NativeLoader.rootCause(variants.get(0).libraryName(), tried);
        boolean bundled = NativeLoader.class.getResource(
                NativeLoader.resourceName(variants.get(0).libraryName())) != null;
        throw NativeLoader.failure("bpnet", root, tried, f.probeProblem(), bundled ? null
                : "Put a bpnet build for " + NativeLoader.platform() + " on java.library.path, "
                        + "or name its file with -D" + LIBRARY_PROPERTY + "=<file>");
    }

    /** Accepts the build expected, or with none expected any build this processor runs. */
    private static NativeLoader.Check check(Variant expected, Features f) {
        return new NativeLoader.Check(PlainBPNSSE.class.getName(), "getInfo", "()I", answer -> {
            Variant actual;
            try {
                actual = Variant.ofCode((Integer) answer);
            } catch (IllegalArgumentException e) {
                return "it is no bpnet build: " + e.getMessage();
            }
            if (expected != null && actual != expected) {
                return "it is the " + actual + " build, not " + expected;
            }
            return runs(actual, f) ? null : "it is the " + actual + " build, " + refusal(actual, f);
        });
    }

    /** The build just loaded, confirmed through PlainBPNSSE itself. */
    private static Outcome loaded(Variant expected, Candidate c, String why, List<String> tried,
            Features f) {
        Variant actual = Variant.ofCode(PlainBPNSSE.getInfo());
        if (expected != null && actual != expected) {
            throw new UnsatisfiedLinkError("cannot load bpnet: " + c.where() + " passed as the "
                    + expected + " build, but PlainBPNSSE's natives answer as " + actual
                    + ": this class loader loaded another bpnet library before");
        }
        StringBuilder info = new StringBuilder(header()).append(": ").append(actual)
                .append(" build from ").append(c.where()).append(", ").append(why);
        for (String t : tried) {
            info.append("\n  skipped ").append(t);
        }
        if (f.probeProblem() != null) {
            info.append("\n  ").append(f.probeProblem());
        }
        return new Outcome(actual, info.toString(), null);
    }

    /**
     * The builds to try, best first. A named variant is the only candidate, refused unless the
     * processor can run it. Otherwise every build the processor runs, fastest first.
     */
    static List<Variant> candidates(Features f, String variantName) {
        if (variantName != null) {
            Variant v;
            try {
                v = Variant.ofId(variantName);
            } catch (IllegalArgumentException e) {
                throw new UnsatisfiedLinkError("-D" + VARIANT_PROPERTY + ": " + e.getMessage());
            }
            if (!runs(v, f)) {
                throw new UnsatisfiedLinkError("refusing to load bpnet " + v + ": "
                        + refusal(v, f) + "; " + Variant.SSE + " runs everywhere");
            }
            return List.of(v);
        }
        return Arrays.stream(Variant.values()).filter(v -> runs(v, f)).sorted(FASTEST_FIRST)
                .collect(Collectors.toList());
    }

    static boolean runs(Variant v, Features f) {
        return (!v.needsAVX() || f.avx()) && (!v.needsFMA3() || f.fma3());
    }

    private static String refusal(Variant v, Features f) {
        return "it needs " + (v.needsFMA3() ? "AVX and FMA3" : "AVX") + ", which this processor "
                + "or operating system does not offer (" + f.summary() + ")";
    }

    /**
     * What the processor offers, in two opinions: the cpuprobe library's (null when it cannot be
     * loaded) and the JVM's own flags UseAVX and UseFMA (null when not readable). A feature is
     * usable when every available opinion says so, and unusable when there is none.
     */
    static final class Features {
        final Boolean probeAVX;
        final Boolean probeFMA3;
        /** Why cpuprobe could not be loaded, with every attempt; null when it was. */
        final String probeFailure;
        final Integer jvmUseAVX;
        final Boolean jvmUseFMA;

        Features(Boolean probeAVX, Boolean probeFMA3, String probeFailure, Integer jvmUseAVX,
                Boolean jvmUseFMA) {
            this.probeAVX = probeAVX;
            this.probeFMA3 = probeFMA3;
            this.probeFailure = probeFailure;
            this.jvmUseAVX = jvmUseAVX;
            this.jvmUseFMA = jvmUseFMA;
        }

        static Features detect() {
            Boolean avx = null;
            Boolean fma = null;
            String failure = null;
            try {
                avx = CPUInfo._hasAVX();
                fma = CPUInfo._hasFMA3();
            } catch (LinkageError e) {
                Throwable cause = NativeLoader.cpuProbeUnavailabilityCause();
                failure = String.valueOf((cause != null ? cause : e).getMessage());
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
            return new Features(avx, fma, failure, useAVX, useFMA);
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

        /** E.g. "AVX and FMA3 usable (cpuprobe AVX yes FMA3 yes, JVM UseAVX=2 UseFMA=true)". */
        String summary() {
            String verdict = fma3() ? "AVX and FMA3 usable" : avx() ? "AVX usable, FMA3 not"
                    : "AVX not usable";
            String probe = probeAVX != null
                    ? "cpuprobe AVX " + yes(probeAVX) + " FMA3 " + yes(probeFMA3)
                    : "cpuprobe not loaded";
            String jvm = jvmUseAVX != null
                    ? "JVM UseAVX=" + jvmUseAVX + " UseFMA=" + jvmUseFMA
                    : "JVM flags unknown";
            return verdict + " (" + probe + ", " + jvm + ")";
        }

        /** The whole cpuprobe failure, as a line and its indented attempts; null when loaded. */
        String probeProblem() {
            return probeFailure == null ? null
                    : "cpuprobe not loaded: " + probeFailure.replace("\n", "\n  ");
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
