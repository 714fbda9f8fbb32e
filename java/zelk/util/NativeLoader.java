package zelk.util;

import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.net.JarURLConnection;
import java.net.URI;
import java.net.URL;
import java.net.URLConnection;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.channels.OverlappingFileLockException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.FileTime;
import java.util.ArrayList;
import java.util.Enumeration;
import java.util.List;
import java.util.Locale;
import java.util.TreeSet;
import java.util.concurrent.Callable;
import java.util.function.Function;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import java.util.jar.Manifest;

/**
 * Loads the native libraries of this jar: one build of {@code bpnet} for
 * {@code zelk.neuralnet.PlainBPNSSE}, and {@code cpuprobe} for {@link CPUInfo}. Each is loaded
 * when its class is first used; nothing is printed. Its methods serve this jar's own classes;
 * programs ask {@code zelk.neuralnet.Variant} ({@code isAvailable()}, {@code loadInfo()}).
 *
 * <h2>Which bpnet build</h2>
 * <ol>
 * <li>{@code -Dzelk.bpnet.library=<file>}: that file and nothing else, refused unless it is a
 * bpnet build this processor can run.
 * <li>{@code -Dzelk.bpnet.variant=sse|avx|ssefma|avxfma}: that build, refused when the processor
 * or the operating system lacks what it needs (see {@code zelk.neuralnet.Variant}).
 * <li>Otherwise the fastest build this machine runs: {@code avxfma} when AVX and FMA3 are usable,
 * else {@code avx} when AVX is, else {@code sse}; the slower runnable builds follow in case one
 * fails to load. AVX and FMA3 count as usable when both cpuprobe and the JVM's own flags
 * {@code UseAVX} and {@code UseFMA} say so (a JVM run with {@code -XX:UseAVX=0} gets {@code sse}).
 * </ol>
 *
 * <h2>Where a library comes from</h2>
 * A library named by a property ({@code zelk.bpnet.library}, {@code zelk.cpuprobe.library}) comes
 * from that file only. Otherwise the copy bundled in the jar under
 * {@code /zelk/natives/<system>-<arch>/} (such as {@code linux-x86_64/libbpnet_avx.so} or
 * {@code windows-x86_64/bpnet_avx.dll}) comes first. {@code java.library.path} is searched only
 * for a library the jar does not carry for this platform, or before the jar when
 * {@code -Dzelk.bpnet.preferLibraryPath=true}; its empty entries are skipped (the JDK would take
 * them as the working directory, and {@code LD_LIBRARY_PATH=/opt/x:} leaves one).
 *
 * <h2>Checked before use</h2>
 * A file from outside the jar (a named file, or one found on {@code java.library.path}) is first
 * loaded into a throwaway class loader of its own and asked what it is (a bpnet file its variant
 * code, which must match its name and be runnable here; a cpuprobe file one feature query). Only
 * a file that answers right is then loaded for this jar's classes; one that does not is skipped,
 * and the next candidate tried. The jar's own files are loaded by their names and confirmed once
 * loaded. On Java 22 and later the throwaway class lies in an unnamed module: a modular program
 * that takes its natives from outside the jar also passes
 * {@code --enable-native-access=ALL-UNNAMED}. The JVM never unloads a library from a class
 * loader, and binds each native method, at its first call, to whichever of the loader's libraries
 * exports its name first in an order of its own: a wrong build loaded beside the right one could
 * serve some of the calls.
 *
 * <h2>Extraction</h2>
 * A bundled library is copied into a folder created for this one load, readable only by the user,
 * in {@code -Dzelk.bpnet.tmpdir} (created if missing) or else {@code java.io.tmpdir}, and loaded
 * from there: two JVMs starting together never share or overwrite a file. That folder must allow
 * running programs: on a file system mounted {@code noexec} loading fails ("failed to map
 * segment"). Where the system lets a loaded library be deleted (Linux) the copy and its folder go
 * right after loading; on Windows they are deleted at exit, and folders left behind by JVMs that
 * have ended are removed the next time a library is extracted.
 *
 * <h2>Windows</h2>
 * Attaching a bpnet DLL switches the thread that loads it to flush-to-zero and
 * denormals-are-zero. This loader therefore runs every {@link System#load} on a short-lived thread
 * of its own, so that no application thread's floating-point mode changes: evaluation on
 * application threads keeps Java's (and Linux's) gradual underflow.
 *
 * <h2>Logging</h2>
 * Loading bpnet logs one line at {@code DEBUG} through {@link System.Logger} {@code zelk.bpnet}:
 * the build, why it was chosen and where it came from, as the first line of
 * {@code Variant.loadInfo()}.
 */
