package zelk.neuralnet;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;
import static zelk.test.ChildJvm.java;

import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.FileTime;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.jar.JarFile;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import zelk.neuralnet.NativeLibrary.Features;
import zelk.test.ChildJvm;

/**
 * The choice of build. Runs through bpnet-all.jar with no java.library.path, so the natives come
 * out of the jar; fresh JVMs (some under qemu, emulating older processors) check the properties
 * and the automatic choice, each with only the jar on its class path.
 */
@Tag("loader")
class NativeLibraryTest {
    static final String JAR = System.getProperty("zelk.test.jar");
    static final String LIBDIR = System.getProperty("zelk.test.libdir");
    static final String FAKE = System.getProperty("zelk.test.fakeLibrary");
    /** The classes without natives. */
    static final String CLASSES_ONLY = Paths.get(JAR).resolveSibling("bpnet.jar").toString();

    /** A folder of each test's own: the children's java.io.tmpdir and their files. */
    @TempDir
    Path tmp;

    /** The kernel's view of this processor: avx and fma appear only with the OS's support. */
    static Set<String> cpuFlags() throws IOException {
        for (String line : Files.readAllLines(Paths.get("/proc/cpuinfo"))) {
            if (line.startsWith("flags")) {
                return new HashSet<>(Arrays.asList(line.substring(line.indexOf(':') + 1).trim()
                        .split("\\s+")));
            }
        }
        throw new AssertionError("/proc/cpuinfo has no flags line");
    }

    /** The automatic choice for these flags on this machine's processor. */
    static Variant bestFor(Set<String> flags) throws IOException {
        return flags.contains("avx") && flags.contains("fma") && !zen5() ? Variant.AVXFMA
                : flags.contains("avx") ? Variant.AVX : Variant.SSE;
    }

    /** Whether /proc/cpuinfo names an AMD processor of family 26. */
    static boolean zen5() throws IOException {
        List<String> lines = Files.readAllLines(Paths.get("/proc/cpuinfo"));
        return lines.stream().anyMatch(l -> l.matches("vendor_id\\s*: AuthenticAMD"))
                && lines.stream().anyMatch(l -> l.matches("cpu family\\s*: 26"));
    }

    /** "bpnet 1.0.0", or "bpnet (version unknown)" when the jar's manifest has none. */
    static String header() throws IOException {
        try (JarFile jar = new JarFile(JAR)) {
            String v = jar.getManifest().getMainAttributes().getValue("Implementation-Version");
            return "bpnet " + (v != null ? v : "(version unknown)");
        }
    }

    static String fromJar(Variant v) {
        return v + " build from the jar (/zelk/natives/linux-x86_64/libbpnet_" + v + ".so)";
    }

    @Test
    void theFastestRunnableBuildComesFromTheJar() throws IOException {
        Variant expected = bestFor(cpuFlags());
        assertEquals(expected, Variant.loaded());
        assertEquals(expected.code(), PlainBPNSSE.getInfo());
        assertTrue(Variant.isAvailable());
        assertNull(Variant.unavailabilityCause());
        String info = Variant.loadInfo();
        assertTrue(info.startsWith(header() + ": " + fromJar(expected)
                + ", chosen automatically: AVX"), info);
        assertFalse(info.contains("\n"), "nothing skipped, cpuprobe loaded: " + info);
    }

    private static Boolean bool(String s) {
        return s.equals("-") ? null : Boolean.valueOf(s);
    }

    /** Synthetic answers of the probe and the JVM, and the builds tried, best first. */
    @ParameterizedTest(name = "probe AVX {0} FMA3 {1}, JVM UseAVX {2} UseFMA {3}: {4}")
    @CsvSource({
        // no AVX
        "false, false, 0, false, sse",
        // AVX without FMA3
        "true,  false, 1, false, avx sse",
        // both
        "true,  true,  2, true,  avxfma avx ssefma sse",
        // the JVM runs with AVX off (-XX:UseAVX=0): trust the more cautious opinion
        "true,  true,  0, false, sse",
        "true,  true,  2, false, avx sse",
        // the probe sees no OS support that the JVM claims
        "false, false, 2, true,  sse",
        // FMA3 without AVX counts for nothing
        "false, true,  -, -,     sse",
        // one opinion only
        "-,     -,     2, true,  avxfma avx ssefma sse",
        "true,  false, -, -,     avx sse",
        // none at all: the build that runs everywhere
        "-,     -,     -, -,     sse",
    })
    void automaticChoice(String probeAVX, String probeFMA3, String useAVX, String useFMA,
            String builds) {
        Features f = new Features(bool(probeAVX), bool(probeFMA3),
                probeAVX.equals("-") ? "not bundled" : null,
                useAVX.equals("-") ? null : Integer.valueOf(useAVX), bool(useFMA));
        assertEquals(builds, NativeLibrary.candidates(f, null).stream().map(Variant::id)
                .collect(Collectors.joining(" ")));
    }

