package zelk.util;

import java.io.IOException;
import java.io.InputStream;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.channels.OverlappingFileLockException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.FileTime;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * Finds and loads the native libraries that ship with this jar, for {@code zelk.util.CPUInfo}
 * and {@code zelk.neuralnet.PlainBPNSSE}.
 *
 * <p>A library is looked for in this order:
 * <ol>
 * <li>on {@code java.library.path}, with {@link System#loadLibrary};
 * <li>inside the jar, under {@code /zelk/natives/<system>-<arch>/} (for instance
 * {@code /zelk/natives/linux-x86_64/libbpnet_avx.so} or
 * {@code /zelk/natives/windows-x86_64/bpnet_avx.dll}): the file is copied into a folder that is
 * freshly created for this one load, readable only by the user, and loaded from there. Two JVMs
 * starting together therefore never share or overwrite a file. Where the system lets a loaded
 * library be deleted (Linux, macOS) the copy and its folder are deleted right after loading;
 * elsewhere (Windows) they are marked for deletion at exit, and folders left behind by JVMs that
 * have ended are removed the next time a library is extracted.
 * </ol>
 *
 * <p>Each failed attempt is described in a list supplied by the caller, so that the final
 * {@link UnsatisfiedLinkError} can say what was tried. Nothing is printed.
 */
public final class NativeLoader {
    /** Folder of the bundled libraries inside the jar. */
    public static final String RESOURCE_ROOT = "/zelk/natives/";

    /** Prefix of the extraction folders in {@code java.io.tmpdir}. */
    static final String FOLDER_PREFIX = "zelk-natives-";

    /** Held while the folder is in use; a folder whose lock can be taken is left over. */
    static final String LOCK_FILE = ".lock";

    /** Extraction folders younger than this are never swept: their JVM may be about to lock. */
    static final long SWEEP_MIN_AGE_MILLIS = 60_000;

    private static final boolean WINDOWS = isWindows(System.getProperty("os.name", ""));

    /** Locks on this JVM's extraction folders; kept until exit (Windows only). */
    private static final List<FileChannel> HELD = new ArrayList<>();

    private static boolean swept;

    private NativeLoader() {
    }

    /**
     * {@return the jar folder for this JVM's system and architecture, such as
     * {@code linux-x86_64} or {@code windows-x86_64}}
     */
    public static String platform() {
        return platform(System.getProperty("os.name", ""), System.getProperty("os.arch", ""));
    }

    static String platform(String osName, String osArch) {
        String os = osName.toLowerCase(Locale.ROOT);
        String system;
        if (os.startsWith("windows")) {
            system = "windows";
        } else if (os.startsWith("linux")) {
            system = "linux";
        } else if (os.startsWith("mac") || os.startsWith("darwin")) {
            system = "macos";
        } else {
            system = os.replaceAll("[^a-z0-9]+", "");
        }
        String arch = osArch.toLowerCase(Locale.ROOT);
        switch (arch) {
            case "amd64":
            case "x86_64":
            case "x64":
                arch = "x86_64";
                break;
            case "aarch64":
            case "arm64":
                arch = "aarch64";
                break;
            default:
                arch = arch.replaceAll("[^a-z0-9_]+", "");
        }
        return system + "-" + arch;
    }

    /**
     * {@return the jar resource that holds library {@code name} for this JVM}
     *
     * @param name the library's name without prefix or suffix, e.g. {@code bpnet_sse}
     */
    public static String resourceName(String name) {
        return RESOURCE_ROOT + platform() + "/" + System.mapLibraryName(name);
    }

    /**
     * Loads a library file as it is.
     *
     * @param path the file's absolute path
     * @param tried collects the reasons of failed attempts
     * @return a description of what was loaded, or null after adding the reason to {@code tried}
     */
    public static String loadFile(String path, List<String> tried) {
        try {
            System.load(path);
            return path;
        } catch (UnsatisfiedLinkError | SecurityException e) {
            tried.add(path + ": " + e.getMessage());
            return null;
        }
    }

    /**
     * Loads library {@code name} (without prefix or suffix, e.g. {@code cpuprobe}) from
     * {@code java.library.path} or else from the jar.
     *
     * @param name the library's name
     * @param tried collects the reasons of failed attempts
     * @return a description of where it was loaded from, or null after adding one line per failed
     *     attempt to {@code tried}
     */
    public static String load(String name, List<String> tried) {
        try {
            System.loadLibrary(name);
            return "java.library.path (" + System.mapLibraryName(name) + ")";
        } catch (UnsatisfiedLinkError | SecurityException e) {
            tried.add(System.mapLibraryName(name) + " on java.library.path: " + e.getMessage());
        }
        String resource = resourceName(name);
        try {
            if (loadBundled(resource, System.mapLibraryName(name))) {
                return "the jar (" + resource + ")";
            }
            tried.add(resource + ": not in the jar");
        } catch (IOException | UnsatisfiedLinkError | SecurityException e) {
            tried.add(resource + ": " + e);
        }
        return null;
    }

    /** False when the resource is absent; throws when extracting or loading it fails. */
    private static synchronized boolean loadBundled(String resource, String fileName)
            throws IOException {
        try (InputStream in = NativeLoader.class.getResourceAsStream(resource)) {
            if (in == null) {
                return false;
            }
            Path tmp = Paths.get(System.getProperty("java.io.tmpdir"));
            if (WINDOWS && !swept) {
                swept = true;
                sweep(tmp, System.currentTimeMillis());
            }
            // A new folder per load (only this user may enter it): nothing is shared with a
            // concurrent JVM, and nobody can swap the file between writing and loading.
            Path dir = Files.createTempDirectory(tmp, FOLDER_PREFIX);
            Path lock = dir.resolve(LOCK_FILE);
            Path file = dir.resolve(fileName);
            FileChannel held = null;
            boolean loaded = false;
            try {
                if (WINDOWS) {
                    held = FileChannel.open(lock, StandardOpenOption.CREATE_NEW,
                            StandardOpenOption.WRITE);
                    held.lock();
                }
                Files.copy(in, file);
                System.load(file.toAbsolutePath().toString());
                loaded = true;
            } finally {
                if (!WINDOWS || !loaded) {
                    // Linux keeps a loaded library mapped after its file is gone.
                    if (held != null) {
                        held.close();
                    }
                    deleteQuietly(file);
                    deleteQuietly(lock);
                    deleteQuietly(dir);
                } else {
                    // Windows refuses to delete a loaded DLL; try at exit, sweep later.
                    HELD.add(held);
                    dir.toFile().deleteOnExit();
                    lock.toFile().deleteOnExit();
                    file.toFile().deleteOnExit();
                }
            }
            return true;
        }
    }

    /**
     * Removes the extraction folders in {@code tmp} left by JVMs that have ended: those older
     * than {@link #SWEEP_MIN_AGE_MILLIS} whose lock file nobody holds.
     *
     * @return the number of folders removed
     */
    static int sweep(Path tmp, long now) {
        int removed = 0;
        try (DirectoryStream<Path> dirs = Files.newDirectoryStream(tmp, FOLDER_PREFIX + "*")) {
            for (Path dir : dirs) {
                if (sweepOne(dir, now)) {
                    removed++;
                }
            }
        } catch (IOException | SecurityException e) {
            // Leftovers are harmless; never fail a load over them.
        }
        return removed;
    }

    private static boolean sweepOne(Path dir, long now) {
        Path lock = dir.resolve(LOCK_FILE);
        try {
            FileTime made = Files.getLastModifiedTime(lock);
            if (now - made.toMillis() < SWEEP_MIN_AGE_MILLIS) {
                return false;
            }
            try (FileChannel ch = FileChannel.open(lock, StandardOpenOption.WRITE)) {
                FileLock l;
                try {
                    l = ch.tryLock();
                } catch (OverlappingFileLockException e) {
                    return false; // held by this JVM
                }
                if (l == null) {
                    return false; // held by a running JVM
                }
                try (DirectoryStream<Path> files = Files.newDirectoryStream(dir)) {
                    for (Path f : files) {
                        if (!f.getFileName().toString().equals(LOCK_FILE)) {
                            Files.delete(f); // fails for a DLL still loaded somewhere
                        }
                    }
                } finally {
                    l.release();
                }
            }
            Files.delete(lock);
            Files.delete(dir);
            return true;
        } catch (IOException | SecurityException e) {
            return false;
        }
    }

    private static void deleteQuietly(Path p) {
        try {
            Files.deleteIfExists(p);
        } catch (IOException | SecurityException e) {
            p.toFile().deleteOnExit();
        }
    }

    static boolean isWindows(String osName) {
        return osName.toLowerCase(Locale.ROOT).startsWith("windows");
    }
}