public final class NativeLoader {
    /** Folder of the bundled libraries inside the jar. */
    public static final String RESOURCE_ROOT = "/zelk/natives/";

    /** System property: the folder to extract bundled libraries into. */
    public static final String TMPDIR_PROPERTY = "zelk.bpnet.tmpdir";

    /** System property: {@code true} searches {@code java.library.path} before the jar. */
    public static final String PREFER_LIBRARY_PATH_PROPERTY = "zelk.bpnet.preferLibraryPath";

    /** System property: the cpuprobe library file to load instead of the jar's. */
    public static final String CPUPROBE_LIBRARY_PROPERTY = "zelk.cpuprobe.library";

    /** Prefix of the extraction folders. */
    static final String FOLDER_PREFIX = "zelk-natives-";

    /** Held while the folder is in use; a folder whose lock can be taken is left over. */
    static final String LOCK_FILE = ".lock";

    /** Extraction folders younger than this are never swept: their JVM may be about to lock. */
    static final long SWEEP_MIN_AGE_MILLIS = 60_000;

    /** What glibc says when a file system mounted noexec refuses to map a library. */
    static final String NOEXEC_SYMPTOM = "failed to map segment";

    private static final boolean WINDOWS = isWindows(System.getProperty("os.name", ""));

    private static final boolean OWN_LOADING_THREAD =
            loadsOnOwnThread(System.getProperty("os.name", ""));

    /** Locks on this JVM's extraction folders; kept until exit (Windows only). */
    private static final List<FileChannel> HELD = new ArrayList<>();

    private static boolean swept;

    /** cpuprobe: where it was loaded from (a String) or why not (an UnsatisfiedLinkError). */
    private static volatile Object cpuProbe;

    private NativeLoader() {
    }

    /**
     * The jar folder for this JVM's system and architecture, such as {@code linux-x86_64} or
     * {@code windows-x86_64}.
     *
     * @return the folder name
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
     * Whether this JVM runs on an x86-64 processor, the only one the libraries are built for.
     *
     * @return true on x86-64
     */
    public static boolean isX86_64() {
        return platform().endsWith("-x86_64");
    }

    /**
     * The jar resource that holds a library for this JVM.
     *
     * @param name the library name without prefix or suffix, such as {@code bpnet_sse}
     * @return the resource name, such as {@code /zelk/natives/linux-x86_64/libbpnet_sse.so}
     */
    public static String resourceName(String name) {
        return RESOURCE_ROOT + platform() + "/" + System.mapLibraryName(name);
    }

    /**
     * The platform folders that the jar (or class folder) holding this class carries natives
     * for, such as {@code [linux-x86_64, windows-x86_64]}; empty when none or when they cannot
     * be listed.
     *
     * @return the folder names, sorted
     */
    public static List<String> bundledPlatforms() {
        String base = codeBase();
        TreeSet<String> found = new TreeSet<>();
        String root = RESOURCE_ROOT.substring(1);
        try {
            if (base != null && base.startsWith("jar:")) {
                JarURLConnection c = (JarURLConnection) URI.create(base).toURL().openConnection();
                c.setUseCaches(false);
                try (JarFile jar = c.getJarFile()) {
                    for (Enumeration<JarEntry> e = jar.entries(); e.hasMoreElements();) {
                        String n = e.nextElement().getName();
                        int slash = n.indexOf('/', root.length());
                        if (n.startsWith(root) && slash > root.length()) {
                            found.add(n.substring(root.length(), slash));
                        }
                    }
                }
            } else if (base != null && base.startsWith("file:")) {
                Path dir = Paths.get(URI.create(base)).resolve(root);
                try (DirectoryStream<Path> s = Files.newDirectoryStream(dir, Files::isDirectory)) {
                    s.forEach(p -> found.add(p.getFileName().toString()));
                }
            }
        } catch (IOException | RuntimeException e) {
            // Only a message depends on it.
        }
        return new ArrayList<>(found);
    }