    /**
     * Where an addition takes half the time of a fused multiply-add (AMD family 26), a build with
     * separate multiply and add comes before the fused build of as many lanes; the processor is
     * read as Linux reports it, and anything else leaves the general order.
     */
    @Test
    void separateMultiplyAddFirstWhereAdditionsAreFast() throws IOException {
        String zen5 = "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 26\nmodel\t\t: 2\n"
                + "\nprocessor\t: 1\nvendor_id\t: GenuineIntel\ncpu family\t: 6\n";
        NativeLibrary.Processor linux = NativeLibrary.Processor.fromCpuinfo(
                new java.io.BufferedReader(new java.io.StringReader(zen5)));
        assertEquals("AuthenticAMD family 26", String.valueOf(linux));
        assertNull(NativeLibrary.Processor.fromCpuinfo(new java.io.BufferedReader(
                new java.io.StringReader("vendor_id\t: AuthenticAMD\ncpu family\t: x\n"))));
        Object[][] cases = {
            {linux, "avx avxfma sse ssefma"},
            {new NativeLibrary.Processor("AuthenticAMD", 25), "avxfma avx ssefma sse"},
            {new NativeLibrary.Processor("GenuineIntel", 6), "avxfma avx ssefma sse"},
            {null, "avxfma avx ssefma sse"},
        };
        for (Object[] c : cases) {
            Features f = new Features(true, true, null, 2, true, (NativeLibrary.Processor) c[0]);
            assertEquals(c[1], NativeLibrary.candidates(f, null).stream().map(Variant::id)
                    .collect(Collectors.joining(" ")), String.valueOf(c[0]));
        }
        Features zen5Avx = new Features(true, false, null, 1, false, linux);
        assertEquals(List.of(Variant.AVX, Variant.SSE), NativeLibrary.candidates(zen5Avx, null));
        assertTrue(new Features(true, true, null, 2, true, linux).summary().endsWith(
                "; separate multiply-add first: AuthenticAMD family 26 adds in half the time of "
                + "a fused multiply-add"));
        assertEquals(List.of(Variant.AVXFMA), NativeLibrary.candidates(
                new Features(true, true, null, 2, true, linux), Variant.AVXFMA));
    }

    /**
     * The 16-lane builds run where the probe finds AVX-512F usable and the JVM's UseAVX is 3 (the
     * JVM's own AVX-512 switch); by name only: the automatic choice never takes them.
     */
    @ParameterizedTest(name = "probe AVX-512F {0}, JVM UseAVX {1}: avx512 {2}, avx512fma {3}")
    @CsvSource({
        "true,  3, true,  true",
        // the JVM keeps to 256-bit vectors (-XX:UseAVX=2), or to none
        "true,  2, false, false",
        "true,  0, false, false",
        // the probe sees no AVX-512F, or no OS support for its state
        "false, 3, false, false",
        // one opinion only
        "-,     3, true,  true",
        "true,  -, true,  true",
        "-,     -, false, false",
    })
    void sixteenLaneBuildsByNameOnly(String probe, String useAVX, boolean avx512,
            boolean avx512fma) {
        Integer flag = useAVX.equals("-") ? null : Integer.valueOf(useAVX);
        Features f = new Features(probe.equals("-") ? null : true, probe.equals("-") ? null : true,
                bool(probe), probe.equals("-") ? "not bundled" : null, flag,
                flag == null ? null : flag > 0, new NativeLibrary.Processor("AuthenticAMD", 26));
        assertAll(
                () -> assertEquals(avx512, f.runs(Variant.AVX512), "avx512 runs"),
                () -> assertEquals(avx512fma, f.runs(Variant.AVX512FMA), "avx512fma runs"),
                () -> assertTrue(NativeLibrary.candidates(f, null).stream()
                        .noneMatch(Variant::needsAVX512), "automatic choice"));
        if (avx512) {
            assertEquals(List.of(Variant.AVX512), NativeLibrary.candidates(f, Variant.AVX512));
        } else {
            String refusal = assertThrows(UnsatisfiedLinkError.class,
                    () -> NativeLibrary.candidates(f, Variant.AVX512FMA)).getMessage();
            assertTrue(refusal.startsWith("refusing to load bpnet avx512fma: it needs AVX-512F "
                    + "and FMA3, which this processor or operating system does not offer"), refusal);
        }
    }

    @Test
    void namedVariantIsTheOnlyCandidateAndRefusedUnlessRunnable() {
        Features none = new Features(false, false, null, 0, false);
        Features avxOnly = new Features(true, false, null, 1, false);
        Features all = new Features(true, true, null, 2, true);
        assertAll(
                () -> assertEquals(List.of(Variant.AVXFMA), NativeLibrary.candidates(all, Variant.AVXFMA)),
                () -> assertEquals(List.of(Variant.SSE), NativeLibrary.candidates(all, Variant.SSE)),
                () -> assertEquals(List.of(Variant.SSE), NativeLibrary.candidates(none, Variant.SSE)),
                () -> assertEquals(List.of(Variant.AVX), NativeLibrary.candidates(avxOnly, Variant.AVX)));
        String avx = assertThrows(UnsatisfiedLinkError.class,
                () -> NativeLibrary.candidates(none, Variant.AVX)).getMessage();
        assertTrue(avx.startsWith("refusing to load bpnet avx: it needs AVX,")
                && avx.contains("cpuprobe AVX no FMA3 no AVX-512F no, JVM UseAVX=0"), avx);
        String fma = assertThrows(UnsatisfiedLinkError.class,
                () -> NativeLibrary.candidates(avxOnly, Variant.SSEFMA)).getMessage();
        assertTrue(fma.startsWith("refusing to load bpnet ssefma: it needs AVX and FMA3"), fma);
        String java = assertThrows(UnsatisfiedLinkError.class,
                () -> NativeLibrary.candidates(all, Variant.JAVA)).getMessage();
        assertTrue(java.startsWith("no bpnet build is loaded: -Dzelk.bpnet.variant=java chooses "
                + "the Java engine; the natives load only from a file named by "
                + "-Dzelk.bpnet.library"), java);
    }

