package zelk.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.net.URISyntaxException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.TimeUnit;

/**
 * A child JVM of a test (or a command that ends in one: under {@code sh -c 'ulimit ...'},
 * {@code unshare} or qemu), so that a crash, a file-size limit or a fresh set of properties stays
 * out of the JVM that runs the tests. It starts at once, so that children run side by side; its
 * standard output and error are read as it runs, each apart, so that a full pipe never stalls
 * it; {@link #finish()} waits for it, within a time limit.
 */
public final class ChildJvm {
    /** What -Xcheck:jni prints, with exit status 0 still, for a JNI call made wrongly. */
    public static final String JNI_WARNING = "WARNING in native method";
    /** Longer than the slowest child (a demo under qemu), short of hanging the run. */
    private static final long TIMEOUT_SECONDS = 300;

    private final List<String> command;
    private final Process process;
    private final Drain out;
    private final Drain err;
    private int status = -1;

    private ChildJvm(ProcessBuilder builder) throws IOException {
        command = builder.command();
        process = builder.start();
        out = new Drain(process.getInputStream());
        err = new Drain(process.getErrorStream());
    }

    /** Starts the command. */
    public static ChildJvm start(ProcessBuilder builder) throws IOException {
        return new ChildJvm(builder);
    }

    /** Starts the command. */
    public static ChildJvm start(List<String> command) throws IOException {
        return new ChildJvm(new ProcessBuilder(command));
    }

    /** The launcher of the JVM that runs the tests. */
    public static String java() {
        return Paths.get(System.getProperty("java.home"), "bin", "java").toString();
    }

    /** {@code java <options> -cp <classPath> <main> <args>}, with this JVM's launcher. */
    public static List<String> java(List<String> options, String classPath, Class<?> main,
            String... args) {
        List<String> command = new ArrayList<>(List.of(java()));
        command.addAll(options);
        command.addAll(List.of("-cp", classPath, main.getName()));
        command.addAll(List.of(args));
        return command;
    }

    /**
     * The class path of these classes: the jar or folder each came from, once each. The JUnit
     * launcher loads the tests itself, so java.class.path does not name them.
     */
    public static String classPath(Class<?>... classes) {
        Set<String> entries = new LinkedHashSet<>();
        for (Class<?> c : classes) {
            try {
                entries.add(Paths.get(c.getProtectionDomain().getCodeSource().getLocation()
                        .toURI()).toString());
            } catch (URISyntaxException e) {
                throw new IllegalStateException(e);
            }
        }
        return String.join(File.pathSeparator, entries);
    }

    /** The {@code -D} options of those of these properties that this JVM has. */
    public static List<String> forwarded(String... properties) {
        List<String> options = new ArrayList<>();
        for (String p : properties) {
            if (System.getProperty(p) != null) {
                options.add("-D" + p + "=" + System.getProperty(p));
            }
        }
        return options;
    }

    /** Waits; returns "exit &lt;status&gt;", a line end, then standard output and error. */
    public String finish() throws IOException, InterruptedException {
        if (!process.waitFor(TIMEOUT_SECONDS, TimeUnit.SECONDS)) {
            process.destroyForcibly();
            throw new AssertionError("timed out after " + TIMEOUT_SECONDS + " s: " + command);
        }
        status = process.exitValue();
        return "exit " + status + "\n" + out() + err();
    }

    /**
     * Waits, and fails unless the child exited with status 0 and without a JNI warning (it runs
     * under -Xcheck:jni, or the check cannot fail); returns what {@link #finish()} returns.
     */
    public String finishCleanly() throws IOException, InterruptedException {
        String result = finish();
        assertEquals(0, status, "the child JVM failed: " + command + "\n" + result);
        assertFalse(result.contains(JNI_WARNING), result);
        return result;
    }

    /** The exit status, once finished. */
    public int status() {
        return status;
    }

    /** Standard output, once finished. */
    public String out() throws IOException, InterruptedException {
        return out.text();
    }

    /** Standard error, once finished. */
    public String err() throws IOException, InterruptedException {
        return err.text();
    }

    /** Reads a stream of the child to its end, on a thread of its own. */
    private static final class Drain extends Thread {
        private final InputStream in;
        private byte[] bytes;
        private IOException failure;

        Drain(InputStream in) {
            this.in = in;
            setDaemon(true);
            start();
        }

        @Override
        public void run() {
            try (InputStream s = in) {
                bytes = s.readAllBytes();
            } catch (IOException e) {
                failure = e;
            }
        }

        String text() throws IOException, InterruptedException {
            join();
            if (failure != null) {
                throw failure;
            }
            return new String(bytes, StandardCharsets.UTF_8);
        }
    }
}
