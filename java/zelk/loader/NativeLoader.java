package zelk.loader;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.URI;
import java.net.URL;
import java.net.URLConnection;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.channels.FileChannel;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.SecureDirectoryStream;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.UserPrincipal;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CompletionException;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.function.Function;
import java.util.function.Supplier;
import java.util.jar.Manifest;
import zelk.util.CPUInfo;

/**
 * Loads the native libraries of this jar, each once ({@link Once}): cpuprobe for {@link CPUInfo},
 * and the bpnet build that {@code zelk.neuralnet.NativeLibrary} chooses. The file a property
 * names, the jar's copy or one on {@code java.library.path} is copied into a new folder of its own
 * (locked while in use), checked, loaded from there and asked what it is: nothing can change it
 * between check and load. Loading runs the file's code and cannot be undone, so a file that
 * answers wrong fails the load with no other candidate tried. The copy goes once loaded (Linux)
 * or at exit (Windows); the first extraction of a JVM sweeps the folders of ended JVMs.
 */
public final class NativeLoader {
    static final String RESOURCE_ROOT = "/zelk/natives/";
    public static final String TMPDIR_PROPERTY = "zelk.bpnet.tmpdir";
    public static final String PREFER_LIBRARY_PATH_PROPERTY = "zelk.bpnet.preferLibraryPath";
    public static final String CPUPROBE_LIBRARY_PROPERTY = "zelk.cpuprobe.library";
    static final String FOLDER_PREFIX = "zelk-natives-";
    static final String LOCK_FILE = ".lock";
    /** Younger folders are never swept: their JVM may be about to lock. */
    static final long SWEEP_MIN_AGE_MILLIS = 60_000;
    /** Far above any build's size; a wrong file (a device, say) cannot fill the disk. */
    static final long MAX_LIBRARY_BYTES = 64L << 20;

    private static final boolean WINDOWS = platform().startsWith("windows-");
    /** ELF e_machine of the processors the Linux libraries are built for. */
    private static final Map<String, Short> ELF_MACHINES = Map.of("x86_64", (short) 62,
            "aarch64", (short) 183);
    /** This JVM's extraction folders' locks, kept until exit (Windows). */
    private static final ConcurrentLinkedQueue<FileChannel> HELD = new ConcurrentLinkedQueue<>();
    private static final AtomicBoolean SWEPT = new AtomicBoolean();

    /** cpuprobe, loaded by CPUInfo: where it came from. */
    public static final Once<String> CPUPROBE = new Once<>("cpuprobe", CPUInfo.class,
            () -> load(new Attempts("cpuprobe"), CPUPROBE_LIBRARY_PROPERTY,
                    System.getProperty(CPUPROBE_LIBRARY_PROPERTY), List.of("cpuprobe"),
                    "To name the file, set -D" + CPUPROBE_LIBRARY_PROPERTY + "=<file>", c -> {
                        if (!CPUInfo._hasSSE2()) {
                            throw new IllegalStateException("it says this processor lacks "
                                    + "SSE2, which every x86-64 processor has");
                        }
                        return c.where;
                    }));

    private NativeLoader() {
    }

    /**
     * A library loaded once, with the outcome kept: a program can ask whether it loaded, and why
     * not, without catching errors from a class that failed to initialise. The static
     * initializer of the class that declares the natives (the owner) loads it, by
     * {@link #require()}; a question asked first initialises the owner, so that the owner's
     * initialization is always entered before this one's lock, and a loader that calls the
     * owner's natives to check the library cannot deadlock against another thread's first use
     * of the owner. Other threads wait for the outcome.
     */
    public static final class Once<T> {
        private enum State { NEW, LOADING, DONE }

        private final String library;
        private final Class<?> owner;
        private final Supplier<T> loader;
        // Guarded by this, held while loading.
        private State state = State.NEW;
        /** Once done, exactly one of the two is set. */
        private T value;
        private UnsatisfiedLinkError failure;

        public Once(String library, Class<?> owner, Supplier<T> loader) {
            this.library = library;
            this.owner = owner;
            this.loader = loader;
        }

