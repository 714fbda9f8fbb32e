package zelk.neuralnet;

import java.util.Locale;
import java.util.SplittableRandom;
import java.util.regex.Pattern;
import zelk.loader.NativeLoader;
import zelk.util.CPUInfo;

/**
 * The jar's main class: shows the processor's features and the build chosen for them, then
 * evaluates a sample network on a long series of similar inputs, reports the speed and checks the
 * outputs against a plain Java evaluation.
 *
 * <pre>
 * java -jar bpnet-all.jar [--seconds S] [--checked N] [--info] [-h|--help] [--version]
 * </pre>
 * The first line names the version. The exit status is 0 when the check passes (and after
 * {@code --help} or {@code --version}), 1 when it fails, 2 when the arguments are wrong or no
 * engine can run (a build required or named by property fails to load; without such properties
 * the Java engine runs).
 */
public final class Demo {
    static final int INPUTS = 512;
    static final int HIDDEN = 64;
    static final int OUTPUTS = 8;
    /** Inputs that change per evaluation. */
    static final int CHANGES = 3;
    static final long SEED = 20240601L;
    /** The engine's table sigmoid is within about 5e-6 of the logistic; the rest is rounding. */
    static final double TOLERANCE = 1e-4;

    private Demo() {
    }

    static final String OPTIONS = String.join(System.lineSeparator(),
            "usage: java -jar bpnet-all.jar [--seconds S] [--checked N] [--info] [-h|--help]"
                    + " [--version]",
            "  --seconds S  length of the timed run in seconds, 0 to 1000000 (default 3)",
            "  --checked N  evaluations compared one by one with a plain Java evaluation before",
            "               the timed run, 0 to 1000000000 (default 2000; the engine rebuilds",
            "               its sums every 502nd)",
            "  --info       stop after the processor and build lines",
            "  -h, --help   print this text and exit",
            "  --version    print the version line and exit",
            "Numbers are plain decimals: digits, and for S a decimal point and more digits.");

    /** Plain decimals: no sign, exponent, hexadecimal, type suffix or other digits than 0-9. */
    private static final Pattern DECIMAL = Pattern.compile("[0-9]+(\\.[0-9]+)?");
    private static final Pattern WHOLE = Pattern.compile("[0-9]+");

    /**
     * Runs the demo.
     *
     * @param args the options above
     */
    public static void main(String[] args) {
        String version = NativeLoader.version(); // the jar's manifest, or the module's version
        System.out.println("bpnet " + (version != null ? version
                : "(version unknown: the classes were not loaded from bpnet-all.jar or its "
                        + "module)") + " demo");
        double seconds = 3;
        int checked = 2000;
        boolean infoOnly = false;
        try {
            for (int i = 0; i < args.length; i++) {
                switch (args[i]) {
                    case "-h":
                    case "--help":
                        System.out.println(OPTIONS);
                        return;
                    case "--version":
                        return; // the first line said it
                    case "--info":
                        infoOnly = true;
                        break;
                    case "--seconds":
                        seconds = number(args, i++, 1e6, false);
                        break;
                    case "--checked":
                        checked = (int) number(args, i++, 1e9, true);
                        break;
                    default:
                        throw new IllegalArgumentException("unknown option " + args[i]);
                }
            }
        } catch (IllegalArgumentException e) {
            System.err.println("bpnet demo: " + e.getMessage());
            System.err.println(OPTIONS);
            System.exit(2);
        }
        System.out.println("Processor: " + features());
        Variant v;
        try {
            v = Variant.loaded();
        } catch (LinkageError e) {
            System.err.println(e);
            System.exit(2);
            return;
        }
        System.out.println("bpnet build: " + v + (v.isNative() ? " (variant code " + v.code()
                + ", " + v.lanes() + " lanes, " + (v.fused() ? "fused" : "separate")
                + " multiply-add)" : " (plain Java, no natives: the outputs of the sse build)"));
        System.out.println("  " + Variant.loadInfo());
        if (infoOnly) {
            return;
        }
        System.exit(run(seconds, checked) ? 0 : 1);
    }

