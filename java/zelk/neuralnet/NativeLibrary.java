package zelk.neuralnet;

import java.io.BufferedReader;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.TreeSet;
import java.util.function.Predicate;
import java.util.stream.Collectors;
import zelk.loader.NativeLoader;
import zelk.loader.NativeLoader.Attempts;
import zelk.loader.NativeLoader.Candidate;
import zelk.util.CPUInfo;

/**
 * Chooses the bpnet build for {@link PlainBPNSSE} as {@link Variant} describes, has
 * {@link NativeLoader} load it once, and keeps the outcome; and chooses the engine of the
 * networks, that build or the Java engine. A file is taken for the build its name says, and once
 * loaded must answer as that build.
 */
final class NativeLibrary {
    static final String LIBRARY_PROPERTY = "zelk.bpnet.library";
    static final String VARIANT_PROPERTY = "zelk.bpnet.variant";
    static final String REQUIRE_PROPERTY = "zelk.bpnet.requireNatives";
    private static final System.Logger LOG = System.getLogger("zelk.bpnet");

    /**
     * The automatic choice: the first row whose processor test passes gives the builds to try,
     * fastest first; those this processor or operating system cannot run are left out. The
     * 16-lane builds are in no row: measured no faster than the 8-lane ones at the small shapes
     * (AMD family 26), they load by name only.
     */
    static final List<Order> ORDERS = List.of(
            // Every AArch64 processor runs both builds; the separate one alone gives the outputs
            // of sse and of the Java engine, whatever loads.
            new Order(f -> f.arch.equals("aarch64"), Variant.NEON),
            // Additions take half the time of a fused multiply-add: with separate multiply and
            // add the output sums, chains of dependent steps, finish sooner.
            new Order(Features::fastAddition, Variant.AVX, Variant.AVXFMA, Variant.SSE,
                    Variant.SSEFMA),
            // In general: more lanes, then fused multiply-add.
            new Order(f -> f.arch.equals("x86_64"), Variant.AVXFMA, Variant.AVX, Variant.SSEFMA,
                    Variant.SSE));

    /** One row of {@link #ORDERS}. */
    static final class Order {
        final Predicate<Features> processor;
        final List<Variant> builds;

        Order(Predicate<Features> processor, Variant... builds) {
            this.processor = processor;
            this.builds = List.of(builds);
        }
    }

    /**
     * The build, loaded once: by PlainBPNSSE's static initializer, or by the first question, which
     * initialises PlainBPNSSE. The loader asks the loaded file which build it is through
     * {@link NetworkNatives}, which has no initializer, so that no class initialization runs
     * inside itself.
     */
    static final NativeLoader.Once<Loaded> BPNET = new NativeLoader.Once<>("bpnet",
            PlainBPNSSE.class, NativeLibrary::choose);
    /** The engine of the networks, chosen once, at the first question; guarded by the class. */
    private static Loaded engine;

    /** An engine: the build loaded, or java, or null for none; and Variant.loadInfo()'s text. */
    static final class Loaded {
        final Variant variant;
        final String info;

        Loaded(Variant variant, String info) {
            this.variant = variant;
            this.info = info;
        }
    }

    private NativeLibrary() {
    }

    /**
     * The engine the networks use, or a new UnsatisfiedLinkError on every call when there is
     * none.
     */
    static Variant engine() {
        Loaded l = chosenEngine();
        if (l.variant == null) {
            throw new UnsatisfiedLinkError(BPNET.failure().getMessage());
        }
        return l.variant;
    }

    /** loadInfo(): how the engine was chosen, then the properties that steered it. */
    static String info() {
        return chosenEngine().info + propertiesInEffect();
    }

    private static synchronized Loaded chosenEngine() {
        if (engine == null) {
            engine = chooseEngine();
        }
        return engine;
    }

    /** The properties that choose the engine and the build, read and checked together. */
    static final class Settings {
        /** A file named by property, or null. */
        final String library;
        /** The variant named by property, or null. */
        final Variant variant;
        final boolean requireNatives;

