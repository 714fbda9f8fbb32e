package zelk.loader;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.channels.FileChannel;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.SecureDirectoryStream;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.UserPrincipal;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.jar.Attributes;
import java.util.jar.JarOutputStream;
import java.util.jar.Manifest;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import zelk.util.CPUInfo;

@Tag("loader")
class NativeLoaderTest {
    static final String[] LIBRARIES = {"bpnet_sse", "bpnet_avx", "bpnet_ssefma", "bpnet_avxfma",
        "bpnet_avx512", "bpnet_avx512fma", "cpuprobe"};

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

    /**
     * The jar holds each library where the loader looks, for Linux and (all or none) Windows and
     * AArch64 Linux.
     */
    @Test
    void jarLayoutMatchesTheLoader() throws IOException {
        for (String name : LIBRARIES) {
            String resource = NativeLoader.resourceName(name);
            assertTrue(NativeLoader.class.getResource(resource) != null, resource);
        }
        Set<String> windows = new TreeSet<>();
        Set<String> linux = new TreeSet<>();
        Set<String> arm = new TreeSet<>();
        try (ZipFile jar = new ZipFile(System.getProperty("zelk.test.jar"))) {
            for (ZipEntry e : jar.stream().collect(Collectors.toList())) {
                String n = e.getName();
                if (n.startsWith("zelk/natives/windows-x86_64/") && !e.isDirectory()) {
                    windows.add(n.substring(n.lastIndexOf('/') + 1));
                } else if (n.startsWith("zelk/natives/linux-x86_64/") && !e.isDirectory()) {
                    linux.add(n.substring(n.lastIndexOf('/') + 1));
                } else if (n.startsWith("zelk/natives/linux-aarch64/") && !e.isDirectory()) {
                    arm.add(n.substring(n.lastIndexOf('/') + 1));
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
        assertTrue(arm.isEmpty() || arm.equals(Set.of("libbpnet_neon.so", "libbpnet_neonfma.so")),
                "AArch64 libraries in the jar: " + arm);
        List<String> platforms = new ArrayList<>(List.of("linux-x86_64"));
        if (!windows.isEmpty()) {
            platforms.add("windows-x86_64");
        }
        if (!arm.isEmpty()) {
            platforms.add("linux-aarch64");
        }
        assertEquals(platforms, NativeLoader.bundledPlatforms());
    }

    /** This JVM has loaded cpuprobe from the jar: no property, no java.library.path entry. */
    @Test
    void probeLoadsFromTheJar() {
        assertNull(System.getProperty(NativeLoader.CPUPROBE_LIBRARY_PROPERTY));
        assertTrue(CPUInfo._hasSSE2(), "every x86-64 processor has SSE2");
        assertEquals("the jar (/zelk/natives/linux-x86_64/libcpuprobe.so)",
                NativeLoader.CPUPROBE.value());
        assertNull(NativeLoader.CPUPROBE.failure());
    }

    /** Empty and relative entries would be taken from the working directory. */
    @ParameterizedTest(name = "\"{0}\"")
    @CsvSource(delimiter = '|', value = {
        ":/opt/x::/usr/lib:     | /opt/x /usr/lib",
        ".:./:lib:../x:/opt/x   | /opt/x",
        "''                     | ''",
    })
    void libraryPathKeepsAbsoluteFoldersOnly(String value, String expected) {
        assertEquals(expected, NativeLoader.libraryPath(value.replace(":", File.pathSeparator))
                .stream().map(Path::toString).collect(Collectors.joining(" ")));
    }

    /** A boolean property is true, false or refused; never a value taken for false. */
    @ParameterizedTest(name = "\"{0}\": {1}")
    @CsvSource(value = {"<unset>, false", "true, true", "TRUE, true", "' False ', false",
        "false, false", "yes, refused", "1, refused", "'', refused", "on, refused"})
    void booleanProperties(String value, String expected) {
        String name = "zelk.test.flag";
        if (!value.equals("<unset>")) {
            System.setProperty(name, value);
        }
        try {
            if (expected.equals("refused")) {
                assertEquals("-Dzelk.test.flag=" + value + ": expected true or false",
                        assertThrows(IllegalArgumentException.class, () -> NativeLoader.flag(name))
                                .getMessage());
            } else {
                assertEquals(Boolean.valueOf(expected), NativeLoader.flag(name));
            }
        } finally {
            System.clearProperty(name);
        }
    }

    /** The jar's copy alone, unless the jar lacks the library or java.library.path comes first. */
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
        System.setProperty("java.library.path", "." + File.pathSeparator + libdir);
        try {
            NativeLoader.Attempts attempts = new NativeLoader.Attempts("test");
            List<NativeLoader.Candidate> found = NativeLoader.find(name, preferPath, attempts);
            assertEquals(expected == null ? "" : expected.replace("LIBDIR", libdir),
                    found.stream().map(c -> c.where).collect(Collectors.joining(", ")));
            assertEquals(found.isEmpty() ? List.of("lib" + name
                    + ".so: not in the jar for linux-x86_64, nor on java.library.path")
                    : List.of(), attempts.lines());
        } finally {
            System.setProperty("java.library.path", savedPath);
        }
    }

    /** Offset and new value of one byte of an ELF header. */
    static final Map<String, int[]> ELF_PATCHES = Map.of(
            "ELF 32-bit", new int[] {4, 1}, // EI_CLASS
            "ELF aarch64", new int[] {18, 183}, // e_machine
            "ELF program", new int[] {16, 2}); // e_type ET_EXEC

    /**
     * What a file must be before it is loaded: a regular file, not too large, with the header of
     * an x86-64 shared library. (FIFOs, which would block the copy, are tried in child JVMs.)
     */
    @ParameterizedTest(name = "\"{0}\"")
    @CsvSource(delimiter = '|', value = {
        "library      | ",
        "text         | not a shared library for linux-x86_64 (no ELF header of an x86-64 shared "
            + "object)",
        "empty file   | not a shared library for linux-x86_64",
        "ELF 32-bit   | not a shared library for linux-x86_64",
        "ELF aarch64  | not a shared library for linux-x86_64",
        "ELF program  | not a shared library for linux-x86_64",
        "too large    | larger than 64 MiB, which no library of this jar is",
        "folder       | a folder, where a library file is expected",
        "missing      | no such file",
        "/dev/zero    | not a regular file (a device, a FIFO or a socket), where a library file is "
            + "expected",
        "''           | empty, where the path of a library file is expected",
        "nul          | not a valid path (Nul character not allowed)",
    })
    void filesAreCheckedBeforeTheyAreLoaded(String kind, String refusal, @TempDir Path dir)
            throws IOException {
        Path lib = Paths.get(System.getProperty("zelk.test.libdir"), "libbpnet_sse.so");
        Path f = dir.resolve("file");
        byte[] bytes = Files.readAllBytes(lib);
        String name = f.toString();
        int[] patch = ELF_PATCHES.get(kind);
        if (patch != null) {
            bytes[patch[0]] = (byte) patch[1];
        }
        if (kind.equals("text")) {
            Files.write(f, List.of("not a library"));
        } else if (kind.equals("empty file")) {
            Files.createFile(f);
        } else if (kind.equals("library") || patch != null || kind.equals("too large")) {
            Files.write(f, bytes);
            if (kind.equals("too large")) {
                try (FileChannel ch = FileChannel.open(f, StandardOpenOption.WRITE)) {
                    ch.write(ByteBuffer.wrap(new byte[1]), NativeLoader.MAX_LIBRARY_BYTES);
                }
            }
        } else if (kind.equals("folder")) {
            name = dir.toString();
        } else if (kind.equals("nul")) {
            name = "lib\0.so";
        } else if (!kind.equals("missing")) {
            name = kind;
        }
        NativeLoader.Candidate c = new NativeLoader.Candidate("bpnet", "p", null, name);
        Path copy = dir.resolve("copy");
        if (refusal == null) {
            NativeLoader.copyChecked(c, copy);
            assertTrue(Arrays.equals(bytes, Files.readAllBytes(copy)));
        } else {
            IOException e = assertThrows(NativeLoader.Refused.class,
                    () -> NativeLoader.copyChecked(c, copy));
            assertTrue(e.getMessage().startsWith(refusal), e.getMessage());
        }
    }

    /**
     * An ELF shared object passes for the Linux platform of its processor only: x86-64 (62) or
     * AArch64 (183).
     */
    @ParameterizedTest(name = "machine {0} for {1}: {2}")
    @CsvSource(delimiter = '|', value = {
        "62  | linux-x86_64  | ",
        "183 | linux-aarch64 | ",
        "183 | linux-x86_64  | not a shared library for linux-x86_64 (no ELF header of an x86-64 "
            + "shared object)",
        "62  | linux-aarch64 | not a shared library for linux-aarch64 (no ELF header of an AArch64 "
            + "shared object)",
        "183 | linux-riscv64 | not a shared library for linux-riscv64",
    })
    void linuxLibrariesHaveTheElfMachineOfThePlatform(short machine, String platform,
            String refusal, @TempDir Path dir) throws IOException {
        byte[] bytes = Files.readAllBytes(Paths.get(System.getProperty("zelk.test.libdir"),
                "libbpnet_sse.so"));
        ByteBuffer.wrap(bytes).order(ByteOrder.LITTLE_ENDIAN).putShort(18, machine);
        Path f = dir.resolve("lib.so");
        Files.write(f, bytes);
        if (refusal == null) {
            NativeLoader.checkHeader(f, platform);
        } else {
            String m = assertThrows(NativeLoader.Refused.class,
                    () -> NativeLoader.checkHeader(f, platform)).getMessage();
            assertTrue(m.startsWith(refusal), m);
        }
    }

    /** A PE header: an x86-64 DLL passes for Windows only; a 32-bit one or a program never. */
    @ParameterizedTest(name = "machine {0}, characteristics {1}, Windows {2}: {3}")
    @CsvSource({
        "0x8664, 0x2022, true,  true",
        "0x8664, 0x2022, false, false",
        "0x014c, 0x2102, true,  false",
        "0x8664, 0x0022, true,  false",
    })
    void windowsLibrariesHaveAPeHeader(String machine, String characteristics, boolean windows,
            boolean passes, @TempDir Path dir) throws IOException {
        ByteBuffer b = ByteBuffer.allocate(0x80 + 24).order(ByteOrder.LITTLE_ENDIAN);
        b.putShort(0, (short) 0x5a4d).putInt(0x3c, 0x80).putInt(0x80, 0x4550)
                .putShort(0x84, Integer.decode(machine).shortValue())
                .putShort(0x96, Integer.decode(characteristics).shortValue());
        Path f = dir.resolve("lib.dll");
        Files.write(f, b.array());
        if (passes) {
            NativeLoader.checkHeader(f, windows ? "windows-x86_64" : "linux-x86_64");
        } else {
            assertThrows(NativeLoader.Refused.class, () -> NativeLoader.checkHeader(f,
                    windows ? "windows-x86_64" : "linux-x86_64"));
        }
    }

    /** The root cause first, then the attempts and notes; each attempt's exception kept. */
    @Test
    void failuresKeepEveryAttempt() {
        NativeLoader.Attempts attempts = new NativeLoader.Attempts("bpnet");
        IOException first = new IOException("first");
        UnsatisfiedLinkError second = new UnsatisfiedLinkError("second");
        attempts.add("a: first", first);
        attempts.add("b: not found", null);
        attempts.add("c: second", second);
        attempts.note("a note\nof two lines");
        attempts.note(null);
        IllegalCallerException cause = new IllegalCallerException("denied");
        UnsatisfiedLinkError e = attempts.failure("the root cause", cause);
        assertEquals("cannot load bpnet: the root cause\n  tried:\n    a: first\n    b: not found"
                + "\n    c: second\n  a note\n  of two lines", e.getMessage());
        assertSame(cause, e.getCause());
        assertEquals(List.of(first, second), Arrays.asList(e.getSuppressed()));
    }

    /** A library whose owner's static initializer failed: asked again and again, loaded once. */
    static final List<String> LOADS = new ArrayList<>();
    static final NativeLoader.Once<String> FAILING = new NativeLoader.Once<>("failing",
            FailingOwner.class, () -> {
                LOADS.add("load");
                throw new UnsatisfiedLinkError("cannot load failing: why");
            });

    static final class FailingOwner {
        static {
            FAILING.require();
        }

        static void use() {
        }
    }

    @Test
    void onceLoadsOnceAndKeepsTheOutcome() {
        UnsatisfiedLinkError first = FAILING.failure();
        assertEquals("cannot load failing: why", first.getMessage());
        assertNull(FAILING.value());
        assertSame(first, FAILING.failure());
        assertThrows(NoClassDefFoundError.class, FailingOwner::use);
        assertSame(first, FAILING.failure());
        assertEquals(List.of("load"), LOADS);
    }

    /**
     * A library whose loader checks it by calling into the owner, as the real loaders do: one
     * thread asks the Once first and, while its loader runs, others use the owner first. One
     * load, one outcome for all, and no deadlock between the owner's initialization and the Once.
     */
    static final java.util.concurrent.atomic.AtomicInteger CHECKED_LOADS =
            new java.util.concurrent.atomic.AtomicInteger();
    static final java.util.concurrent.CountDownLatch CHECKED_LOADING =
            new java.util.concurrent.CountDownLatch(1);
    static final NativeLoader.Once<String> CHECKED = new NativeLoader.Once<>("checked",
            CheckedOwner.class, () -> {
                CHECKED_LOADS.incrementAndGet();
                CHECKED_LOADING.countDown();
                try {
                    Thread.sleep(200); // the owner's first users arrive meanwhile
                } catch (InterruptedException e) {
                    throw new IllegalStateException(e);
                }
                return "answers " + CheckedOwner.answer();
            });

    static final class CheckedOwner {
        static {
            CHECKED.require();
        }

        static int answer() {
            return 42;
        }
    }

    @Test
    void onceServesEveryThreadWhenItsLoaderCallsTheOwner() throws Exception {
        java.util.concurrent.ExecutorService pool =
                java.util.concurrent.Executors.newFixedThreadPool(4);
        try {
            List<java.util.concurrent.Future<String>> answers = new ArrayList<>();
            answers.add(pool.submit(CHECKED::value));
            assertTrue(CHECKED_LOADING.await(20, java.util.concurrent.TimeUnit.SECONDS));
            for (int i = 0; i < 3; i++) {
                answers.add(pool.submit(() -> "answers " + CheckedOwner.answer()));
            }
            for (java.util.concurrent.Future<String> a : answers) {
                assertEquals("answers 42", a.get(20, java.util.concurrent.TimeUnit.SECONDS));
            }
            assertEquals(1, CHECKED_LOADS.get());
            assertNull(CHECKED.failure());
        } finally {
            pool.shutdownNow();
        }
    }

    /** Windows loads on a thread of its own: attaching a bpnet DLL changes the thread's FP mode. */
    @ParameterizedTest(name = "own thread {0}")
    @CsvSource({"true", "false"})
    void loadingThread(boolean own) {
        Thread caller = Thread.currentThread();
        Thread[] ran = new Thread[1];
        NativeLoader.onLoaderThread(own, () -> ran[0] = Thread.currentThread());
        assertEquals(own, ran[0] != caller);
        UnsatisfiedLinkError e = new UnsatisfiedLinkError("from the task");
        assertSame(e, assertThrows(UnsatisfiedLinkError.class,
                () -> NativeLoader.onLoaderThread(own, () -> {
                    throw e;
                })));
        assertFalse(caller.isInterrupted());
    }

    @Test
    void versionFromTheManifest(@TempDir Path dir) throws IOException {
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
        }
        assertNull(NativeLoader.manifestVersion(dir.toUri().toString()), "no manifest");
    }

    /** Leftover folders of ended JVMs go; folders in use, young or foreign stay. */
    @Test
    void sweepRemovesOnlyAbandonedFolders(@TempDir Path tmp) throws IOException {
        long now = System.currentTimeMillis();
        FileTime old = FileTime.fromMillis(now - 2 * NativeLoader.SWEEP_MIN_AGE_MILLIS);
        Path abandoned = folder(tmp, "zelk-natives-1", old, true);
        Path young = folder(tmp, "zelk-natives-2", FileTime.fromMillis(now), true);
        Path held = folder(tmp, "zelk-natives-3", old, true);
        Path noLock = folder(tmp, "zelk-natives-4", old, false);
        Path foreign = folder(tmp, "other-5", old, true);
        UserPrincipal user = Files.getOwner(tmp);
        UserPrincipal other = tmp.getFileSystem().getUserPrincipalLookupService()
                .lookupPrincipalByName("nobody");
        // The form for systems that cannot open relative to a folder, on its own
        Path byPath = folder(tmp, "zelk-natives-6", old, true);
        assertFalse(NativeLoader.sweepByPath(byPath, other, now));
        assertFalse(NativeLoader.sweepByPath(young, user, now));
        assertTrue(NativeLoader.sweepByPath(byPath, user, now));
        assertTrue(Files.notExists(byPath));
        try (FileChannel ch = FileChannel.open(held.resolve(NativeLoader.LOCK_FILE),
                StandardOpenOption.WRITE)) {
            ch.lock();
            assertEquals(0, NativeLoader.sweep(tmp, other, now)); // another user's folders
            assertEquals(1, NativeLoader.sweep(tmp, user, now));
        }
        assertTrue(Files.notExists(abandoned));
        for (Path kept : List.of(young, held, noLock, foreign)) {
            assertTrue(Files.exists(kept.resolve("bpnet_sse.dll")), kept.toString());
        }
    }

    /**
     * A link planted in the shared folder, to a folder of the victim's that looks abandoned, is
     * not followed: by either form of the sweep, nor when the name flips between a folder and
     * the link while sweeps run.
     */
    @Test
    void sweepFollowsNoLink(@TempDir Path tmp) throws Exception {
        long now = System.currentTimeMillis();
        FileTime old = FileTime.fromMillis(now - 2 * NativeLoader.SWEEP_MIN_AGE_MILLIS);
        UserPrincipal user = Files.getOwner(tmp);
        try (DirectoryStream<Path> listing = Files.newDirectoryStream(tmp, "zelk-natives-*")) {
            // Linux: what follows tests the form that opens relative to an opened folder
            assertTrue(listing instanceof SecureDirectoryStream, listing.getClass().getName());
        }
        Path victim = folder(tmp, "victim", old, true);
        Path planted = Files.createSymbolicLink(tmp.resolve("zelk-natives-planted"), victim);
        assertEquals(0, NativeLoader.sweep(tmp, user, now));
        assertFalse(NativeLoader.sweepByPath(planted, user, now));
        assertTrue(Files.exists(victim.resolve("bpnet_sse.dll")));

        // The race: the name flips between a link to an abandoned folder of the attacker's
        // and a link to the victim's folder, which holds no lock at all.
        Files.delete(victim.resolve(NativeLoader.LOCK_FILE));
        Path decoy = Files.createDirectory(tmp.resolve("decoy"));
        Path flipping = tmp.resolve("zelk-natives-flip");
        Path next = tmp.resolve("next");
        AtomicBoolean stop = new AtomicBoolean();
        Thread attacker = new Thread(() -> {
            for (int i = 0; !stop.get(); i++) {
                try {
                    Path lock = decoy.resolve(NativeLoader.LOCK_FILE);
                    if (Files.notExists(lock)) {
                        Files.setLastModifiedTime(Files.createFile(lock), old);
                    }
                    Files.createSymbolicLink(next, i % 2 == 0 ? decoy : victim);
                    Files.move(next, flipping, StandardCopyOption.ATOMIC_MOVE);
                } catch (IOException e) {
                    // the sweep took something the attacker made: make it again
                }
            }
        });
        attacker.start();
        for (int i = 0; i < 20_000; i++) {
            NativeLoader.sweep(tmp, user, now);
        }
        stop.set(true);
        attacker.join();
        assertTrue(Files.exists(victim.resolve("bpnet_sse.dll")));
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