    /** The value of option {@code args[i]}: a number from 0 to {@code max}. */
    private static double number(String[] args, int i, double max, boolean whole) {
        if (i + 1 >= args.length) {
            throw new IllegalArgumentException(args[i] + " needs a value");
        }
        String text = args[i + 1];
        // Double.parseDouble alone would also take "1d", "0x1p3" and "1e3".
        double n = (whole ? WHOLE : DECIMAL).matcher(text).matches() ? Double.parseDouble(text)
                : Double.NaN;
        if (!(n <= max)) {
            throw new IllegalArgumentException(args[i] + " " + text + ": expected "
                    + (whole ? "a whole number" : "a number") + " from 0 to " + (long) max
                    + " in plain decimal digits" + (whole ? "" : ", such as 2.5"));
        }
        return n;
    }

    private static String features() {
        if (!NativeLoader.isX86_64()) {
            return NativeLoader.arch() + " (cpuprobe probes x86-64 processors only)";
        }
        try {
            return "SSE " + yes(CPUInfo._hasSSE()) + ", SSE2 " + yes(CPUInfo._hasSSE2())
                    + ", AVX " + yes(CPUInfo._hasAVX()) + ", FMA3 " + yes(CPUInfo._hasFMA3())
                    + " (AVX and FMA3 counted only with the operating system's support)";
        } catch (LinkageError e) {
            return "unknown, cpuprobe not loaded: " + e.getMessage();
        }
    }

    private static String yes(boolean b) {
        return b ? "yes" : "no";
    }