        Settings(String library, Variant variant, boolean requireNatives) {
            this.library = library;
            this.variant = variant;
            this.requireNatives = requireNatives;
        }

        /**
         * @throws IllegalArgumentException naming the property whose value means nothing, or
         *     both properties that contradict each other
         */
        static Settings read() {
            String name = System.getProperty(VARIANT_PROPERTY);
            Variant variant = null;
            if (name != null) {
                try {
                    variant = Variant.ofId(name);
                } catch (IllegalArgumentException e) {
                    throw new IllegalArgumentException("-D" + VARIANT_PROPERTY + ": "
                            + e.getMessage(), e);
                }
            }
            boolean require = NativeLoader.flag(REQUIRE_PROPERTY);
            if (variant == Variant.JAVA && require) {
                throw new IllegalArgumentException("-D" + VARIANT_PROPERTY + "=" + name
                        + " chooses the Java engine, which -D" + REQUIRE_PROPERTY + "=true "
                        + "forbids: set one of them");
            }
            return new Settings(System.getProperty(LIBRARY_PROPERTY), variant, require);
        }
    }

    /**
     * The Java engine when named; else the build, loaded; else, when the build was chosen
     * automatically and the natives are not required, the Java engine with a warning. Otherwise
     * no engine (a null variant), with the reason in the text.
     */
    private static Loaded chooseEngine() {
        Settings settings;
        try {
            settings = Settings.read();
        } catch (IllegalArgumentException e) {
            settings = null; // the load fails on it too, and says so
        }
        if (settings != null && settings.variant == Variant.JAVA) {
            Loaded java = new Loaded(Variant.JAVA, header() + ": java engine, named by -D"
                    + VARIANT_PROPERTY);
            LOG.log(System.Logger.Level.DEBUG, java.info);
            return java;
        }
        Loaded l = BPNET.value();
        if (l != null) {
            return l;
        }
        String failure = BPNET.failure().getMessage();
        if (settings == null || settings.library != null || settings.variant != null
                || settings.requireNatives) {
            return new Loaded(null, header() + ": " + failure);
        }
        LOG.log(System.Logger.Level.WARNING, "bpnet runs on its Java engine, which gives the "
                + "outputs of the sse build at a higher cost per evaluation than a native build, "
                + "since no native build loads: " + failure + "\n(-D" + VARIANT_PROPERTY
                + "=java chooses the Java engine without this warning; -D" + REQUIRE_PROPERTY
                + "=true fails instead)");
        return new Loaded(Variant.JAVA, header() + ": java engine, since no native build loads: "
                + failure);
    }

    /** The properties set that concern this library, as a line of loadInfo(); "" for none. */
    static String propertiesInEffect() {
        List<String> known = List.of(LIBRARY_PROPERTY, VARIANT_PROPERTY, REQUIRE_PROPERTY,
                NativeLoader.TMPDIR_PROPERTY, NativeLoader.PREFER_LIBRARY_PATH_PROPERTY,
                NativeLoader.CPUPROBE_LIBRARY_PROPERTY);
        List<String> set = new ArrayList<>();
        List<String> unknown = new ArrayList<>();
        for (String name : new TreeSet<>(System.getProperties().stringPropertyNames())) {
            if (name.startsWith("zelk.bpnet.") || name.startsWith("zelk.cpuprobe.")) {
                (known.contains(name) ? set : unknown).add("-D" + name + "="
                        + System.getProperty(name));
            }
        }
        return (set.isEmpty() ? "" : "\n  properties: " + String.join(" ", set))
                + (unknown.isEmpty() ? "" : "\n  unknown properties, ignored: "
                        + String.join(" ", unknown));
    }

    private static String header() {
        String version = NativeLoader.version();
        return "bpnet " + (version != null ? version : "(version unknown)");
    }