        /**
         * Loads the library unless done: for the owner's static initializer. On the loading
         * thread itself it returns at once (the loader's check of the library is what
         * initialises the owner then).
         *
         * @throws UnsatisfiedLinkError why loading failed
         */
        public synchronized void require() {
            if (state == State.NEW) {
                state = State.LOADING;
                try {
                    value = loader.get();
                } catch (UnsatisfiedLinkError | RuntimeException e) {
                    failure = linkError(e);
                } finally {
                    state = State.DONE;
                }
            }
            if (failure != null) {
                throw failure;
            }
        }

        /** @return what loading gave, loading first if needed; null when it failed */
        public T value() {
            return failure() == null ? value : null;
        }

        /** @return why loading failed, loading first if needed; null when it did not */
        public UnsatisfiedLinkError failure() {
            if (!isDone()) {
                try {
                    Class.forName(owner.getName(), true, owner.getClassLoader());
                } catch (LinkageError | ClassNotFoundException e) {
                    failedBeforeLoading(e); // or the initializer threw the failure kept
                }
            }
            synchronized (this) {
                return state != State.DONE ? new UnsatisfiedLinkError(library
                        + " is being loaded by this thread") : failure;
            }
        }

        private synchronized boolean isDone() {
            return state == State.DONE;
        }

        private synchronized void failedBeforeLoading(Throwable e) {
            if (state == State.NEW) {
                failure = linkError(e);
                state = State.DONE;
            }
        }

        private UnsatisfiedLinkError linkError(Throwable e) {
            return e instanceof UnsatisfiedLinkError ? (UnsatisfiedLinkError) e
                    : new Attempts(library).failure(e.toString(), e);
        }
    }

    /** A file that may hold a library: the jar's copy, one on java.library.path, or named. */
    public static final class Candidate {
        /** The library name, such as bpnet_avx, or for a file named by a property bpnet. */
        public final String name;
        /** The property that names the file, or null. */
        public final String property;
        /** The jar's copy; else {@link #file} is. */
        final String resource;
        final String file;
        /** Such as {@code the jar (/zelk/natives/linux-x86_64/libbpnet_avx.so)}. */
        public final String where;

        Candidate(String name, String property, String resource, String file) {
            this.name = name;
            this.property = property;
            this.resource = resource;
            this.file = file;
            where = resource != null ? "the jar (" + resource + ")" : property != null
                    ? file + " (named by -D" + property + ")" : "java.library.path (" + file + ")";
        }

        /** What a failure names: the property and its value, or where the file is. */
        String blame() {
            return property != null ? "-D" + property + "=" + file : where;
        }
    }

    /** What loading one library tried: a line and an exception per failed attempt, and notes. */
    public static final class Attempts {
        private final String library;
        private final List<String> lines = new ArrayList<>();
        private final List<Throwable> failures = new ArrayList<>();
        private final StringBuilder notes = new StringBuilder();

        /** @param library its name in messages, such as "bpnet" */
        public Attempts(String library) {
            this.library = library;
        }

        /** @return one line per failed attempt, such as "the jar (...): why" */
        public List<String> lines() {
            return lines;
        }

        /** @param note a line for the end of the error, such as what could help; null: none */
        public void note(String note) {
            if (note != null) {
                notes.append("\n  ").append(note.replace("\n", "\n  "));
            }
        }

        void add(String line, Throwable failure) {
            lines.add(line);
            if (failure != null) {
                failures.add(failure);
            }
        }

        /** The root cause and its fix first, then the attempts, kept as suppressed, and notes. */
        public UnsatisfiedLinkError failure(String rootCause, Throwable cause) {
            UnsatisfiedLinkError e = new UnsatisfiedLinkError("cannot load " + library + ": "
                    + rootCause + (lines.isEmpty() ? "" : "\n  tried:\n    "
                            + String.join("\n    ", lines)) + notes);
            e.initCause(cause);
            failures.forEach(e::addSuppressed);
            return e;
        }
    }

    /** Writing the copy failed: the extraction folder is full, or a quota or limit is hit. */
    static final class CopyFailure extends IOException {
        private static final long serialVersionUID = 1L;