    /**
     * On AArch64 the automatic choice is neon alone (the bits of sse and the Java engine), the
     * fused build only by name; a build of the other processor is refused by name on both.
     */
    @Test
    void aBuildRunsOnItsOwnProcessorOnly() {
        Features arm = new Features("aarch64");
        Features x86 = new Features(true, true, null, 2, true);
        assertAll(
                () -> assertEquals(List.of(Variant.NEON), NativeLibrary.candidates(arm, null)),
                () -> assertEquals(List.of(Variant.NEON), NativeLibrary.candidates(arm, Variant.NEON)),
                () -> assertEquals(List.of(Variant.NEONFMA),
                        NativeLibrary.candidates(arm, Variant.NEONFMA)));
        assertTrue(arm.summary().startsWith("AArch64, the separate multiply-add build"),
                arm.summary());
        String onArm = "it is built for x86_64 processors, and this JVM runs on aarch64; neon";
        String onX86 = "it is built for aarch64 processors, and this JVM runs on x86_64; sse";
        Object[][] refused = {
            {arm, Variant.SSE, onArm}, {arm, Variant.AVXFMA, onArm},
            {x86, Variant.NEON, onX86}, {x86, Variant.NEONFMA, onX86},
        };
        for (Object[] c : refused) {
            String m = assertThrows(UnsatisfiedLinkError.class,
                    () -> NativeLibrary.candidates((Features) c[0], (Variant) c[1])).getMessage();
            assertEquals("refusing to load bpnet " + c[1] + ": " + c[2] + " runs everywhere", m);
        }
    }

    // ---- fresh JVMs ------------------------------------------------------------------------

    /**
     * Keeps a child JVM from running the Java engine where no build loads, so that it fails
     * with the reason.
     */
    static final String REQUIRE_NATIVES = "-Dzelk.bpnet.requireNatives=true";

    /** java -Djava.io.tmpdir=tmp -Dzelk.bpnet.requireNatives=true [options] -jar bpnet-all.jar */
    static List<String> command(Path tmp, String... options) {
        List<String> command = new ArrayList<>(List.of(java(), "-Djava.io.tmpdir=" + tmp,
                REQUIRE_NATIVES));
        command.addAll(Arrays.asList(options));
        command.addAll(List.of("-jar", JAR, "--info"));
        return command;
    }

    static ChildJvm start(Path tmp, String... options) throws IOException {
        return ChildJvm.start(command(tmp, options));
    }

    static String buildLine(Variant v) {
        return "bpnet build: " + v + " (variant code " + v.code() + ",";
    }

    /** Leftovers of the extraction in a folder. */
    static List<String> extracted(Path tmp) throws IOException {
        try (Stream<Path> s = Files.list(tmp)) {
            return s.map(p -> p.getFileName().toString())
                    .filter(n -> n.startsWith("zelk-natives-")).collect(Collectors.toList());
        }
    }

    static void assertLoaded(Variant v, String where, String result) {
        assertTrue(result.startsWith("exit 0\n") && result.contains(buildLine(v))
                && result.contains(": " + v + " build from " + where), result);
    }

    /**
     * Every build this processor runs, named by property; a library file named by path; the
     * jar's copies before java.library.path unless a property says otherwise; and an extraction
     * folder of its own.
     */
    @Test
    void propertiesOverrideTheChoice() throws Exception {
        Set<String> flags = cpuFlags();
        List<Variant> runnable = new ArrayList<>(List.of(Variant.SSE));
        if (flags.contains("avx")) {
            runnable.add(Variant.AVX);
            if (flags.contains("fma")) {
                runnable.add(Variant.SSEFMA);
                runnable.add(Variant.AVXFMA);
            }
        }
        List<ChildJvm> children = new ArrayList<>();
        for (Variant v : runnable) {
            children.add(start(tmp, "-Dzelk.bpnet.variant=" + v));
        }
        String file = LIBDIR + File.separator + "libbpnet_" + Variant.SSE + ".so";
        ChildJvm byFile = start(tmp, "-Dzelk.bpnet.library=" + file, "-Dzelk.bpnet.varient=avx");
        ChildJvm pathOnly = start(tmp, "-Djava.library.path=" + LIBDIR);
        ChildJvm pathFirst = start(tmp, "-Djava.library.path=" + LIBDIR,
                "-Dzelk.bpnet.preferLibraryPath=true");
        Path own = tmp.resolve("own").resolve("folder");
        ChildJvm ownTmp = start(tmp, "-Djava.io.tmpdir=/nonexistent",
                "-Dzelk.bpnet.tmpdir=" + own);
        for (int k = 0; k < runnable.size(); k++) {
            Variant v = runnable.get(k);
            String result = children.get(k).finish();
            assertLoaded(v, "the jar", result);
            assertTrue(result.contains(", named by -Dzelk.bpnet.variant"), result);
            assertTrue(result.contains("\n  properties: -Dzelk.bpnet.requireNatives=true "
                    + "-Dzelk.bpnet.variant=" + v + "\n"), result);
        }
        String named = byFile.finish();
        assertLoaded(Variant.SSE, file + " (named by -Dzelk.bpnet.library), the file named",
                named);
        assertTrue(named.contains("\n  unknown properties, ignored: -Dzelk.bpnet.varient=avx"),
                named);
        Variant best = bestFor(flags);
        assertLoaded(best, "the jar", pathOnly.finish());
        assertLoaded(best, "java.library.path (" + LIBDIR + File.separator + "libbpnet_"
                + best + ".so)", pathFirst.finish());
        assertLoaded(best, "the jar", ownTmp.finish());
        assertEquals(List.of(), extracted(own));
        assertTrue(Files.isDirectory(own));
    }