    private static boolean run(double seconds, int checked) {
        SplittableRandom random = new SplittableRandom(SEED);
        double[] wih = new double[(INPUTS + 1) * HIDDEN];
        double[] who = new double[(HIDDEN + 1) * OUTPUTS];
        for (int i = 0; i < wih.length; i++) {
            wih[i] = random.nextDouble(-0.25, 0.25);
        }
        for (int i = 0; i < who.length; i++) {
            who[i] = random.nextDouble(-1, 1);
        }
        // The inputs are 0 or 1; each evaluation flips a few of them, taken from a table made
        // beforehand so that the timing measures the network and not the random numbers.
        int[] flips = new int[1 << 16];
        for (int i = 0; i < flips.length; i++) {
            flips[i] = random.nextInt(INPUTS);
        }
        float[] x = new float[INPUTS];
        float[] out = new float[OUTPUTS];
        System.out.printf(Locale.ROOT, "Network: %d inputs, %d hidden units, %d outputs, random "
                + "weights (seed %d); %d inputs flip between 0 and 1 per evaluation%n",
                INPUTS, HIDDEN, OUTPUTS, SEED, CHANGES);

        try (Network net = new Network(INPUTS, HIDDEN, OUTPUTS, wih, who)) {
            int next = 0;
            double worst = 0;
            for (int k = 0; k < checked; k++) {
                for (int c = 0; c < CHANGES; c++) {
                    int i = flips[next++ & (flips.length - 1)];
                    x[i] = 1 - x[i];
                    net.setInput(i, x[i]);
                }
                net.eval();
                net.getOutputs(out);
                double[] ref = dense(wih, who, x);
                if (k < 3) {
                    System.out.println("evaluation " + (k + 1) + ": " + format(out)
                            + "   Java: " + format(ref));
                }
                worst = Math.max(worst, maxDifference(out, ref));
            }

            System.out.printf(Locale.ROOT, "Timing for %.1f s...%n", seconds);
            long start = System.nanoTime();
            long end = start + (long) (seconds * 1e9);
            long report = start + 500_000_000L;
            long count = 0;
            long now;
            do {
                for (int k = 0; k < 256; k++) {
                    for (int c = 0; c < CHANGES; c++) {
                        int i = flips[next++ & (flips.length - 1)];
                        float value = 1 - x[i];
                        x[i] = value;
                        net.setInput(i, value);
                    }
                    net.eval();
                }
                count += 256;
                now = System.nanoTime();
                if (now >= report && now < end) {
                    System.out.printf(Locale.ROOT, "  %5.1f s: %,d evaluations, %.2f million/s%n",
                            (now - start) / 1e9, count, count / ((now - start) / 1e3));
                    report += 500_000_000L;
                }
            } while (now < end);
            double elapsed = (now - start) / 1e9;
            System.out.printf(Locale.ROOT, "%,d evaluations in %.2f s: %.2f million evaluations "
                    + "per second (%.0f ns each)%n", count, elapsed, count / elapsed / 1e6,
                    elapsed * 1e9 / count);
            net.getOutputs(out);
            worst = Math.max(worst, maxDifference(out, dense(wih, who, x)));
            System.out.println("last outputs: " + format(out));

            // For comparison: the copying form, which writes the whole vector every time.
            long copyStart = System.nanoTime();
            long copyEnd = copyStart + (long) (seconds * 1e9 / 4);
            long copies = 0;
            do {
                for (int k = 0; k < 256; k++) {
                    for (int c = 0; c < CHANGES; c++) {
                        int i = flips[next++ & (flips.length - 1)];
                        x[i] = 1 - x[i];
                    }
                    net.eval(x, out);
                }
                copies += 256;
                now = System.nanoTime();
            } while (now < copyEnd);
            System.out.printf(Locale.ROOT, "copying form (whole input vector per call): %.2f "
                    + "million evaluations per second%n", copies / ((now - copyStart) / 1e3));
            worst = Math.max(worst, maxDifference(out, dense(wih, who, x)));

            boolean ok = worst <= TOLERANCE;
            System.out.printf(Locale.ROOT, "Check against a plain Java dense evaluation (%d "
                    + "evaluations and the last of each timed run): largest difference %.1e, "
                    + "tolerance %.0e: %s%n", checked, worst, TOLERANCE, ok ? "OK" : "FAILED");
            return ok;
        }
    }

    /** The network evaluated from scratch in double precision with the exact logistic. */
    static double[] dense(double[] wih, double[] who, float[] x) {
        int nInput = x.length;
        int nHidden = wih.length / (nInput + 1);
        int nOutput = who.length / (nHidden + 1);
        double[] hidden = new double[nHidden + 1];
        for (int h = 0; h < nHidden; h++) {
            double sum = wih[nInput * nHidden + h];
            for (int i = 0; i < nInput; i++) {
                sum += x[i] * wih[i * nHidden + h];
            }
            hidden[h] = logistic(sum);
        }
        hidden[nHidden] = 1;
        double[] out = new double[nOutput];
        for (int o = 0; o < nOutput; o++) {
            double sum = 0;
            for (int h = 0; h <= nHidden; h++) {
                sum += hidden[h] * who[h * nOutput + o];
            }
            out[o] = logistic(sum);
        }
        return out;
    }

    static double logistic(double x) {
        return 1 / (1 + Math.exp(-x));
    }

    private static double maxDifference(float[] a, double[] b) {
        double worst = 0;
        for (int i = 0; i < a.length; i++) {
            worst = Math.max(worst, Math.abs(a[i] - b[i]));
        }
        return worst;
    }

    private static String format(float[] v) {
        StringBuilder s = new StringBuilder();
        for (float f : v) {
            s.append(String.format(Locale.ROOT, " %.5f", f));
        }
        return s.toString().trim();
    }

    private static String format(double[] v) {
        StringBuilder s = new StringBuilder();
        for (double d : v) {
            s.append(String.format(Locale.ROOT, " %.5f", d));
        }
        return s.toString().trim();
    }
}