        CopyFailure(IOException cause) {
            super(cause.getMessage(), cause);
        }
    }

    /** A file that cannot be the library; the message says why. */
    static final class Refused extends IOException {
        private static final long serialVersionUID = 1L;

        Refused(String message) {
            super(message);
        }
    }

    /**
     * Loads {@code file}, named by {@code property}, or else the first of the libraries
     * {@code names} (best first) that loads from the jar or java.library.path, and asks it what
     * it is: {@code confirm} returns what the load gives, or throws a RuntimeException that says
     * what is wrong. The load fails at once with a named file that fails, with what every
     * further candidate would meet too, and with a loaded file that {@code confirm} refuses.
     * {@code hint} ends the error when none of the libraries is in the jar.
     */
    public static <T> T load(Attempts attempts, String property, String file, List<String> names,
            String hint, Function<Candidate, T> confirm) {
        List<Candidate> candidates = new ArrayList<>();
        if (file != null) {
            candidates.add(new Candidate(attempts.library, property, null, file));
        } else if (isBuiltFor()) {
            boolean pathFirst;
            try {
                pathFirst = flag(PREFER_LIBRARY_PATH_PROPERTY);
            } catch (IllegalArgumentException e) {
                throw attempts.failure(e.getMessage(), e);
            }
            names.forEach(name -> candidates.addAll(find(name, pathFirst, attempts)));
        }
        for (Candidate c : candidates) {
            if (!loadCopy(c, attempts)) {
                continue;
            }
            try {
                return confirm.apply(c);
            } catch (UnsatisfiedLinkError e) {
                throw attempts.failure(c.blame() + ": it is not a " + attempts.library
                        + " library (it lacks " + e.getMessage() + ")", e);
            } catch (RuntimeException e) {
                throw attempts.failure(c.blame() + ": " + e.getMessage(), e);
            }
        }
        if (isBuiltFor() && !isBundled(names.get(0))) { // a named file never gets here
            attempts.note(hint);
        }
        throw attempts.failure(rootCause(names.get(0)), null);
    }

    /**
     * Copies the candidate into a new extraction folder and loads the copy: true when it loaded,
     * else an attempt that says why; thrown when the load cannot go on.
     */
    private static boolean loadCopy(Candidate c, Attempts attempts) {
        String named = System.getProperty(TMPDIR_PROPERTY);
        String parent = named != null ? named : System.getProperty("java.io.tmpdir");
        String folder = parent + " (" + (named != null ? "-D" + TMPDIR_PROPERTY
                : "java.io.tmpdir") + ")";
        Path dir;
        FileChannel lock;
        try {
            Path tmp = Paths.get(parent);
            if (named != null) {
                Files.createDirectories(tmp);
            }
            dir = Files.createTempDirectory(tmp, FOLDER_PREFIX); // only this user may enter
            lock = FileChannel.open(dir.resolve(LOCK_FILE), StandardOpenOption.CREATE_NEW,
                    StandardOpenOption.WRITE);
            lock.lock();
            if (!SWEPT.getAndSet(true)) {
                sweep(tmp, Files.getOwner(dir), System.currentTimeMillis());
            }
        } catch (IOException | RuntimeException e) {
            throw fatal(attempts, c, "the extraction folder cannot be made in " + folder + ": "
                    + e + "; name a folder this user may write with -D" + TMPDIR_PROPERTY
                    + "=<folder>", e);
        }
        Path copy = dir.resolve(System.mapLibraryName(c.name));
        boolean loaded = false;
        try {
            copyChecked(c, copy);
            String path = copy.toAbsolutePath().toString();
            onLoaderThread(WINDOWS, () -> System.load(path));
            loaded = true;
        } catch (IllegalCallerException e) {
            throw fatal(attempts, c, nativeAccessHint(NativeLoader.class.getModule()), e);
        } catch (CopyFailure e) { // every other candidate would meet it too
            throw fatal(attempts, c, "the extraction folder " + folder + " cannot hold a copy of "
                    + "the library: " + e.getMessage() + "; name a folder with room with -D"
                    + TMPDIR_PROPERTY + "=<folder>", e);
        } catch (IOException | UnsatisfiedLinkError e) {
            if (String.valueOf(e.getMessage()).contains("failed to map segment")) { // glibc's
                throw fatal(attempts, c, "the extraction folder " + parent + " may be on a file "
                        + "system mounted noexec; name one that allows running programs with -D"
                        + TMPDIR_PROPERTY + "=<folder>", e);
            } else if (c.property != null) {
                throw attempts.failure(c.blame() + ": " + explain(e), e);
            }
            attempts.add(c.where + ": " + explain(e), e);
        } finally {
            remove(dir, lock, copy, loaded);
        }
        return loaded;
    }