    /**
     * The fake library, planted as every library the loader looks for in the working directory,
     * which java.library.path names through an empty entry (LD_LIBRARY_PATH ending in ':') or a
     * relative one: it is never loaded, not even when java.library.path is searched first.
     */
    @ParameterizedTest(name = "LD_LIBRARY_PATH={0} {1}")
    @CsvSource({
        "/nonexistent:, -Dzelk.bpnet.preferLibraryPath=false",
        "/nonexistent:, -Dzelk.bpnet.preferLibraryPath=true",
        ".,             -Dzelk.bpnet.preferLibraryPath=true",
        "/nonexistent,  -Djava.library.path=./",
        "/nonexistent,  -Djava.library.path=.:lib",
    })
    void librariesPlantedInTheWorkingDirectoryAreNeverLoaded(String ldLibraryPath, String option)
            throws Exception {
        Variant best = bestFor(cpuFlags());
        Path cwd = Files.createDirectory(tmp.resolve("cwd"));
        Files.createDirectory(cwd.resolve("lib"));
        for (Path dir : List.of(cwd, cwd.resolve("lib"))) {
            for (Variant v : NativeLibrary.candidates(new Features(true, true, null, 2, true),
                    null)) {
                Files.copy(Paths.get(FAKE), dir.resolve("lib" + v.libraryName() + ".so"));
            }
            Files.copy(Paths.get(FAKE), dir.resolve("libcpuprobe.so"));
        }
        ProcessBuilder pb = new ProcessBuilder(command(tmp, option,
                "-Dzelk.bpnet.preferLibraryPath=true")).directory(cwd.toFile());
        pb.environment().put("LD_LIBRARY_PATH", ldLibraryPath);
        String result = ChildJvm.start(pb).finish();
        assertLoaded(best, "the jar", result);
        assertFalse(result.contains("zelk test library loaded"), result);
    }

    /**
     * Files on java.library.path, searched first, named as the best build. One that is no
     * library is skipped before it is loaded, loadInfo says so, and the jar's copy runs a
     * thousand checked evaluations. The fake library answers as another build once loaded: its
     * code has run (as loading any file does), and the load fails saying so, since a library
     * cannot be unloaded and the JVM could bind natives to it (its eval would end the JVM with
     * status 77). Named by property, it answers with a code no build has, and the load fails
     * saying that.
     */
    @Test
    void aFileThatIsNoLibraryIsSkippedAndOneThatAnswersWrongFailsTheLoad() throws Exception {
        Variant best = bestFor(cpuFlags());
        Variant other = best == Variant.SSE ? Variant.AVX : Variant.SSE;
        Path text = Files.createDirectory(tmp.resolve("text"));
        Path fake = Files.createDirectory(tmp.resolve("fake"));
        String name = "lib" + best.libraryName() + ".so";
        Files.write(text.resolve(name), List.of("not a library"));
        Files.copy(Paths.get(FAKE), fake.resolve(name));
        List<ChildJvm> children = new ArrayList<>();
        for (Path dir : List.of(text, fake)) {
            ProcessBuilder pb = new ProcessBuilder(java(), "-Djava.io.tmpdir=" + tmp,
                    REQUIRE_NATIVES, "-Djava.library.path=" + dir,
                    "-Dzelk.bpnet.preferLibraryPath=true",
                    "-jar", JAR, "--seconds", "0", "--checked", "1000");
            pb.environment().put("ZELK_TEST_FAKE_CODE", Integer.toString(other.code()));
            children.add(ChildJvm.start(pb));
        }
        ProcessBuilder named = new ProcessBuilder(command(tmp, "-Dzelk.bpnet.library=" + FAKE));
        named.environment().put("ZELK_TEST_FAKE_CODE", "7");
        children.add(ChildJvm.start(named));
        String skipped = children.get(0).finish();
        assertLoaded(best, "the jar", skipped);
        assertTrue(skipped.contains("\n  skipped java.library.path (" + text.resolve(name)
                + "): not a shared library for linux-x86_64 (no ELF header of an x86-64 "
                + "shared object)\n") && skipped.contains(": OK"), skipped);
        String failed = children.get(1).finish();
        assertTrue(failed.startsWith("exit 2\n") && failed.contains("zelk test library loaded")
                && failed.contains("\njava.lang.UnsatisfiedLinkError: cannot load bpnet: "
                + "java.library.path (" + fake.resolve(name) + "): it answers as the " + other
                + " build, not " + best + ": "), failed);
        String unknown = children.get(2).finish();
        assertTrue(unknown.startsWith("exit 2\n") && unknown.contains("\njava.lang."
                + "UnsatisfiedLinkError: cannot load bpnet: -Dzelk.bpnet.library=" + FAKE
                + ": no bpnet build has variant code 7 (expected 25, 26, 29, 30, 27, 31, 57, 61)\n"),
                unknown);
    }

