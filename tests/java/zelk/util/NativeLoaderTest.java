package zelk.util;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.IOException;
import java.nio.channels.FileChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.FileTime;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;
import java.util.jar.Attributes;
import java.util.jar.JarOutputStream;
import java.util.jar.Manifest;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

class NativeLoaderTest {
    static final String[] LIBRARIES = {"bpnet_sse", "bpnet_avx", "bpnet_ssefma", "bpnet_avxfma",
        "cpuprobe"};

    @ParameterizedTest(name = "{0} / {1}")
    @CsvSource({
        "Linux, amd64, linux-x86_64",
        "Windows 10, amd64, windows-x86_64",
        "Windows Server 2022, x86_64, windows-x86_64",
        "Mac OS X, aarch64, macos-aarch64",
        "FreeBSD, amd64, freebsd-x86_64",
    })
    void platformFolder(String os, String arch, String folder) {
        assertEquals(folder, NativeLoader.platform(os, arch));
    }

    /** The jar holds each library where the loader looks, for Linux and (all or none) Windows. */
    @Test
    void jarLayoutMatchesTheLoader() throws IOException {
        for (String name : LIBRARIES) {
            String resource = NativeLoader.resourceName(name);
            assertTrue(NativeLoader.class.getResource(resource) != null, resource);
        }
        Set<String> windows = new TreeSet<>();
        Set<String> linux = new TreeSet<>();
        try (ZipFile jar = new ZipFile(System.getProperty("zelk.test.jar"))) {
            for (ZipEntry e : jar.stream().collect(Collectors.toList())) {
                String n = e.getName();
                if (n.startsWith("zelk/natives/windows-x86_64/") && !e.isDirectory()) {
                    windows.add(n.substring(n.lastIndexOf('/') + 1));
                } else if (n.startsWith("zelk/natives/linux-x86_64/") && !e.isDirectory()) {
                    linux.add(n.substring(n.lastIndexOf('/') + 1));
                }
            }
        }
        Set<String> expectedLinux = new TreeSet<>();
        Set<String> expectedWindows = new TreeSet<>();
        for (String name : LIBRARIES) {
            expectedLinux.add("lib" + name + ".so");
            expectedWindows.add(name + ".dll");
        }
        assertEquals(expectedLinux, linux);
        assertTrue(windows.isEmpty() || windows.equals(expectedWindows),
                "Windows libraries in the jar: " + windows);
        assertEquals(windows.isEmpty() ? List.of("linux-x86_64")
                : List.of("linux-x86_64", "windows-x86_64"), NativeLoader.bundledPlatforms());
    }

    /** This JVM has loaded cpuprobe from the jar: no property, no java.library.path entry. */
    @Test
    void probeLoadsFromTheJar() {
        assertNull(System.getProperty(NativeLoader.CPUPROBE_LIBRARY_PROPERTY));
        assertTrue(CPUInfo._hasSSE2(), "every x86-64 processor has SSE2");
        assertEquals("the jar (/zelk/natives/linux-x86_64/libcpuprobe.so)",
                NativeLoader.cpuProbeSource());
        assertNull(NativeLoader.cpuProbeUnavailabilityCause());
    }

    /** Empty entries (a trailing ':' in LD_LIBRARY_PATH) would mean the working directory. */
    @Test
    void libraryPathSkipsEmptyEntries() {
        String sep = File.pathSeparator;
        assertEquals(List.of(Paths.get("/opt/x"), Paths.get("/usr/lib")),
                NativeLoader.libraryPath(sep + "/opt/x" + sep + sep + "/usr/lib" + sep));
        assertEquals(List.of(), NativeLoader.libraryPath(""));
    }

    /** The jar's copy alone, unless the jar lacks the library or java.library.path is asked first. */
    @ParameterizedTest(name = "{0}, preferLibraryPath {1}: {2}")
    @CsvSource(delimiter = '|', value = {
        "cpuprobe    | false | the jar (/zelk/natives/linux-x86_64/libcpuprobe.so)",
        "cpuprobe    | true  | java.library.path (LIBDIR/libcpuprobe.so), "
            + "the jar (/zelk/natives/linux-x86_64/libcpuprobe.so)",
        "fake_bpnet  | false | java.library.path (LIBDIR/libfake_bpnet.so)",
        "zelk_absent | true  | ",
    })
    void candidatesInOrder(String name, boolean preferPath, String expected) {
        String libdir = System.getProperty("zelk.test.libdir");
        String savedPath = System.getProperty("java.library.path");
        System.setProperty("java.library.path", File.pathSeparator + libdir);
        System.setProperty(NativeLoader.PREFER_LIBRARY_PATH_PROPERTY, Boolean.toString(preferPath));
        try {
            List<String> tried = new ArrayList<>();
            List<NativeLoader.Candidate> found = NativeLoader.find(name, tried);
            assertEquals(expected == null ? "" : expected.replace("LIBDIR", libdir),
                    found.stream().map(NativeLoader.Candidate::where)
                            .collect(Collectors.joining(", ")));
            assertEquals(found.isEmpty() ? List.of("lib" + name
                    + ".so: not in the jar for linux-x86_64, nor on java.library.path")
                    : List.of(), tried);
        } finally {
            System.setProperty("java.library.path", savedPath);
            System.clearProperty(NativeLoader.PREFER_LIBRARY_PATH_PROPERTY);
        }
    }