    private static UnsatisfiedLinkError fatal(Attempts attempts, Candidate c, String rootCause,
            Throwable e) {
        attempts.add(c.where + ": " + explain(e), e);
        return attempts.failure(rootCause, e);
    }

    /** Linux keeps a loaded library mapped after its file is gone; Windows does not. */
    private static void remove(Path dir, FileChannel lock, Path copy, boolean loaded) {
        if (WINDOWS && loaded) {
            HELD.add(lock);
            for (Path p : List.of(dir, dir.resolve(LOCK_FILE), copy)) {
                p.toFile().deleteOnExit(); // done in reverse order: the copy first
            }
            return;
        }
        try {
            lock.close();
        } catch (IOException e) {
            // the sweep will see it
        }
        for (Path p : List.of(copy, dir.resolve(LOCK_FILE), dir)) {
            try {
                Files.deleteIfExists(p);
            } catch (IOException | RuntimeException e) {
                p.toFile().deleteOnExit();
            }
        }
    }

    /** Copies the candidate to {@code to}, refusing what cannot be a library of this jar. */
    static void copyChecked(Candidate c, Path to) throws IOException {
        try (InputStream in = open(c);
                OutputStream out = Files.newOutputStream(to, StandardOpenOption.CREATE_NEW)) {
            byte[] buffer = new byte[1 << 16];
            long total = 0;
            for (int n; (n = in.read(buffer)) > 0;) {
                total += n;
                if (total > MAX_LIBRARY_BYTES) {
                    throw new Refused("larger than " + (MAX_LIBRARY_BYTES >> 20) + " MiB, which "
                            + "no library of this jar is");
                }
                try {
                    out.write(buffer, 0, n);
                } catch (IOException e) {
                    throw new CopyFailure(e);
                }
            }
        }
        checkHeader(to, platform());
    }

    private static InputStream open(Candidate c) throws IOException {
        if (c.resource != null) {
            InputStream in = NativeLoader.class.getResourceAsStream(c.resource);
            if (in == null) {
                throw new Refused("not in the jar");
            }
            return in;
        } else if (c.file.isEmpty()) {
            throw new Refused("empty, where the path of a library file is expected");
        }
        Path p;
        try {
            p = Paths.get(c.file);
        } catch (InvalidPathException e) {
            throw new Refused("not a valid path (" + e.getReason() + ")");
        }
        if (Files.isDirectory(p)) {
            throw new Refused("a folder, where a library file is expected");
        } else if (Files.notExists(p)) {
            throw new Refused("no such file");
        } else if (!Files.isRegularFile(p)) { // opening a FIFO would block, a device never end
            throw new Refused("not a regular file (a device, a FIFO or a socket), where a library "
                    + "file is expected");
        }
        return Files.newInputStream(p);
    }