    private static Loaded choose() {
        Attempts attempts = new Attempts("bpnet");
        Settings settings;
        try {
            settings = Settings.read();
        } catch (IllegalArgumentException e) {
            throw attempts.failure(e.getMessage(), e);
        }
        String file = settings.library;
        if (file == null && !NativeLoader.isBuiltFor()) {
            throw attempts.failure(NativeLoader.rootCause(Variant.SSE.libraryName())
                    + "; its builds run on x86-64 and AArch64 processors only", null);
        }
        Features f = Features.detect();
        attempts.note(f.probeProblem);
        Variant variant = settings.variant;
        List<String> names = file != null ? List.of() : candidates(f, variant).stream()
                .map(Variant::libraryName).collect(Collectors.toList());
        String why = file != null ? "the file named by -D" + LIBRARY_PROPERTY : variant != null
                ? "named by -D" + VARIANT_PROPERTY : "chosen automatically: " + f.summary();
        Loaded loaded = NativeLoader.load(attempts, LIBRARY_PROPERTY, file, names, "Put a bpnet "
                + "build for " + NativeLoader.platform() + " on java.library.path, or name its "
                + "file with -D" + LIBRARY_PROPERTY + "=<file>",
                c -> confirm(c, f, variant, why, attempts));
        LOG.log(System.Logger.Level.DEBUG,
                loaded.info.split("\n", 2)[0]);
        return loaded;
    }

    /** The build just loaded, asked through PlainBPNSSE: the one its file's name says. */
    private static Loaded confirm(Candidate c, Features f, Variant named, String why,
            Attempts attempts) {
        Variant actual = Variant.ofCode(NetworkNatives.variantCode());
        if (named != null && named.isNative() && actual != named) {
            throw new IllegalStateException("it is the " + actual + " build, while -D"
                    + VARIANT_PROPERTY + "=" + named + " names another: name one of them, or "
                    + "both alike");
        } else if (c.property == null && !c.name.equals(actual.libraryName())) {
            throw new IllegalStateException("it answers as the " + actual + " build, not "
                    + c.name.substring(c.name.indexOf('_') + 1) + ": a build under another's "
                    + "name, or a bpnet library loaded before by this class loader. A library "
                    + "cannot be unloaded, so no other file is tried");
        } else if (!f.runs(actual)) {
            throw new IllegalStateException("it is the " + actual + " build, " + f.refusal(actual));
        }
        String skipped = attempts.lines().stream().map(t -> "\n  skipped " + t)
                .collect(Collectors.joining());
        return new Loaded(actual, header() + ": " + actual + " build from " + c.where + ", " + why
                + skipped + (f.probeProblem != null ? "\n  " + f.probeProblem : ""));
    }

    /**
     * The builds to try, best first. A named variant is the only candidate, refused unless the
     * processor can run it. Otherwise every build the automatic choice may take, fastest first.
     */
    static List<Variant> candidates(Features f, Variant named) {
        if (named == null) {
            return ORDERS.stream().filter(o -> o.processor.test(f)).findFirst()
                    .map(o -> o.builds.stream().filter(f::runs).collect(Collectors.toList()))
                    .orElse(List.of());
        } else if (!named.isNative()) {
            throw new UnsatisfiedLinkError("no bpnet build is loaded: -D" + VARIANT_PROPERTY
                    + "=" + named + " chooses the Java engine; the natives load only from a file "
                    + "named by -D" + LIBRARY_PROPERTY);
        } else if (!f.runs(named)) {
            throw new UnsatisfiedLinkError("refusing to load bpnet " + named + ": "
                    + f.refusal(named) + "; " + f.baseline() + " runs everywhere");
        }
        return List.of(named);
    }

    /**
     * The processor, and on x86-64 what it offers, in two opinions: the cpuprobe library's (null
     * when it cannot be loaded) and the JVM's own flags UseAVX and UseFMA (null when not
     * readable). A feature is usable when every available opinion says so, and unusable when there
     * is none. AArch64 needs no opinion: every such processor has NEON and fused multiply-add.
     */
    static final class Features {
        /** The processor, as in the jar's folders: x86_64, aarch64 or another. */
        final String arch;
        final Boolean probeAVX;
        final Boolean probeFMA3;
        final Boolean probeAVX512;
        /** Why cpuprobe could not be loaded, a line and its indented attempts; null when it was. */
        final String probeProblem;
        final Integer jvmUseAVX;
        final Boolean jvmUseFMA;
        /** The processor as the operating system names it; null where it does not. */
        final Processor processor;