    /**
     * The {@code Implementation-Version} of the jar holding this class.
     *
     * @return the version, or null when unknown (for instance for classes not from a jar)
     */
    public static String version() {
        String base = codeBase();
        return base == null ? null : manifestVersion(base);
    }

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

    /** The URL of the jar ("jar:file:/x.jar!/") or folder this class came from, or null. */
    private static String codeBase() {
        URL self = NativeLoader.class.getResource("NativeLoader.class");
        String tail = NativeLoader.class.getName().replace('.', '/') + ".class";
        String s = self == null ? "" : self.toString();
        return s.endsWith(tail) ? s.substring(0, s.length() - tail.length()) : null;
    }

    /**
     * The directories of {@code java.library.path} in order, without its empty entries.
     *
     * @param value the property's value
     * @return the directories
     */
    static List<Path> libraryPath(String value) {
        List<Path> dirs = new ArrayList<>();
        for (String entry : value.split(File.pathSeparator)) {
            try {
                if (!entry.isEmpty()) {
                    dirs.add(Paths.get(entry));
                }
            } catch (InvalidPathException e) {
                // not a directory anyone can mean
            }
        }
        return dirs;
    }

    /** A file that may hold a library: the jar's copy, on java.library.path, or named. */
    public static final class Candidate {
        /** The jar resource, or null for a file outside the jar. */
        private final String resource;
        /** The file; for the jar's copy its name in the extraction folder. */
        private final Path file;
        private final String where;

        private Candidate(String resource, Path file, String where) {
            this.resource = resource;
            this.file = file;
            this.where = where;
        }

        /**
         * The file named by a system property.
         *
         * @param file the file
         * @param property the property's name
         * @return the candidate
         */
        public static Candidate named(String file, String property) {
            return new Candidate(null, Paths.get(file), file + " (named by -D" + property + ")");
        }

        /**
         * Where the file comes from, such as
         * {@code the jar (/zelk/natives/linux-x86_64/libbpnet_avx.so)}.
         *
         * @return the description
         */
        public String where() {
            return where;
        }

        @Override
        public String toString() {
            return where;
        }
    }

    /**
     * The files that may hold a library, in the order to try: the jar's copy, or the files on
     * {@code java.library.path} when the jar has none for this platform or when
     * {@code zelk.bpnet.preferLibraryPath} puts them first.
     *
     * @param name the library name without prefix or suffix
     * @param tried gets a line when the library is found nowhere
     * @return the candidates, possibly none
     */
    public static List<Candidate> find(String name, List<String> tried) {
        String resource = resourceName(name);
        String fileName = System.mapLibraryName(name);
        boolean bundled = NativeLoader.class.getResource(resource) != null;
        boolean preferPath = Boolean.getBoolean(PREFER_LIBRARY_PATH_PROPERTY);
        List<Candidate> list = new ArrayList<>();
        if (preferPath || !bundled) {
            for (Path dir : libraryPath(System.getProperty("java.library.path", ""))) {
                Path f = dir.resolve(fileName);
                if (Files.isRegularFile(f)) {
                    list.add(new Candidate(null, f, "java.library.path (" + f + ")"));
                }
            }
        }
        if (bundled) {
            list.add(new Candidate(resource, Paths.get(fileName), "the jar (" + resource + ")"));
        } else if (list.isEmpty()) {
            tried.add(fileName + ": not in the jar for " + platform()
                    + ", nor on java.library.path");
        }
        return list;
    }