    /**
     * Refuses a file without the header of a shared library for the platform: ELF (64-bit,
     * little-endian, shared object, x86-64 or AArch64 as the platform says) or, for Windows, PE
     * (x86-64, a DLL).
     */
    static void checkHeader(Path file, String platform) throws IOException {
        boolean windows = platform.startsWith("windows-");
        String arch = platform.substring(platform.indexOf('-') + 1);
        Short machine = ELF_MACHINES.get(arch);
        ByteBuffer b = ByteBuffer.allocate(64).order(ByteOrder.LITTLE_ENDIAN);
        ByteBuffer pe = ByteBuffer.allocate(24).order(ByteOrder.LITTLE_ENDIAN);
        try (FileChannel ch = FileChannel.open(file)) {
            ch.read(b, 0);
            if (windows && b.position() == 64 && b.getShort(0) == 0x5a4d) { // MZ
                ch.read(pe, b.getInt(0x3c) & 0xffffffffL);
            }
        }
        boolean right = windows
                ? pe.position() == 24 && pe.getInt(0) == 0x4550 // PE\0\0
                        && pe.getShort(4) == (short) 0x8664 && (pe.getShort(22) & 0x2000) != 0
                : b.position() >= 20 && b.getInt(0) == 0x464c457f // \177ELF
                        && b.get(4) == 2 && b.get(5) == 1 // 64-bit, little-endian
                        && b.getShort(16) == 3 && machine != null // ET_DYN
                        && b.getShort(18) == machine;
        if (!right) {
            throw new Refused("not a shared library for " + platform + " (no " + (windows
                    ? "PE header of an x86-64 DLL" : "ELF header of an " + (arch.equals("aarch64")
                            ? "AArch64" : "x86-64") + " shared object") + ")");
        }
    }

    /**
     * Runs the task, on a short-lived thread of its own when asked (Windows: attaching a bpnet
     * DLL switches the loading thread to flush-to-zero, and no application thread's
     * floating-point mode may change).
     */
    static void onLoaderThread(boolean ownThread, Runnable task) {
        if (!ownThread) {
            task.run();
            return;
        }
        try {
            CompletableFuture.runAsync(task, r -> {
                Thread t = new Thread(r, "zelk-natives-loader");
                t.setDaemon(true);
                t.start();
            }).join();
        } catch (CompletionException e) {
            if (e.getCause() instanceof Error) {
                throw (Error) e.getCause();
            }
            throw (RuntimeException) e.getCause();
        }
    }

    static String explain(Throwable e) {
        return e instanceof UnsatisfiedLinkError || e instanceof Refused ? e.getMessage()
                : e.toString();
    }

    static String nativeAccessHint(Module module) {
        return "this JVM denies native access to " + (module.isNamed() ? "module "
                + module.getName() + ": run java with --enable-native-access=" + module.getName()
                + " (--enable-native-access=ALL-UNNAMED when the jar is on the class path)"
                : "the class path: run java with --enable-native-access=ALL-UNNAMED "
                        + "(--enable-native-access=zelk.bpnet when the jar is on the module path)");
    }

    /**
     * A boolean property: unset is false; true or false in any case. Any other value is refused,
     * not taken for false: whoever wrote {@code yes} or {@code 1} meant something.
     *
     * @throws IllegalArgumentException naming the property and its value
     */
    public static boolean flag(String property) {
        String value = System.getProperty(property);
        if (value == null || value.trim().equalsIgnoreCase("false")) {
            return false;
        } else if (value.trim().equalsIgnoreCase("true")) {
            return true;
        }
        throw new IllegalArgumentException("-D" + property + "=" + value
                + ": expected true or false");
    }

    /** Why no candidate loaded: none passed, or the jar lacks natives for this platform. */
    public static String rootCause(String name) {
        if (isBuiltFor() && isBundled(name)) {
            return "no file passed";
        }
        List<String> carried = bundledPlatforms();
        if (carried.contains(platform())) { // cpuprobe on AArch64
            return "the jar carries no " + System.mapLibraryName(name) + " for " + platform();
        }
        return "this JVM runs on " + platform() + (carried.isEmpty()
                ? ", and the jar carries no natives"
                : ", and the jar carries natives for " + String.join(" and ", carried) + " only");
    }

    /**
     * The files that may hold a library, in order: those on java.library.path when the jar lacks
     * it or preferLibraryPath puts them first, then the jar's copy; an attempt when none is found.
     */
    static List<Candidate> find(String name, boolean pathFirst, Attempts attempts) {
        String fileName = System.mapLibraryName(name);
        boolean bundled = isBundled(name);
        List<Candidate> list = new ArrayList<>();
        if (!bundled || pathFirst) {
            for (Path dir : libraryPath(System.getProperty("java.library.path", ""))) {
                Path f = dir.resolve(fileName);
                if (Files.isRegularFile(f)) {
                    list.add(new Candidate(name, null, null, f.toString()));
                }
            }
        }
        if (bundled) {
            list.add(new Candidate(name, null, resourceName(name), null));
        } else if (list.isEmpty()) {
            attempts.add(fileName + ": not in the jar for " + platform()
                    + ", nor on java.library.path", null);
        }
        return list;
    }