        Features(Boolean probeAVX, Boolean probeFMA3, String probeProblem, Integer jvmUseAVX,
                Boolean jvmUseFMA) {
            this(probeAVX, probeFMA3, probeProblem, jvmUseAVX, jvmUseFMA, null);
        }

        /** A probe that answers as it does for a processor without AVX-512F. */
        Features(Boolean probeAVX, Boolean probeFMA3, String probeProblem, Integer jvmUseAVX,
                Boolean jvmUseFMA, Processor processor) {
            this(probeAVX, probeFMA3, probeAVX == null ? null : false, probeProblem, jvmUseAVX,
                    jvmUseFMA, processor);
        }

        Features(Boolean probeAVX, Boolean probeFMA3, Boolean probeAVX512, String probeProblem,
                Integer jvmUseAVX, Boolean jvmUseFMA, Processor processor) {
            this("x86_64", probeAVX, probeFMA3, probeAVX512, probeProblem, jvmUseAVX, jvmUseFMA,
                    processor);
        }

        /** A processor other than x86-64, which is asked nothing. */
        Features(String arch) {
            this(arch, null, null, null, null, null, null, null);
        }

        private Features(String arch, Boolean probeAVX, Boolean probeFMA3, Boolean probeAVX512,
                String probeProblem, Integer jvmUseAVX, Boolean jvmUseFMA, Processor processor) {
            this.arch = arch;
            this.probeAVX = probeAVX;
            this.probeFMA3 = probeFMA3;
            this.probeAVX512 = probeAVX512;
            this.probeProblem = probeProblem;
            this.jvmUseAVX = jvmUseAVX;
            this.jvmUseFMA = jvmUseFMA;
            this.processor = processor;
        }