    /**
     * How a file shows that it is the library wanted: its answer to a static native method
     * without arguments of the class whose natives it implements.
     */
    public static final class Check {
        final String className;
        final String method;
        final String descriptor;
        final Function<Object, String> refusal;

        /**
         * A check.
         *
         * @param className the class declaring the natives, such as {@code zelk.util.CPUInfo}
         * @param method a static native method of it without arguments
         * @param descriptor its descriptor: {@code ()I} or {@code ()Z}
         * @param refusal from the method's answer, null for the right library, else why not
         */
        public Check(String className, String method, String descriptor,
                Function<Object, String> refusal) {
            this.className = className;
            this.method = method;
            this.descriptor = descriptor;
            this.refusal = refusal;
        }
    }

    /**
     * Loads a candidate for this jar's classes once a copy of it has passed the check in a class
     * loader of its own.
     *
     * @param c the candidate
     * @param check what it must answer
     * @return null when it is loaded; else why not, and nothing was loaded for this jar's classes
     */
    public static String load(Candidate c, Check check) {
        Folder extracted = null;
        boolean loaded = false;
        try {
            Path file = c.file;
            if (c.resource != null) {
                extracted = Folder.create();
                file = extracted.dir.resolve(c.file);
                try (InputStream in = NativeLoader.class.getResourceAsStream(c.resource)) {
                    if (in == null) {
                        return "not in the jar";
                    }
                    Files.copy(in, file);
                }
            }
            // The jar's own natives are known by their names and confirmed once loaded; any
            // other file is asked in a class loader of its own first. (On Java 22 and later that
            // throwaway class sits in an unnamed module, which a modular program must then allow
            // native access too.)
            String refusal = c.resource != null ? null : probe(file, check);
            if (refusal != null) {
                return refusal;
            }
            String path = file.toAbsolutePath().toString();
            onLoaderThread(OWN_LOADING_THREAD, () -> {
                System.load(path);
                return null;
            });
            loaded = true;
            return null;
        } catch (Exception | LinkageError e) {
            return explain(e);
        } finally {
            if (extracted != null) {
                extracted.close(loaded);
            }
        }
    }

    /** Loads a copy of the file into a throwaway class loader and asks it; null when right. */
    private static String probe(Path file, Check check) throws Exception {
        Folder folder = Folder.create();
        boolean loaded = false;
        try {
            Path copy = folder.dir.resolve(file.getFileName());
            Files.copy(file, copy);
            Class<?> c = new ProbeLoader().define(check.className,
                    probeClass(check.className, check.method, check.descriptor));
            Method load = c.getMethod("load", String.class);
            Method ask = c.getMethod(check.method);
            Object[] answer = new Object[1];
            String missing = onLoaderThread(OWN_LOADING_THREAD, () -> {
                invoke(load, copy.toAbsolutePath().toString());
                try {
                    answer[0] = invoke(ask);
                    return null;
                } catch (UnsatisfiedLinkError e) {
                    return "it is not a library of " + check.className + " (it lacks "
                            + e.getMessage() + ")";
                }
            });
            loaded = true;
            return missing != null ? missing : check.refusal.apply(answer[0]);
        } finally {
            folder.close(loaded);
        }
    }

    /** Calls a static method, throwing what it throws. */
    private static Object invoke(Method m, Object... args) throws Exception {
        try {
            return m.invoke(null, args);
        } catch (InvocationTargetException e) {
            Throwable t = e.getCause();
            if (t instanceof Error) {
                throw (Error) t;
            }
            throw (Exception) t;
        }
    }

    /** Defines the classes that probe a library, each in a class loader of its own. */
    private static final class ProbeLoader extends ClassLoader {
        ProbeLoader() {
            super(null);
        }