    /**
     * A file is asked in a class loader of its own before it is loaded: a bpnet build named as
     * cpuprobe is refused by name, and so is a file whose answer the check refuses.
     */
    @Test
    void filesAreCheckedBeforeTheyAreLoaded() {
        String sse = System.getProperty("zelk.test.libdir") + File.separator + "libbpnet_sse.so";
        NativeLoader.Candidate c = NativeLoader.Candidate.named(sse, "some.property");
        assertEquals("it is not a library of zelk.util.CPUInfo (it lacks 'boolean "
                + "zelk.util.CPUInfo._hasSSE2()')", NativeLoader.load(c,
                new NativeLoader.Check("zelk.util.CPUInfo", "_hasSSE2", "()Z", a -> null)));
        List<Object> answers = new ArrayList<>();
        assertEquals("refused", NativeLoader.load(c, new NativeLoader.Check(
                "zelk.neuralnet.PlainBPNSSE", "getInfo", "()I", a -> {
                    answers.add(a);
                    return "refused";
                })));
        assertEquals(List.of(25), answers);
        assertTrue(NativeLoader.load(NativeLoader.Candidate.named("/nonexistent/libx.so", "p"),
                null).contains("/nonexistent/libx.so"));
    }

    /** Windows loads on a thread of its own: attaching a bpnet DLL changes the thread's FP mode. */
    @ParameterizedTest(name = "{0}: own thread {1}")
    @CsvSource({"Windows 10, true", "Windows Server 2022, true", "Linux, false", "Mac OS X, false"})
    void loadingThread(String os, boolean own) throws Exception {
        assertEquals(own, NativeLoader.loadsOnOwnThread(os));
        Thread caller = Thread.currentThread();
        Thread ran = NativeLoader.onLoaderThread(own, Thread::currentThread);
        assertEquals(own, ran != caller);
        UnsatisfiedLinkError e = new UnsatisfiedLinkError("from the task");
        assertSame(e, assertThrows(UnsatisfiedLinkError.class,
                () -> NativeLoader.onLoaderThread(own, () -> {
                    throw e;
                })));
        assertFalse(caller.isInterrupted());
    }

    @Test
    void versionFromTheManifest() throws IOException {
        Path dir = Files.createTempDirectory("bpnet-manifest-test");
        try {
            for (String version : new String[] {"1.2.3", null}) {
                Manifest m = new Manifest();
                m.getMainAttributes().put(Attributes.Name.MANIFEST_VERSION, "1.0");
                if (version != null) {
                    m.getMainAttributes().put(Attributes.Name.IMPLEMENTATION_VERSION, version);
                }
                Path jar = dir.resolve("v" + version + ".jar");
                try (JarOutputStream out = new JarOutputStream(Files.newOutputStream(jar), m)) {
                    out.putNextEntry(new ZipEntry("zelk/"));
                }
                assertEquals(version, NativeLoader.manifestVersion("jar:" + jar.toUri() + "!/"));
                Files.delete(jar);
            }
            assertNull(NativeLoader.manifestVersion(dir.toUri().toString()), "no manifest");
        } finally {
            Files.delete(dir);
        }
    }

    @Test
    void mappingFailuresHintAtNoexec() {
        String noexec = NativeLoader.explain(new UnsatisfiedLinkError("/tmp/x/libbpnet_sse.so: "
                + "failed to map segment from shared object"));
        assertTrue(noexec.endsWith("(" + NativeLoader.noexecHint() + ")")
                && noexec.contains("-Dzelk.bpnet.tmpdir=<folder>"), noexec);
        assertEquals("x.so: cannot open shared object file",
                NativeLoader.explain(new UnsatisfiedLinkError("x.so: cannot open shared object file")));
    }

    /** Leftover folders of ended JVMs go; folders in use, young or foreign stay. */
    @Test
    void sweepRemovesOnlyAbandonedFolders() throws IOException {
        Path tmp = Files.createTempDirectory("bpnet-sweep-test");
        long now = System.currentTimeMillis();
        FileTime old = FileTime.fromMillis(now - 2 * NativeLoader.SWEEP_MIN_AGE_MILLIS);
        try {
            Path abandoned = folder(tmp, "zelk-natives-1", old, true);
            Path young = folder(tmp, "zelk-natives-2", FileTime.fromMillis(now), true);
            Path held = folder(tmp, "zelk-natives-3", old, true);
            Path noLock = folder(tmp, "zelk-natives-4", old, false);
            Path foreign = folder(tmp, "other-5", old, true);
            try (FileChannel ch = FileChannel.open(held.resolve(NativeLoader.LOCK_FILE),
                    StandardOpenOption.WRITE)) {
                ch.lock();
                assertEquals(1, NativeLoader.sweep(tmp, now));
            }
            assertTrue(Files.notExists(abandoned));
            for (Path kept : List.of(young, held, noLock, foreign)) {
                assertTrue(Files.exists(kept.resolve("bpnet_sse.dll")), kept.toString());
            }
        } finally {
            try (Stream<Path> s = Files.walk(tmp)) {
                for (Path p : s.sorted(Comparator.reverseOrder()).collect(Collectors.toList())) {
                    Files.delete(p);
                }
            }
        }
    }

    private static Path folder(Path tmp, String name, FileTime time, boolean lock)
            throws IOException {
        Path dir = Files.createDirectory(tmp.resolve(name));
        Files.write(dir.resolve("bpnet_sse.dll"), new byte[] {1, 2, 3});
        if (lock) {
            Path l = Files.createFile(dir.resolve(NativeLoader.LOCK_FILE));
            Files.setLastModifiedTime(l, time);
        }
        return dir;
    }
}