        static Features detect() {
            if (!NativeLoader.isX86_64()) {
                return new Features(NativeLoader.arch());
            }
            Boolean avx = null;
            Boolean fma = null;
            Boolean avx512 = null;
            String problem = null;
            try {
                avx = CPUInfo._hasAVX();
                fma = CPUInfo._hasFMA3();
                avx512 = CPUInfo._hasAVX512();
            } catch (LinkageError e) {
                Throwable cause = NativeLoader.CPUPROBE.failure();
                problem = "cpuprobe not loaded: " + String.valueOf((cause != null ? cause : e)
                        .getMessage()).replace("\n", "\n  ");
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
            return new Features(avx, fma, avx512, problem, useAVX, useFMA, Processor.detect());
        }

        /**
         * Whether a floating-point addition takes half the time of a fused multiply-add here, so
         * that a build with separate multiply and add evaluates single calls faster than the fused
         * build of as many lanes: AMD's family 26 (Zen 5), 2 cycles against 4, measured. Known
         * on Linux only, where the fused builds also fuse the output sums; the Windows builds add
         * them with separate multiply and add in every build.
         */
        boolean fastAddition() {
            return processor != null && processor.vendor.equals("AuthenticAMD")
                    && processor.family == 26;
        }

        boolean avx() {
            return (probeAVX != null || jvmUseAVX != null) && !Boolean.FALSE.equals(probeAVX)
                    && (jvmUseAVX == null || jvmUseAVX > 0);
        }

        /** AVX-512 Foundation, where the JVM uses it too (UseAVX=3). */
        boolean avx512() {
            return avx() && (probeAVX512 != null || jvmUseAVX != null)
                    && !Boolean.FALSE.equals(probeAVX512) && (jvmUseAVX == null || jvmUseAVX >= 3);
        }

        boolean fma3() {
            return avx() && (probeFMA3 != null || jvmUseFMA != null)
                    && !Boolean.FALSE.equals(probeFMA3) && !Boolean.FALSE.equals(jvmUseFMA);
        }

        /**
         * E.g. "AVX and FMA3 usable (cpuprobe AVX yes FMA3 yes, JVM UseAVX=2 UseFMA=true)", or on
         * AArch64 the rule.
         */
        String summary() {
            if (arch.equals("aarch64")) {
                return "AArch64, the separate multiply-add build, whose outputs are those of sse "
                        + "and of the Java engine (neonfma by name only)";
            }
            String verdict = (fma3() ? "AVX and FMA3 usable" : avx() ? "AVX usable, FMA3 not"
                    : "AVX not usable") + (avx512() ? ", AVX-512F usable" : "");
            String probe = probeAVX == null ? "cpuprobe not loaded" : "cpuprobe AVX "
                    + (probeAVX ? "yes" : "no") + " FMA3 " + (probeFMA3 ? "yes" : "no")
                    + " AVX-512F " + (Boolean.TRUE.equals(probeAVX512) ? "yes" : "no");
            String jvm = jvmUseAVX == null ? "JVM flags unknown"
                    : "JVM UseAVX=" + jvmUseAVX + " UseFMA=" + jvmUseFMA;
            String order = fastAddition() && fma3() ? "; separate multiply-add first: " + processor
                    + " adds in half the time of a fused multiply-add" : "";
            return verdict + " (" + probe + ", " + jvm + ")" + order;
        }

        boolean runs(Variant v) {
            return arch.equals(v.arch()) && (!v.needsAVX() || avx())
                    && (!v.needsFMA3() || fma3()) && (!v.needsAVX512() || avx512());
        }

        /** The build every processor of this kind runs. */
        Variant baseline() {
            return arch.equals("aarch64") ? Variant.NEON : Variant.SSE;
        }

        String refusal(Variant v) {
            if (!arch.equals(v.arch())) {
                return "it is built for " + v.arch() + " processors, and this JVM runs on "
                        + arch;
            }
            String needs = v.needsAVX512() ? "AVX-512F" : "AVX";
            return "it needs " + (v.needsFMA3() ? needs + " and FMA3" : needs) + ", which this "
                    + "processor or operating system does not offer (" + summary() + ")";
        }
    }

    /** A processor's vendor and family, as the operating system reports them. */
    static final class Processor {
        final String vendor;
        final int family;

        Processor(String vendor, int family) {
            this.vendor = vendor;
            this.family = family;
        }

        /** This machine's processor, from /proc/cpuinfo; null elsewhere than on Linux. */
        static Processor detect() {
            try {
                Path cpuinfo = Paths.get("/proc/cpuinfo");
                if (!NativeLoader.platform().startsWith("linux") || !Files.isReadable(cpuinfo)) {
                    return null;
                }
                try (BufferedReader r = Files.newBufferedReader(cpuinfo,
                        StandardCharsets.ISO_8859_1)) {
                    return fromCpuinfo(r);
                }
            } catch (IOException | RuntimeException e) {
                return null; // unknown: the general order
            }
        }

        /** From the first processor's "vendor_id" and "cpu family" lines; null without them. */
        static Processor fromCpuinfo(BufferedReader r) throws IOException {
            String vendor = null;
            Integer family = null;
            for (String line; (line = r.readLine()) != null && !line.isEmpty(); ) {
                int colon = line.indexOf(':');
                if (colon < 0) {
                    continue;
                }
                String key = line.substring(0, colon).trim();
                String value = line.substring(colon + 1).trim();
                if (key.equals("vendor_id")) {
                    vendor = value;
                } else if (key.equals("cpu family") && value.matches("[0-9]{1,4}")) {
                    family = Integer.valueOf(value);
                }
            }
            return vendor != null && family != null ? new Processor(vendor, family) : null;
        }

        /** For example "AuthenticAMD family 26". */
        @Override
        public String toString() {
            return vendor + " family " + family;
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