        Class<?> define(String name, byte[] bytes) {
            return defineClass(name, bytes, 0, bytes.length);
        }
    }

    /**
     * The class file of {@code public final class <className>} with
     * {@code public static native <descriptor> <method>()} and
     * {@code public static void load(String f) { System.load(f); }}: a library loaded from there
     * belongs to the class's own loader, and the native method binds to it.
     */
    static byte[] probeClass(String className, String method, String descriptor) {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        try (DataOutputStream out = new DataOutputStream(bytes)) {
            out.writeInt(0xCAFEBABE);
            out.writeShort(0);
            out.writeShort(52); // Java 8: a method without branches needs no stack map
            out.writeShort(14); // constant pool: entries 1 to 13
            utf8(out, className.replace('.', '/')); // 1
            classRef(out, 1); // 2
            utf8(out, "java/lang/Object"); // 3
            classRef(out, 3); // 4
            utf8(out, method); // 5
            utf8(out, descriptor); // 6
            utf8(out, "load"); // 7
            utf8(out, "(Ljava/lang/String;)V"); // 8
            utf8(out, "Code"); // 9
            utf8(out, "java/lang/System"); // 10
            classRef(out, 10); // 11
            out.writeByte(12); // 12: NameAndType load (String)void
            out.writeShort(7);
            out.writeShort(8);
            out.writeByte(10); // 13: Methodref System.load
            out.writeShort(11);
            out.writeShort(12);
            out.writeShort(0x0031); // public final super
            out.writeShort(2);
            out.writeShort(4);
            out.writeShort(0); // interfaces
            out.writeShort(0); // fields
            out.writeShort(2); // methods
            out.writeShort(0x0109); // public static native
            out.writeShort(5);
            out.writeShort(6);
            out.writeShort(0);
            out.writeShort(0x0009); // public static
            out.writeShort(7);
            out.writeShort(8);
            out.writeShort(1);
            out.writeShort(9); // Code
            out.writeInt(17);
            out.writeShort(1); // max stack
            out.writeShort(1); // max locals
            out.writeInt(5);
            out.write(new byte[] {0x2a, (byte) 0xb8, 0, 13, (byte) 0xb1}); // aload_0 invokestatic
            out.writeShort(0); // exception table
            out.writeShort(0); // code attributes
            out.writeShort(0); // class attributes
        } catch (IOException e) {
            throw new AssertionError(e); // never from a byte array
        }
        return bytes.toByteArray();
    }

    private static void utf8(DataOutputStream out, String s) throws IOException {
        out.writeByte(1);
        out.writeUTF(s);
    }

    private static void classRef(DataOutputStream out, int name) throws IOException {
        out.writeByte(7);
        out.writeShort(name);
    }

    /**
     * Whether this loader runs {@link System#load} on a short-lived thread of its own: on
     * Windows, where attaching a bpnet DLL changes the floating-point mode of the loading thread.
     */
    static boolean loadsOnOwnThread(String osName) {
        return isWindows(osName);
    }

    /** Runs the task on a new thread when asked (waiting for it), else on this one. */
    @SuppressWarnings("unchecked")
    static <T> T onLoaderThread(boolean ownThread, Callable<T> task) throws Exception {
        if (!ownThread) {
            return task.call();
        }
        Object[] result = new Object[1];
        Throwable[] failure = new Throwable[1];
        Thread t = new Thread(() -> {
            try {
                result[0] = task.call();
            } catch (Throwable e) {
                failure[0] = e;
            }
        }, "zelk-natives-loader");
        t.setDaemon(true);
        t.start();
        boolean interrupted = false;
        while (true) {
            try {
                t.join();
                break;
            } catch (InterruptedException e) {
                interrupted = true;
            }
        }
        if (interrupted) {
            Thread.currentThread().interrupt();
        }
        if (failure[0] instanceof Error) {
            throw (Error) failure[0];
        }
        if (failure[0] != null) {
            throw (Exception) failure[0];
        }
        return (T) result[0];
    }

