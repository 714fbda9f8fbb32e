package zelk.neuralnet;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import zelk.neuralnet.NativeLibrary.Features;

/**
 * The choice of build. Runs through bpnet-all.jar with no java.library.path, so the natives come
 * out of the jar; fresh JVMs (some under qemu, emulating older processors) check the properties
 * and the automatic choice, each with only the jar on its class path.
 */
class NativeLibraryTest {
    static final String JAR = System.getProperty("zelk.test.jar");
    static final String LIBDIR = System.getProperty("zelk.test.libdir");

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

    static Variant bestFor(Set<String> flags) {
        return flags.contains("avx") && flags.contains("fma") ? Variant.AVXFMA
                : flags.contains("avx") ? Variant.AVX : Variant.SSE;
    }

    @Test
    void theFastestRunnableBuildComesFromTheJar() throws IOException {
        Variant expected = bestFor(cpuFlags());
        assertEquals(expected, Variant.loaded());
        assertEquals(expected.code(), PlainBPNSSE.getInfo());
        String info = Variant.loadInfo();
        assertTrue(info.startsWith("automatic (") && info.endsWith(
                "loaded " + expected + " from the jar (/zelk/natives/linux-x86_64/libbpnet_"
                        + expected + ".so)"), info);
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

    @Test
    void namedVariantIsTheOnlyCandidateAndRefusedUnlessRunnable() {
        Features none = new Features(false, false, null, 0, false);
        Features avxOnly = new Features(true, false, null, 1, false);
        Features all = new Features(true, true, null, 2, true);
        assertAll(
                () -> assertEquals(List.of(Variant.AVXFMA), NativeLibrary.candidates(all, "AvxFma")),
                () -> assertEquals(List.of(Variant.SSE), NativeLibrary.candidates(all, "sse")),
                () -> assertEquals(List.of(Variant.SSE), NativeLibrary.candidates(none, "sse")),
                () -> assertEquals(List.of(Variant.AVX), NativeLibrary.candidates(avxOnly, "avx")));
        String avx = assertThrows(UnsatisfiedLinkError.class,
                () -> NativeLibrary.candidates(none, "avx")).getMessage();
        assertTrue(avx.startsWith("refusing to load bpnet avx: it needs AVX,")
                && avx.contains("cpuprobe AVX no FMA3 no, JVM UseAVX=0"), avx);
        String fma = assertThrows(UnsatisfiedLinkError.class,
                () -> NativeLibrary.candidates(avxOnly, "ssefma")).getMessage();
        assertTrue(fma.startsWith("refusing to load bpnet ssefma: it needs AVX and FMA3"), fma);
        String unknown = assertThrows(UnsatisfiedLinkError.class,
                () -> NativeLibrary.candidates(all, "avx512")).getMessage();
        assertTrue(unknown.contains("avx512") && unknown.contains("sse, avx, ssefma or avxfma"),
                unknown);
    }

    // ---- fresh JVMs ------------------------------------------------------------------------

    static final class Child {
        final List<String> command;
        final Process process;
        final Path out;
        final Path err;

        Child(List<String> command, Path tmp) throws IOException {
            this.command = command;
            out = Files.createTempFile(tmp, "child", ".out");
            err = Files.createTempFile(tmp, "child", ".err");
            process = new ProcessBuilder(command).redirectOutput(out.toFile())
                    .redirectError(err.toFile()).start();
        }

        /** Waits; returns exit status, standard output and standard error in one string. */
        String finish() throws Exception {
            if (!process.waitFor(120, TimeUnit.SECONDS)) {
                process.destroyForcibly();
                throw new AssertionError("timed out: " + command);
            }
            return "exit " + process.exitValue() + "\n" + Files.readString(out)
                    + Files.readString(err);
        }
    }

    static String java() {
        return Paths.get(System.getProperty("java.home"), "bin", "java").toString();
    }

    /** java [options] -jar bpnet-all.jar --info, with its own temporary folder. */
    static Child start(Path tmp, String... options) throws IOException {
        return startWith(tmp, List.of(), options);
    }

    static Child startWith(Path tmp, List<String> prefix, String... options) throws IOException {
        List<String> command = new ArrayList<>(prefix);
        command.add(java());
        command.add("-Djava.io.tmpdir=" + tmp);
        command.addAll(Arrays.asList(options));
        command.addAll(List.of("-jar", JAR, "--info"));
        return new Child(command, tmp);
    }

    static String buildLine(Variant v) {
        return "bpnet build: " + v + " (variant code " + v.code() + ",";
    }

    static Path freshTmp() throws IOException {
        return Files.createTempDirectory("bpnet-loader-test");
    }

    static void deleteTree(Path dir) throws IOException {
        try (Stream<Path> s = Files.walk(dir)) {
            for (Path p : s.sorted(Comparator.reverseOrder()).collect(Collectors.toList())) {
                Files.delete(p);
            }
        }
    }

    /** Leftovers of the extraction in a child's temporary folder. */
    static List<String> extracted(Path tmp) throws IOException {
        try (Stream<Path> s = Files.list(tmp)) {
            return s.map(p -> p.getFileName().toString())
                    .filter(n -> n.startsWith("zelk-natives-")).collect(Collectors.toList());
        }
    }

    /**
     * Every build this processor runs, named by property; a library file named by path; and the
     * automatic choice found on java.library.path.
     */
    @Test
    void propertiesOverrideTheChoice() throws Exception {
        Set<String> flags = cpuFlags();
        Path tmp = freshTmp();
        try {
            List<Variant> runnable = new ArrayList<>(List.of(Variant.SSE));
            if (flags.contains("avx")) {
                runnable.add(Variant.AVX);
                if (flags.contains("fma")) {
                    runnable.add(Variant.SSEFMA);
                    runnable.add(Variant.AVXFMA);
                }
            }
            List<Child> children = new ArrayList<>();
            for (Variant v : runnable) {
                children.add(start(tmp, "-Dzelk.bpnet.variant=" + v));
            }
            String file = LIBDIR + File.separator + "libbpnet_" + Variant.SSE + ".so";
            Child byFile = start(tmp, "-Dzelk.bpnet.library=" + file);
            // java.library.path comes before the jar
            Child byPath = start(tmp, "-Djava.library.path=" + LIBDIR);
            for (int k = 0; k < runnable.size(); k++) {
                Variant v = runnable.get(k);
                String result = children.get(k).finish();
                assertTrue(result.startsWith("exit 0\n") && result.contains(buildLine(v))
                        && result.contains("variant named by -Dzelk.bpnet.variant; loaded " + v
                                + " from the jar"), result);
            }
            String result = byFile.finish();
            assertTrue(result.startsWith("exit 0\n") && result.contains(buildLine(Variant.SSE))
                    && result.contains("loaded sse from " + file), result);
            Variant best = bestFor(flags);
            result = byPath.finish();
            assertTrue(result.startsWith("exit 0\n") && result.contains(buildLine(best))
                    && result.contains("loaded " + best + " from java.library.path (libbpnet_"
                            + best + ".so)"), result);
        } finally {
            deleteTree(tmp);
        }
    }

    /**
     * With AVX switched off in the JVM, avx is refused before it is loaded, the automatic choice
     * falls to sse, and a JVM without the bundled natives says what it tried.
     */
    @Test
    void refusalsAndFailuresAreExplained() throws Exception {
        Path tmp = freshTmp();
        try {
            Child refused = start(tmp, "-XX:UseAVX=0", "-Dzelk.bpnet.variant=avx");
            Child automatic = start(tmp, "-XX:UseAVX=0");
            String classesOnly = Paths.get(JAR).resolveSibling("bpnet.jar").toString();
            Child bare = new Child(List.of(java(), "-Djava.io.tmpdir=" + tmp, "-cp", classesOnly,
                    Demo.class.getName(), "--info"), tmp);

            String r = refused.finish();
            assertTrue(r.startsWith("exit 2\n") && r.contains("java.lang.UnsatisfiedLinkError: "
                    + "refusing to load bpnet avx: it needs AVX") && r.contains("UseAVX=0")
                    && !r.contains("bpnet build:"), r);
            String a = automatic.finish();
            assertTrue(a.startsWith("exit 0\n") && a.contains(buildLine(Variant.SSE)), a);
            String b = bare.finish();
            assertTrue(b.startsWith("exit 2\n") && b.contains("cannot load a bpnet library"), b);
            for (Variant v : candidatesHere()) {
                assertTrue(b.contains("libbpnet_" + v + ".so on java.library.path: ")
                        && b.contains("/zelk/natives/linux-x86_64/libbpnet_" + v
                                + ".so: not in the jar"), v + ":\n" + b);
            }
        } finally {
            deleteTree(tmp);
        }
    }

    private static List<Variant> candidatesHere() {
        return NativeLibrary.candidates(Features.detect(), null);
    }

    /**
     * JVMs started together each extract into a folder of their own, and delete it once the
     * library is loaded.
     */
    @Test
    void concurrentJvmsExtractSafely() throws Exception {
        Variant expected = bestFor(cpuFlags());
        Path tmp = freshTmp();
        try {
            List<Child> children = new ArrayList<>();
            for (int k = 0; k < 3; k++) {
                children.add(start(tmp));
            }
            for (Child c : children) {
                String result = c.finish();
                assertTrue(result.startsWith("exit 0\n") && result.contains(buildLine(expected))
                        && result.contains("from the jar"), result);
            }
            assertEquals(List.of(), extracted(tmp));
        } finally {
            deleteTree(tmp);
        }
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
        Path tmp = freshTmp();
        try {
            List<String> command = new ArrayList<>(List.of(qemu.toString(), "-cpu", cpu, java(),
                    "-Djava.io.tmpdir=" + tmp, "-jar", JAR, "--seconds", "0", "--checked", "20"));
            String result = new Child(command, tmp).finish();
            Variant v = Variant.ofId(variant);
            assertTrue(result.startsWith("exit 0\n") && result.contains(buildLine(v))
                    && result.contains("Check against a plain Java dense evaluation")
                    && result.contains(": OK"), result);
        } finally {
            deleteTree(tmp);
        }
    }
}