    /**
     * A bad value of a property fails at once, named as such: the first line of the error says
     * what is wrong with it. The copy of a device or FIFO never starts (the child runs under
     * {@code ulimit -f}, so that a copy without end cannot fill the disk). A bad cpuprobe file
     * leaves bpnet to the JVM's flags; loadInfo carries its error.
     */
    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        "-Dzelk.bpnet.library=       | -Dzelk.bpnet.library=: empty, where the path of a library "
            + "file is expected",
        "-Dzelk.bpnet.library=/      | -Dzelk.bpnet.library=/: a folder, where a library file is "
            + "expected",
        "-Dzelk.bpnet.library=<tmp>    | -Dzelk.bpnet.library=<tmp>: a folder,",
        "-Dzelk.bpnet.library=<text>   | -Dzelk.bpnet.library=<text>: not a shared library for "
            + "linux-x86_64 (no ELF header of an x86-64 shared object)",
        "-Dzelk.bpnet.library=<tmp>/x  | -Dzelk.bpnet.library=<tmp>/x: no such file",
        "-Dzelk.bpnet.library=/dev/zero | -Dzelk.bpnet.library=/dev/zero: not a regular file (a "
            + "device, a FIFO or a socket), where a library file is expected",
        "-Dzelk.bpnet.library=<fifo>   | -Dzelk.bpnet.library=<fifo>: not a regular file",
        "-Dzelk.bpnet.library=<libdir>/libcpuprobe.so | -Dzelk.bpnet.library=<libdir>/"
            + "libcpuprobe.so: "
            + "it is not a bpnet library (it lacks 'int zelk.neuralnet.NetworkNatives.variantCode()')",
        "-XX:UseAVX=0 -Dzelk.bpnet.library=<libdir>/libbpnet_avxfma.so | -Dzelk.bpnet.library="
            + "<libdir>/libbpnet_avxfma.so: it is the avxfma build, it needs AVX and FMA3, which "
            + "this processor or operating system does not offer (AVX not usable (",
        "-Dzelk.bpnet.tmpdir=<text>/x  | the extraction folder cannot be made in <text>/x "
            + "(-Dzelk.bpnet.tmpdir): java.nio.file.FileSystemException: <text>/x: Not a "
            + "directory; name a folder this user may write with -Dzelk.bpnet.tmpdir=<folder>",
        "-Djava.io.tmpdir=<text>       | the extraction folder cannot be made in <text> "
            + "(java.io.tmpdir): java.nio.file.FileSystemException: <text>/zelk-natives-",
        "-Dzelk.cpuprobe.library=/dev/zero | -Dzelk.cpuprobe.library=/dev/zero: not a regular file",
        "-Dzelk.cpuprobe.library=<fifo> | -Dzelk.cpuprobe.library=<fifo>: not a regular file",
        "-Dzelk.cpuprobe.library=    | -Dzelk.cpuprobe.library=: empty, where the path",
        "-Dzelk.bpnet.requireNatives=yes | -Dzelk.bpnet.requireNatives=yes: expected true or false",
        "-Dzelk.bpnet.preferLibraryPath=1 | -Dzelk.bpnet.preferLibraryPath=1: expected true or "
            + "false",
        "-Dzelk.bpnet.variant=java     | -Dzelk.bpnet.variant=java chooses the Java engine, which "
            + "-Dzelk.bpnet.requireNatives=true forbids: set one of them",
        "-Dzelk.bpnet.variant=avx -Dzelk.bpnet.library=<libdir>/libbpnet_sse.so | "
            + "-Dzelk.bpnet.library=<libdir>/libbpnet_sse.so: it is the sse build, while "
            + "-Dzelk.bpnet.variant=avx names another: name one of them, or both alike",
        "-Dzelk.bpnet.variant=bogus -Dzelk.bpnet.library=<libdir>/libbpnet_sse.so | "
            + "-Dzelk.bpnet.variant: unknown bpnet variant \"bogus\" (expected sse,",
    })
    void badPropertyValuesFailAtOnceNamedAsSuch(String options, String rootCause)
            throws Exception {
        Path text = tmp.resolve("text");
        Files.write(text, List.of("not a library"));
        Path fifo = tmp.resolve("fifo");
        assertEquals(0, new ProcessBuilder("mkfifo", fifo.toString()).start().waitFor());
        List<String> command = new ArrayList<>(List.of("sh", "-c",
                "ulimit -f 20000 && exec \"$@\"", "sh"));
        command.addAll(command(tmp, Arrays.stream(options.split(" "))
                .map(o -> fill(o, tmp)).toArray(String[]::new)));
        String r = ChildJvm.start(command).finish();
        boolean probe = options.startsWith("-Dzelk.cpuprobe.library");
        String library = probe ? "cpuprobe" : "bpnet";
        assertTrue(r.startsWith(probe ? "exit 0\n" : "exit 2\n") && r.contains((probe
                ? "\n  cpuprobe not loaded: " : "\njava.lang.UnsatisfiedLinkError: ")
                + "cannot load " + library + ": " + fill(rootCause, tmp)), r);
    }

    private static String fill(String s, Path tmp) {
        return s.replace("<libdir>", LIBDIR).replace("<tmp>", tmp.toString())
                .replace("<text>", tmp.resolve("text").toString())
                .replace("<fifo>", tmp.resolve("fifo").toString());
    }

    /** Child JVM: loads bpnet, then prints the files of bpnet and cpuprobe it has mapped. */
    public static final class MappedLibraries {
        public static void main(String[] args) throws IOException {
            System.out.println("loaded " + Variant.loaded());
            for (String line : Files.readAllLines(Paths.get("/proc/self/maps"))) {
                if (line.contains("bpnet") || line.contains("cpuprobe")) {
                    System.out.println("mapped " + line.substring(line.indexOf('/')));
                }
            }
        }
    }

    /**
     * A named file is copied into a private extraction folder and the copy is what gets loaded:
     * nothing can swap the file between the check and the load. The copies are gone once
     * loaded.
     */
    @Test
    void namedFilesAreLoadedFromAPrivateCopy() throws Exception {
        String tests = Paths.get(MappedLibraries.class.getProtectionDomain().getCodeSource()
                .getLocation().toURI()).toString();
        String r = ChildJvm.start(List.of(java(), "-Djava.io.tmpdir=" + tmp,
                "-Dzelk.bpnet.library=" + LIBDIR + "/libbpnet_sse.so",
                "-Dzelk.cpuprobe.library=" + LIBDIR + "/libcpuprobe.so",
                "-cp", JAR + File.pathSeparator + tests, MappedLibraries.class.getName()))
                .finish();
        List<String> mapped = r.lines().filter(l -> l.startsWith("mapped "))
                .map(l -> l.substring(7)).distinct().collect(Collectors.toList());
        assertEquals(2, mapped.size(), r);
        for (String file : mapped) {
            assertTrue(file.matches(Pattern.quote(tmp.toString())
                    + "/zelk-natives-[^/]+/lib(bpnet|cpuprobe)\\.so \\(deleted\\)"), r);
        }
        assertTrue(r.startsWith("exit 0\nloaded sse\n"), r);
        assertEquals(List.of(), extracted(tmp));
    }

    /** An extraction folder a JVM left behind when it died is removed by the next JVM. */
    @Test
    void foldersOfDeadJvmsAreSwept() throws Exception {
        Path left = Files.createDirectory(tmp.resolve("zelk-natives-123"));
        Files.write(left.resolve("libbpnet_avx.so"), new byte[1000]);
        Path lock = Files.createFile(left.resolve(".lock"));
        Files.setLastModifiedTime(lock, FileTime.fromMillis(System.currentTimeMillis()
                - 3_600_000));
        assertLoaded(bestFor(cpuFlags()), "the jar", start(tmp).finish());
        assertEquals(List.of(), extracted(tmp));
    }

    /**
     * With AVX switched off in the JVM, avx is refused before it is loaded and the automatic
     * choice falls to sse. Without natives for the platform, the error starts with the platform
     * and what the jar carries, and suggests nothing that cannot help.
     */
    @Test
    void refusalsAndFailuresAreExplained() throws Exception {
        ChildJvm refused = start(tmp, "-XX:UseAVX=0", "-Dzelk.bpnet.variant=avx");
        ChildJvm automatic = start(tmp, "-XX:UseAVX=0");
        ChildJvm riscv = start(tmp, "-Dos.arch=riscv64");
        ChildJvm bare = ChildJvm.start(List.of(java(), "-Djava.io.tmpdir=" + tmp, REQUIRE_NATIVES,
                "-cp", CLASSES_ONLY, Demo.class.getName(), "--info"));

        String r = refused.finish();
        assertTrue(r.startsWith("exit 2\n") && r.contains("java.lang.UnsatisfiedLinkError: "
                + "refusing to load bpnet avx: it needs AVX") && r.contains("UseAVX=0")
                && !r.contains("bpnet build:"), r);
        assertLoaded(Variant.SSE, "the jar", automatic.finish());

        String a = riscv.finish();
        assertTrue(a.startsWith("exit 2\n") && a.contains("java.lang.UnsatisfiedLinkError: "
                + "cannot load bpnet: this JVM runs on linux-riscv64, and the jar carries "
                + "natives for linux-x86_64") && a.contains(" only; its builds run on x86-64 "
                + "and AArch64 processors only\n") && !a.contains("tried")
                && !a.contains("-Dzelk"), a);

        String b = bare.finish();
        assertTrue(b.startsWith("exit 2\n") && b.contains("java.lang.UnsatisfiedLinkError: "
                + "cannot load bpnet: this JVM runs on linux-x86_64, and the jar carries no "
                + "natives\n  tried:\n") && b.contains("name its file with "
                + "-Dzelk.bpnet.library=<file>") && !b.contains("zelk.bpnet.variant"), b);
        for (Variant v : candidatesHere()) {
            assertTrue(b.contains("\n    libbpnet_" + v + ".so: not in the jar for "
                    + "linux-x86_64, nor on java.library.path\n"), v + ":\n" + b);
        }
    }

    private static List<Variant> candidatesHere() {
        return NativeLibrary.candidates(Features.detect(), null);
    }

    /** Child JVM without natives: asks twice, as a program with a fallback of its own would. */
    public static final class Unavailable {
        public static void main(String[] args) {
            for (int k = 0; k < 2; k++) {
                System.out.println("available: " + Variant.isAvailable() + ", cause: "
                        + Variant.unavailabilityCause().getClass().getName());
                try {
                    System.out.println("loaded " + Variant.loaded());
                } catch (LinkageError e) {
                    System.out.println("loaded() threw " + e.getClass().getName());
                }
                try (Network net = new Network(2, 2, 1)) {
                    System.out.println("constructed " + net);
                } catch (LinkageError e) {
                    System.out.println("new Network threw " + e.getClass().getName());
                }
            }
            System.out.println("loadInfo: " + Variant.loadInfo());
        }
    }

    /**
     * Without natives, every question is answered twice alike: with the natives required, the
     * engine and the networks fail with the reason; else the networks run on the Java engine,
     * after one warning.
     */
    @Test
    void withoutNativesEveryQuestionIsAnswered() throws Exception {
        String tests = Paths.get(Unavailable.class.getProtectionDomain().getCodeSource()
                .getLocation().toURI()).toString();
        List<String> fallback = List.of(java(), "-Djava.io.tmpdir=" + tmp, "-cp",
                CLASSES_ONLY + File.pathSeparator + tests, Unavailable.class.getName());
        List<String> required = new ArrayList<>(fallback);
        required.add(1, REQUIRE_NATIVES);
        String reason = "cannot load bpnet: this JVM runs on linux-x86_64";
        String r = ChildJvm.start(required).finish();
        String round = "available: false, cause: java.lang.UnsatisfiedLinkError\n"
                + "loaded() threw java.lang.UnsatisfiedLinkError\n"
                + "new Network threw java.lang.UnsatisfiedLinkError\n";
        assertTrue(r.startsWith("exit 0\n" + round + round + "loadInfo: bpnet "
                + "(version unknown): " + reason), r);
        assertFalse(r.contains("WARNING"), r);

        String j = ChildJvm.start(fallback).finish();
        round = "available: false, cause: java.lang.UnsatisfiedLinkError\nloaded java\n"
                + "constructed Network[2-2-1, java, open, own weights]\n";
        assertTrue(j.startsWith("exit 0\n" + round + round + "loadInfo: bpnet "
                + "(version unknown): java engine, since no native build loads: " + reason),
                j);
        String warning = "WARNING: bpnet runs on its Java engine, which gives the outputs of "
                + "the sse build at a higher cost per evaluation than a native build, since "
                + "no native build loads: " + reason;
        assertEquals(1, j.split(warning, -1).length - 1, j);
    }

    /**
     * On a platform the jar carries no natives for, the demo runs on the Java engine and its
     * check against a dense evaluation passes, after one warning that names the platform; named
     * by property, the Java engine runs without a warning and no build is loaded.
     */
    @Test
    void elsewhereTheJavaEngineRuns() throws Exception {
        ChildJvm riscv = ChildJvm.start(List.of(java(), "-Djava.io.tmpdir=" + tmp,
                "-Dos.arch=riscv64", "-jar", JAR, "--seconds", "0.3", "--checked", "600"));
        ChildJvm named = ChildJvm.start(List.of(java(), "-Djava.io.tmpdir=" + tmp,
                "-Dzelk.bpnet.variant=java", "-jar", JAR, "--info"));
        String a = riscv.finish();
        String javaBuild = "bpnet build: java (plain Java, no natives: the outputs of the sse "
                + "build)";
        assertTrue(a.startsWith("exit 0\n") && a.contains(javaBuild)
                && a.contains(": java engine, since no native build loads: cannot load bpnet: "
                + "this JVM runs on linux-riscv64") && a.contains(": OK\n"), a);
        assertEquals(1, a.split("WARNING: bpnet runs on its Java engine", -1).length - 1, a);
        String n = named.finish();
        assertTrue(n.startsWith("exit 0\n") && n.contains(javaBuild)
                && n.contains(": java engine, named by -Dzelk.bpnet.variant")
                && !n.contains("WARNING"), n);
        assertEquals(List.of(), extracted(tmp));
    }

    /**
     * A cpuprobe that fails is reported whole in loadInfo, attempts included, and a library
     * named as cpuprobe that is not one is blamed by its own name; bpnet still loads, chosen by
     * the JVM's flags alone.
     */
    @Test
    void cpuprobeFailuresAreReportedWholeAndBlameTheRightFile() throws Exception {
        Variant best = bestFor(cpuFlags());
        Path wrong = Paths.get("/lib/x86_64-linux-gnu/libm.so.6");
        assumeTrue(Files.isRegularFile(wrong), wrong + " is missing");
        ChildJvm misnamed = start(tmp, "-Dzelk.cpuprobe.library=" + wrong);
        String sse = LIBDIR + File.separator + "libbpnet_sse.so";
        ChildJvm bare = ChildJvm.start(List.of(java(), "-Djava.io.tmpdir=" + tmp,
                "-Dzelk.bpnet.library=" + sse, "-cp", CLASSES_ONLY, Demo.class.getName(),
                "--info"));

        String m = misnamed.finish();
        assertLoaded(best, "the jar", m);
        assertTrue(m.contains("(cpuprobe not loaded, JVM UseAVX=")
                && m.contains("\n  cpuprobe not loaded: cannot load cpuprobe: "
                        + "-Dzelk.cpuprobe.library=" + wrong + ": it is not a cpuprobe library "
                        + "(it lacks 'boolean zelk.util.CPUInfo._hasSSE2()')"), m);
        String b = bare.finish();
        assertLoaded(Variant.SSE, sse, b);
        assertTrue(b.contains("\n  cpuprobe not loaded: cannot load cpuprobe: this JVM runs "
                + "on linux-x86_64, and the jar carries no natives\n    tried:\n      "
                + "libcpuprobe.so: not in the jar for linux-x86_64, nor on java.library.path"
                + "\n    To name the file, set -Dzelk.cpuprobe.library=<file>\n"), b);
    }

    /** With java.util.logging at FINE for zelk.bpnet, loading logs one line. */
    @Test
    void loadingLogsOneDebugLine() throws Exception {
        Variant best = bestFor(cpuFlags());
        Path config = tmp.resolve("logging.properties");
        Files.write(config, List.of("handlers=java.util.logging.ConsoleHandler",
                "java.util.logging.ConsoleHandler.level=ALL", "zelk.bpnet.level=FINE"));
        String r = start(tmp, "-Djava.util.logging.config.file=" + config).finish();
        List<String> lines = r.lines().filter(l -> l.startsWith("FINE: "))
                .collect(Collectors.toList());
        assertEquals(List.of("FINE: " + header() + ": " + fromJar(best)
                + ", chosen automatically: " + lines.get(0).split(", chosen automatically: ",
                2)[1]), lines, r);
        assertTrue(lines.get(0).contains("usable (cpuprobe AVX "), r);
    }

    /**
     * An extraction folder that cannot serve (a file system of the child's own mount namespace,
     * noexec, full or read-only): the first line of the error names the folder and the system's
     * reason, and the property that helps.
     */
    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        "noexec,size=16m | <mount> may be on a file system mounted noexec; name one that allows "
            + "running programs with -Dzelk.bpnet.tmpdir=<folder>",
        "size=48k | <mount> (-Dzelk.bpnet.tmpdir) cannot hold a copy of the library: No space "
            + "left on device; name a folder with room with -Dzelk.bpnet.tmpdir=<folder>",
        "ro,size=16m | cannot be made in <mount> (-Dzelk.bpnet.tmpdir): java.nio.file."
            + "FileSystemException: <mount>/zelk-natives-",
    })
    void unusableExtractionFolderIsExplained(String options, String rootCause) throws Exception {
        Path mount = Files.createDirectory(tmp.resolve("mounted"));
        List<String> inner = command(tmp, "-Dzelk.bpnet.tmpdir=" + mount);
        String script = "mount -t tmpfs -o \"$1\" tmpfs \"$2\" || exit 99; shift 2; "
                + "exec \"$@\"";
        List<String> cmd = new ArrayList<>(List.of("unshare", "-m", "sh", "-c", script, "sh",
                options, mount.toString()));
        cmd.addAll(inner);
        String r;
        try {
            r = ChildJvm.start(cmd).finish();
        } catch (IOException e) {
            r = "exit 99\n" + e;
        }
        assumeTrue(!r.startsWith("exit 99\n"), "cannot mount a file system here: " + r);
        assertTrue(r.startsWith("exit 2\n") && r.contains("\njava.lang.UnsatisfiedLinkError: "
                + "cannot load bpnet: the extraction folder " + rootCause.replace("<mount>",
                        mount.toString())), r);
    }

    /** JVMs started together each extract into folders of their own, and delete them. */
    @Test
    void concurrentJvmsExtractSafely() throws Exception {
        Variant expected = bestFor(cpuFlags());
        List<ChildJvm> children = new ArrayList<>();
        for (int k = 0; k < 3; k++) {
            children.add(start(tmp));
        }
        for (ChildJvm c : children) {
            assertLoaded(expected, "the jar", c.finish());
        }
        assertEquals(List.of(), extracted(tmp));
    }

    /**
     * The automatic choice on emulated processors, the JVM with only the jar: Westmere has no
     * AVX (sse), SandyBridge has AVX without FMA3 (avx). A very short demo run checks that the
     * chosen build really runs there and computes right (emulation is slow: about 6 s each).
     */
    @ParameterizedTest(name = "{0}: {1}")
    @CsvSource({"Westmere, sse", "SandyBridge, avx"})
    void emulatedProcessors(String cpu, String variant) throws Exception {
        Path qemu = Stream.of(System.getenv("PATH").split(File.pathSeparator))
                .map(d -> Paths.get(d, "qemu-x86_64")).filter(Files::isExecutable).findFirst()
                .orElse(null);
        assumeTrue(qemu != null, "qemu-x86_64 is not installed (apt-get install qemu-user): "
                + "emulated processors not tested");
        List<String> command = new ArrayList<>(List.of(qemu.toString(), "-cpu", cpu, java(),
                "-Djava.io.tmpdir=" + tmp, "-jar", JAR, "--seconds", "0", "--checked", "20"));
        String result = ChildJvm.start(command).finish();
        Variant v = Variant.ofId(variant);
        assertTrue(result.startsWith("exit 0\n") && result.contains(buildLine(v))
                && result.contains("Check against a plain Java dense evaluation")
                && result.contains(": OK"), result);
    }
}