    /**
     * The absolute folders of {@code java.library.path}. Empty and relative entries would be
     * taken from the working directory (a trailing ':' in LD_LIBRARY_PATH leaves an empty one).
     */
    static List<Path> libraryPath(String value) {
        List<Path> dirs = new ArrayList<>();
        for (String entry : value.split(File.pathSeparator)) {
            try {
                Path p = Paths.get(entry);
                if (p.isAbsolute()) {
                    dirs.add(p);
                }
            } catch (InvalidPathException e) {
                // not a folder anyone can mean
            }
        }
        return dirs;
    }

    static boolean isBundled(String name) {
        return NativeLoader.class.getResource(resourceName(name)) != null;
    }

    static String resourceName(String name) {
        return RESOURCE_ROOT + platform() + "/" + System.mapLibraryName(name);
    }

    /**
     * The platforms the jar carries natives for (cpuprobe comes with every x86-64 one, neon with
     * the AArch64 one).
     */
    static List<String> bundledPlatforms() {
        List<String> found = new ArrayList<>();
        for (String p : List.of("linux-x86_64/libcpuprobe.so", "windows-x86_64/cpuprobe.dll",
                "linux-aarch64/libbpnet_neon.so")) {
            if (NativeLoader.class.getResource(RESOURCE_ROOT + p) != null) {
                found.add(p.substring(0, p.indexOf('/')));
            }
        }
        return found;
    }

    /** @return the jar folder for this JVM, such as {@code linux-x86_64} */
    public static String platform() {
        return platform(System.getProperty("os.name", ""), System.getProperty("os.arch", ""));
    }

    static String platform(String osName, String osArch) {
        String os = osName.toLowerCase(Locale.ROOT);
        String arch = osArch.toLowerCase(Locale.ROOT);
        return (os.startsWith("windows") ? "windows" : os.startsWith("linux") ? "linux"
                : os.startsWith("mac") || os.startsWith("darwin") ? "macos"
                : os.replaceAll("[^a-z0-9]+", "")) + "-"
                + (arch.matches("amd64|x86_64|x64") ? "x86_64" : arch.matches("aarch64|arm64")
                        ? "aarch64" : arch.replaceAll("[^a-z0-9_]+", ""));
    }

    /** @return whether this JVM runs on x86-64, the only processor cpuprobe is for */
    public static boolean isX86_64() {
        return arch().equals("x86_64");
    }

    /** @return the processor this JVM runs on, such as {@code x86_64} or {@code aarch64} */
    public static String arch() {
        String p = platform();
        return p.substring(p.indexOf('-') + 1);
    }

    /** @return whether this JVM runs on a processor the libraries are built for */
    public static boolean isBuiltFor() {
        return ELF_MACHINES.containsKey(arch());
    }

    /** The module's version, else the Implementation-Version of this class's jar, else null. */
    public static String version() {
        Module m = NativeLoader.class.getModule();
        if (m.isNamed()) {
            return m.getDescriptor().rawVersion().orElse(null);
        }
        URL self = NativeLoader.class.getResource("NativeLoader.class");
        String tail = NativeLoader.class.getName().replace('.', '/') + ".class";
        String s = self == null ? "" : self.toString();
        return s.endsWith(tail) ? manifestVersion(s.substring(0, s.length() - tail.length()))
                : null;
    }

    /** The Implementation-Version in the manifest of the jar ("jar:file:/x.jar!/"), or null. */
    static String manifestVersion(String base) {
        try {
            URLConnection c = URI.create(base + "META-INF/MANIFEST.MF").toURL().openConnection();
            c.setUseCaches(false);
            try (InputStream in = c.getInputStream()) {
                return new Manifest(in).getMainAttributes().getValue("Implementation-Version");
            }
        } catch (IOException | RuntimeException e) {
            return null;
        }
    }