    /** The message of a failed load, with a hint where a noexec folder is the likely cause. */
    static String explain(Throwable e) {
        String m = e instanceof UnsatisfiedLinkError ? e.getMessage() : e.toString();
        if (m != null && m.contains(NOEXEC_SYMPTOM)) {
            m += " (" + noexecHint() + ")";
        }
        return m;
    }

    /**
     * The likely cause of a library that cannot be mapped, and the way out.
     *
     * @return the hint, naming the extraction folder
     */
    public static String noexecHint() {
        return "the extraction folder " + tmpdirQuietly() + " may be on a file system mounted "
                + "noexec; name one that allows running programs with -D" + TMPDIR_PROPERTY
                + "=<folder>";
    }

    private static String tmpdirQuietly() {
        String dir = System.getProperty(TMPDIR_PROPERTY);
        return dir != null ? dir : System.getProperty("java.io.tmpdir");
    }

    /**
     * The error for a library that could not be loaded: the root cause, then the attempts.
     *
     * @param library the library, such as {@code bpnet}
     * @param rootCause why, in a few words
     * @param tried one line per attempt
     * @param notes further lines, such as what could help; null ones are left out
     * @return the error
     */
    public static UnsatisfiedLinkError failure(String library, String rootCause,
            List<String> tried, String... notes) {
        StringBuilder m = new StringBuilder("cannot load ").append(library).append(": ")
                .append(rootCause);
        if (!tried.isEmpty()) {
            m.append("\n  tried:\n    ").append(String.join("\n    ", tried));
        }
        for (String note : notes) {
            if (note != null) {
                m.append("\n  ").append(note);
            }
        }
        return new UnsatisfiedLinkError(m.toString());
    }

    /**
     * The root cause of a library found nowhere or failing everywhere: the platform against
     * what the jar carries, a noexec extraction folder, or else that no file passed.
     *
     * @param name the library name without prefix or suffix
     * @param tried the attempts
     * @return the cause, in a few words
     */
    public static String rootCause(String name, List<String> tried) {
        if (!isX86_64() || NativeLoader.class.getResource(resourceName(name)) == null) {
            List<String> carried = bundledPlatforms();
            return "this JVM runs on " + platform() + (carried.isEmpty()
                    ? ", and the jar carries no natives"
                    : ", and the jar carries natives for " + String.join(" and ", carried)
                            + " only");
        }
        for (String t : tried) {
            if (t.contains(NOEXEC_SYMPTOM)) {
                return noexecHint();
            }
        }
        return "no file passed";
    }

    /**
     * Loads cpuprobe; called by {@link CPUInfo}'s static initializer.
     *
     * @throws UnsatisfiedLinkError when it cannot be loaded; the error is kept for
     *     {@link #cpuProbeUnavailabilityCause()}
     */
    public static void loadCpuProbe() {
        Object outcome;
        try {
            outcome = findCpuProbe();
        } catch (UnsatisfiedLinkError e) {
            outcome = e;
        } catch (RuntimeException e) {
            outcome = new UnsatisfiedLinkError("cannot load cpuprobe: " + e);
        }
        cpuProbe = outcome;
        if (outcome instanceof UnsatisfiedLinkError) {
            throw (UnsatisfiedLinkError) outcome;
        }
    }

    private static String findCpuProbe() {
        Check check = new Check("zelk.util.CPUInfo", "_hasSSE2", "()Z", answer -> null);
        List<String> tried = new ArrayList<>();
        String named = System.getProperty(CPUPROBE_LIBRARY_PROPERTY);
        if (named != null) {
            Candidate c = Candidate.named(named, CPUPROBE_LIBRARY_PROPERTY);
            String why = load(c, check);
            if (why != null) {
                throw failure("cpuprobe", c.where() + ": " + why, tried);
            }
            return c.where();
        }
        if (isX86_64()) {
            for (Candidate c : find("cpuprobe", tried)) {
                String why = load(c, check);
                if (why == null) {
                    return c.where();
                }
                tried.add(c.where() + ": " + why);
            }
        }
        boolean bundled = NativeLoader.class.getResource(resourceName("cpuprobe")) != null;
        throw failure("cpuprobe", rootCause("cpuprobe", tried), tried, !isX86_64() || bundled
                ? null : "To name the file, set -D" + CPUPROBE_LIBRARY_PROPERTY + "=<file>");
    }

