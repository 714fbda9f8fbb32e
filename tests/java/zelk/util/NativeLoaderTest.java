package zelk.util;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.channels.FileChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.FileTime;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;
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
    }

    /** This JVM has loaded cpuprobe from the jar: no property, no java.library.path entry. */
    @Test
    void probeLoadsFromTheJar() {
        assertNull(System.getProperty(CPUInfo.LIBRARY_PROPERTY));
        assertTrue(CPUInfo._hasSSE2(), "every x86-64 processor has SSE2");
    }

    @Test
    void missingLibraryReportsEveryAttempt() {
        List<String> tried = new ArrayList<>();
        assertNull(NativeLoader.load("zelk_absent", tried));
        assertEquals(2, tried.size(), tried.toString());
        assertTrue(tried.get(0).startsWith("libzelk_absent.so on java.library.path: "), tried.get(0));
        assertEquals("/zelk/natives/linux-x86_64/libzelk_absent.so: not in the jar", tried.get(1));

        assertNull(NativeLoader.loadFile("/nonexistent/libx.so", tried));
        assertTrue(tried.get(2).startsWith("/nonexistent/libx.so: "), tried.get(2));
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