    /**
     * Removes the extraction folders of ended JVMs (old, lock free, this user's); returns how
     * many. The folder swept may be shared: another user may plant links in it, or swap a folder
     * for a link while the sweep runs. So no link is followed, and on Linux every step opens,
     * reads and deletes relative to a folder already opened and checked.
     */
    static int sweep(Path tmp, UserPrincipal owner, long now) {
        int removed = 0;
        try (DirectoryStream<Path> dirs = Files.newDirectoryStream(tmp, FOLDER_PREFIX + "*")) {
            for (Path dir : dirs) {
                try {
                    if (dirs instanceof SecureDirectoryStream
                            ? sweepOpened((SecureDirectoryStream<Path>) dirs, dir.getFileName(),
                                    owner, now)
                            : sweepByPath(dir, owner, now)) {
                        removed++;
                    }
                } catch (IOException | RuntimeException e) {
                    // not ours, in use, or changed under us: leave it
                }
            }
        } catch (IOException | RuntimeException e) {
            // Leftovers are harmless; never fail a load over them.
        }
        return removed;
    }

    private static boolean sweepOpened(SecureDirectoryStream<Path> parent, Path name,
            UserPrincipal owner, long now) throws IOException {
        Path lockName = Paths.get(LOCK_FILE);
        try (SecureDirectoryStream<Path> dir = parent.newDirectoryStream(name,
                LinkOption.NOFOLLOW_LINKS)) { // a link fails here
            PosixFileAttributes folder = dir.getFileAttributeView(PosixFileAttributeView.class)
                    .readAttributes(); // of the folder opened, whatever its name points to now
            PosixFileAttributes lock = dir.getFileAttributeView(lockName,
                    PosixFileAttributeView.class, LinkOption.NOFOLLOW_LINKS).readAttributes();
            if (!folder.owner().equals(owner) || !isAbandoned(lock, now)) {
                return false;
            }
            try (FileChannel ch = (FileChannel) dir.newByteChannel(lockName,
                    Set.of(StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS))) {
                if (ch.tryLock() == null) {
                    return false; // held by a running JVM
                }
                for (Path f : dir) {
                    if (!f.getFileName().equals(lockName)) {
                        dir.deleteFile(f.getFileName()); // a link goes, not what it points to
                    }
                }
            } // closing the channel releases the lock
            dir.deleteFile(lockName);
        }
        parent.deleteDirectory(name); // refused for a link swapped in meanwhile
        return true;
    }

    /**
     * Where the system cannot open relative to a folder (Windows, whose temporary folder is the
     * user's own): the same checks by path, without following links or junctions.
     */
    static boolean sweepByPath(Path dir, UserPrincipal owner, long now) throws IOException {
        BasicFileAttributes folder = Files.readAttributes(dir, BasicFileAttributes.class,
                LinkOption.NOFOLLOW_LINKS);
        Path lockFile = dir.resolve(LOCK_FILE);
        if (!folder.isDirectory() || folder.isOther()
                || !Files.getOwner(dir, LinkOption.NOFOLLOW_LINKS).equals(owner)
                || !isAbandoned(Files.readAttributes(lockFile, BasicFileAttributes.class,
                        LinkOption.NOFOLLOW_LINKS), now)) {
            return false;
        }
        try (FileChannel ch = FileChannel.open(lockFile, StandardOpenOption.WRITE,
                LinkOption.NOFOLLOW_LINKS)) {
            if (ch.tryLock() == null) {
                return false;
            }
            try (DirectoryStream<Path> files = Files.newDirectoryStream(dir,
                    f -> !f.equals(lockFile))) {
                for (Path f : files) {
                    Files.delete(f); // fails for a DLL still loaded somewhere
                }
            }
        }
        Files.delete(lockFile);
        Files.delete(dir);
        return true;
    }

    private static boolean isAbandoned(BasicFileAttributes lock, long now) {
        return lock.isRegularFile()
                && now - lock.lastModifiedTime().toMillis() >= SWEEP_MIN_AGE_MILLIS;
    }
}