    /**
     * Where cpuprobe was loaded from, loading it first if needed; never throws.
     *
     * @return such as {@code the jar (/zelk/natives/linux-x86_64/libcpuprobe.so)}, or null when
     *     it could not be loaded
     */
    public static String cpuProbeSource() {
        Object o = cpuProbeOutcome();
        return o instanceof String ? (String) o : null;
    }

    /**
     * Why cpuprobe could not be loaded, loading it first if needed; never throws.
     *
     * @return the error, with every attempt, or null when it is loaded
     */
    public static Throwable cpuProbeUnavailabilityCause() {
        Object o = cpuProbeOutcome();
        return o instanceof Throwable ? (Throwable) o : null;
    }

    private static Object cpuProbeOutcome() {
        if (cpuProbe == null) {
            try {
                Class.forName("zelk.util.CPUInfo", true, NativeLoader.class.getClassLoader());
            } catch (LinkageError e) {
                if (cpuProbe == null) {
                    return e; // failed before loading could start
                }
            } catch (ClassNotFoundException e) {
                return new NoClassDefFoundError(e.toString());
            }
        }
        Object o = cpuProbe;
        return o != null ? o : new UnsatisfiedLinkError("cpuprobe is being loaded by this thread");
    }

    /** A fresh extraction folder, only this user's. */
    private static final class Folder {
        final Path dir;
        final Path lock;
        final FileChannel held;

        private Folder(Path dir, Path lock, FileChannel held) {
            this.dir = dir;
            this.lock = lock;
            this.held = held;
        }

        static Folder create() throws IOException {
            String named = System.getProperty(TMPDIR_PROPERTY);
            Path tmp = Paths.get(named != null ? named : System.getProperty("java.io.tmpdir"));
            if (named != null) {
                Files.createDirectories(tmp);
            }
            synchronized (HELD) {
                if (WINDOWS && !swept) {
                    swept = true;
                    sweep(tmp, System.currentTimeMillis());
                }
            }
            // Only this user may enter: nobody can swap a file between writing and loading.
            Path dir = Files.createTempDirectory(tmp, FOLDER_PREFIX);
            Path lock = dir.resolve(LOCK_FILE);
            FileChannel held = null;
            if (WINDOWS) {
                held = FileChannel.open(lock, StandardOpenOption.CREATE_NEW,
                        StandardOpenOption.WRITE);
                held.lock();
            }
            return new Folder(dir, lock, held);
        }

        /** Linux keeps a loaded library mapped after its file is gone; Windows does not. */
        void close(boolean loaded) {
            List<Path> files = new ArrayList<>();
            try (DirectoryStream<Path> s = Files.newDirectoryStream(dir)) {
                s.forEach(f -> {
                    if (!f.equals(lock)) {
                        files.add(f);
                    }
                });
            } catch (IOException e) {
                // then only the folder itself is tried
            }
            if (WINDOWS && loaded) {
                synchronized (HELD) {
                    HELD.add(held);
                }
                // deleteOnExit goes in reverse order: the files, then the lock, then the folder
                dir.toFile().deleteOnExit();
                lock.toFile().deleteOnExit();
                for (Path f : files) {
                    f.toFile().deleteOnExit();
                }
                return;
            }
            try {
                if (held != null) {
                    held.close();
                }
            } catch (IOException e) {
                // the sweep will see it
            }
            for (Path f : files) {
                deleteQuietly(f);
            }
            deleteQuietly(lock);
            deleteQuietly(dir);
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
