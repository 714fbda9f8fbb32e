package zelk.bench;

import java.io.IOException;
import java.io.PrintWriter;
import java.math.BigDecimal;
import java.math.MathContext;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.TreeMap;
import zelk.neuralnet.Variant;

/**
 * Gathers one run's raw results (Google Benchmark CSV of every build and of the OpenBLAS
 * baseline, the Java harnesses' CSV of every build), prints the table and the ratios, and writes
 * the combined CSV and the data files of the plot.
 *
 * <p>Usage: {@code Report <raw dir> <out.csv> <processor> <shapes> <changes> [--quick]}, reading
 * {@code native-<build>.csv}, {@code dense-<build>.csv} (the baseline, run next to each build),
 * {@code java-<build>.csv} (Java 17), {@code java25-<build>.csv} (the Vector API peer) and
 * {@code java-java.csv} (Java 17 with the networks on the Java engine) from the raw directory and writing the plot's {@code plot-<shape>.dat} and {@code summary.txt}
 * there. The shapes and changes are those of the run, comma-separated. A build whose files are
 * missing (a processor without its instruction sets, no JDK 25) shows as empty cells.
 */
public final class Report {
    static final String[] BUILDS = Arrays.stream(Variant.values()).filter(Variant::isNative)
            .map(Variant::id).toArray(String[]::new);
    /** The shapes at which the Java engine is set against the native builds. */
    static final String[] JAVA_ENGINE_SHAPES = {"64x16x1", "256x32x1", "768x256x1", "1024x256x1"};
    /** Estimated hardware floors of eval at 1024x256x1, k = 4, in ns. */
    static final double FLOOR_FUSED = 350;
    static final double FLOOR_SEPARATE = 210;

    /** The targets at k = 4 for avxfma called from Java: shape, then the least ratio against dense
     * OpenBLAS, plain-Java 17 incremental and the Java 25 Vector API incremental. */
    static final String[][] TARGETS = {
        {Workload.LARGE.name(), "18", "3", "1.3"}, {Workload.SMALL.name(), "2.5", "2.5", "1.2"},
    };

    /**
     * The targets at k = 4 of a caller who names its changes, from Java 25: shape, then the least
     * ratio of Network.eval() against the faster of the two Vector API peers.
     */
    static final String[][] NAMED_TARGETS = {
        {"64x16x1", "0.8"}, {"256x32x1", "1.1"}, {"768x256x1", "1.5"}, {"1024x256x1", "1.5"},
    };

    private final String processor;
    private final boolean quick;
    private final Workload.Shape[] shapes;
    private final int[] changes;
    /** Medians keyed by "measure|build|shape|k". */
    private final Map<String, Double> values = new LinkedHashMap<>();
    private final Map<String, String> units = new LinkedHashMap<>();
    private final List<String> lines = new ArrayList<>();

    Report(String processor, boolean quick, Workload.Shape[] shapes, int[] changes) {
        this.processor = processor;
        this.quick = quick;
        this.shapes = shapes;
        this.changes = changes;
    }

    private static String key(String measure, String build, String shape, String k) {
        return measure + "|" + build + "|" + shape + "|" + k;
    }

    private void put(String measure, String build, String shape, String k, double v, String unit) {
        String key = key(measure, build, shape, k);
        values.put(key, v);
        units.put(key, unit);
    }

    private double get(String measure, String build, String shape, String k) {
        Double v = values.get(key(measure, build, shape, k));
        return v == null ? Double.NaN : v;
    }

    /** Google Benchmark CSV with aggregates only: the median rows, real time in ns. */
    private void readNative(Path file, String build) throws IOException {
        if (!Files.exists(file)) {
            return;
        }
        for (String line : Files.readAllLines(file)) {
            if (!line.startsWith("\"")) {
                continue;
            }
            int close = line.indexOf('"', 1);
            String name = line.substring(1, close);
            if (!name.endsWith("_median")) {
                continue;
            }
            String[] f = line.substring(close + 2).split(",", -1);
            double realTime = Double.parseDouble(f[1]);
            if (!f[3].equals("ns")) {
                throw new IllegalStateException(file + ": time unit " + f[3]);
            }
            String[] p = name.substring(0, name.length() - "_median".length()).split("/");
            switch (p[0]) {
                case "eval", "write", "named", "openblas" -> put(p[0], build, p[1], p[2].substring(1), realTime, "ns");
                case "scan" -> put("scan", build, p[1], p[2].substring(1),
                        realTime / Integer.parseInt(p[1]), "ns/input");
                case "noop" -> put("noop", build, "-", "-", realTime, "ns");
                case "chain" -> put("chain-" + p[1], build, p[2], "-", realTime, "ns");
                default -> throw new IllegalStateException(file + ": unknown benchmark " + name);
            }
        }
    }

    /** The Java harness's CSV: measure,shape,k,value,unit. */
    private void readJava(Path file, String build) throws IOException {
        if (!Files.exists(file)) {
            return;
        }
        List<String> rows = Files.readAllLines(file);
        for (String line : rows.subList(1, rows.size())) {
            String[] f = line.split(",");
            put(f[0], build, f[1], f[2], Double.parseDouble(f[3]), f[4]);
        }
    }

    private void say(String format, Object... args) {
        String s = String.format(Locale.ROOT, format, args);
        System.out.println(s);
        lines.add(s);
    }

    private static String cell(double v) {
        if (Double.isNaN(v)) {
            return "";
        }
        return v >= 100 ? String.format(Locale.ROOT, "%.0f", v) : String.format(Locale.ROOT, "%.1f", v);
    }

    /** {@code v} formatted, or nothing for a figure not measured. */
    private static String fmt(String format, double v) {
        return Double.isNaN(v) ? "" : String.format(Locale.ROOT, format, v);
    }

    /** Median over the builds' runs of a measurement taken in each (plain Java, OpenBLAS). */
    private double javaMedian(String measure, String shape, String k) {
        List<Double> xs = new ArrayList<>();
        for (String b : BUILDS) {
            double v = get(measure, b, shape, k);
            if (!Double.isNaN(v)) {
                xs.add(v);
            }
        }
        return xs.isEmpty() ? Double.NaN : EvalBench.median(xs);
    }

    private static String verdict(boolean met) {
        return met ? "meets" : "MISSES";
    }

    /** Whether {@code v} is at least {@code target}; "not measured" without a figure. */
    private static String atLeast(double v, double target) {
        return Double.isNaN(v) ? "not measured" : verdict(v >= target);
    }

    /** Whether {@code v} is at most {@code target}; "not measured" without a figure. */
    private static String atMost(double v, double target) {
        return Double.isNaN(v) ? "not measured" : verdict(v <= target);
    }

    private void table(Path raw) throws IOException {
        say("bpnet benchmark on %s, %s", processor,
                quick ? "QUICK RUN (short timings to check that everything works; the figures mean little)"
                        : "full run");
        say("");
        say("ns per evaluation (medians; Java columns include the JNI call and the caller writing the vector)");
        say("| shape (in x hid x out) | k | native sse | native avx | native ssefma | native avxfma "
                + "| Java->JNI sse | Java->JNI avx | Java->JNI ssefma | Java->JNI avxfma "
                + "| plain-Java 17 incremental | Java 25 Vector API incremental | plain-Java dense | OpenBLAS sgemv |");
        say("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|");
        for (Workload.Shape s : shapes) {
            String shape = s.name();
            try (PrintWriter dat = new PrintWriter(Files.newBufferedWriter(raw.resolve("plot-" + shape + ".dat")))) {
                dat.println("# k native_sse native_avx native_ssefma native_avxfma jni_sse jni_avx jni_ssefma"
                        + " jni_avxfma java_incremental java_dense openblas java25_vector java25_vector_named"
                        + " network_java25_avx network_java25_avxfma");
                double dense = javaMedian("java-dense", shape, "4");
                double blas = javaMedian("openblas", shape, "4");
                for (int k : changes) {
                    String kn = Workload.changesName(k);
                    StringBuilder row = new StringBuilder("| " + shape + " | " + kn + " |");
                    StringBuilder d = new StringBuilder(kn);
                    for (String m : new String[] {"eval", "jni-eval"}) {
                        for (String b : BUILDS) {
                            double v = get(m, b, shape, kn);
                            row.append(' ').append(cell(v)).append(" |");
                            d.append(' ').append(v);
                        }
                    }
                    double inc = javaMedian("java-incremental", shape, kn);
                    double vec = javaMedian("java25-vector-incremental", shape, kn);
                    boolean at4 = k == 4;
                    row.append(' ').append(cell(inc)).append(" | ").append(cell(vec)).append(" | ")
                            .append(at4 ? cell(dense) : "").append(" | ").append(at4 ? cell(blas) : "").append(" |");
                    // The dense passes do the same work at every k: one line across the panel.
                    d.append(' ').append(inc).append(' ').append(dense).append(' ').append(blas).append(' ').append(vec);
                    d.append(' ').append(javaMedian("java25-vector-named", shape, kn));
                    for (String b : new String[] {"avx", "avxfma"}) {
                        d.append(' ').append(get("network-eval-java25", b, shape, kn));
                    }
                    say("%s", row);
                    dat.println(d);
                }
            }
        }
        say("(plain-Java, Vector API and OpenBLAS columns: median over the builds' runs; the dense passes do the same"
                + " work at every k and were timed at k = 4)");
        double lanes = javaMedian("vector-lanes", "-", "-");
        say("%s", Double.isNaN(lanes) ? "Java 25 Vector API incremental: not measured (no JDK 25 or newer in this run)"
                : String.format(Locale.ROOT, "Java 25 Vector API incremental: %.0f floats per vector (the preferred"
                        + " species of this processor); our builds use at most 8", lanes));
    }

    /**
     * Measure {@code a} minus measure {@code b} of a build at every shape and k of the run, kept
     * as {@code name}; those at k = 4 are appended to {@code sb}. Returns their median, NaN if
     * the build has none.
     */
    private double difference(String name, String build, String a, String b, StringBuilder sb) {
        List<Double> all = new ArrayList<>();
        for (Workload.Shape s : shapes) {
            for (int k : changes) {
                String kn = Workload.changesName(k);
                double d = get(a, build, s.name(), kn) - get(b, build, s.name(), kn);
                if (Double.isNaN(d)) {
                    continue;
                }
                put(name, build, s.name(), kn, d, "ns");
                all.add(d);
                if (k == 4) {
                    sb.append(String.format(Locale.ROOT, " %s k=4: %+.1f;", s.name(), d));
                }
            }
        }
        return all.isEmpty() ? Double.NaN : EvalBench.median(all);
    }

    private void ratios() {
        say("");
        say("Ratios at k = 4 (how many times faster eval called from Java is; the plain-Java 17 figure from the same"
                + " JVM, the Vector API figure against eval called from its Java 25 JVM, OpenBLAS from the run next to"
                + " the build's)");
        say("| build | shape | Java->JNI ns | vs OpenBLAS | vs plain-Java 17 incremental | Java 25->JNI ns "
                + "| vs Java 25 Vector API incremental | native ns | native vs OpenBLAS |");
        say("|---|---|---:|---:|---:|---:|---:|---:|---:|");
        for (String b : BUILDS) {
            for (String[] t : TARGETS) {
                String shape = t[0];
                double jni = get("jni-eval", b, shape, "4");
                double jni25 = get("jni-eval-java25", b, shape, "4");
                double nat = get("eval", b, shape, "4");
                double blas = get("openblas", b, shape, "4");
                put("ratio-vs-openblas", b, shape, "4", blas / jni, "x");
                put("ratio-vs-java-incremental", b, shape, "4", get("java-incremental", b, shape, "4") / jni, "x");
                put("ratio-vs-java25-vector", b, shape, "4", get("java25-vector-incremental", b, shape, "4") / jni25,
                        "x");
                say("| %s | %s | %s | %s | %s | %s | %s | %s | %s |", b, shape, fmt("%.0f", jni),
                        fmt("%.1fx", get("ratio-vs-openblas", b, shape, "4")),
                        fmt("%.2fx", get("ratio-vs-java-incremental", b, shape, "4")), fmt("%.0f", jni25),
                        fmt("%.2fx", get("ratio-vs-java25-vector", b, shape, "4")), fmt("%.0f", nat),
                        fmt("%.1fx", blas / nat));
            }
        }

        say("");
        say("Targets: avxfma called from Java, k = 4, on %s (information only: nothing fails on timing)", processor);
        say("| shape | vs dense OpenBLAS | target | vs plain-Java 17 incremental | target "
                + "| vs Java 25 Vector API incremental | target |");
        say("|---|---:|---|---:|---|---:|---|");
        for (String[] t : TARGETS) {
            StringBuilder row = new StringBuilder("| " + t[0] + " |");
            String[] measures = {"ratio-vs-openblas", "ratio-vs-java-incremental", "ratio-vs-java25-vector"};
            for (int m = 0; m < measures.length; m++) {
                double r = get(measures[m], "avxfma", t[0], "4");
                double target = Double.parseDouble(t[m + 1]);
                row.append(String.format(Locale.ROOT, " %s | %sx: %s |", fmt("%.2fx", r), t[m + 1], atLeast(r, target)));
            }
            say("%s", row);
        }

        named();
        wholeVectors();
        withoutNatives();

        say("");
        say("Network wrapper overhead per call: Network.eval() zero-copy (setInput of the k changed inputs, eval(),"
                + " getOutput(0)) minus the raw PlainBPNSSE.eval path writing the same inputs, same JVM, interleaved");
        for (String b : BUILDS) {
            StringBuilder sb = new StringBuilder(String.format(Locale.ROOT, "  %-7s", b));
            double med = difference("network-overhead", b, "network-eval", "jni-eval-sparse", sb);
            if (!Double.isNaN(med)) {
                say("%s median of all: %+.1f ns", sb, med);
            }
        }

        say("");
        say("Change scan at nInput 1024 (ns per input; target at most 0.06 in the 8-lane builds, 0.15 in the"
                + " 4-lane ones)");
        for (String b : BUILDS) {
            double k0 = get("scan", b, "1024", "0");
            double k4 = get("scan", b, "1024", "4");
            say("  %-7s %.3f (no change), %.3f (4 changed)  %s", b, k0, k4,
                    atMost(Math.max(k0, k4), Variant.ofId(b).lanes() == 8 ? 0.06 : 0.15));
        }

        say("");
        say("JNI cost per call: the Java->JNI caller loop minus the same loop run natively in the same JVM,"
                + " interleaved (target at most 15 ns)");
        for (String b : BUILDS) {
            StringBuilder sb = new StringBuilder(String.format(Locale.ROOT, "  %-7s", b));
            double med = difference("jni-overhead", b, "jni-eval", "native-loop-eval", sb);
            say("%s median of all: %+.1f ns; empty call: Java %.1f ns, native %.1f ns  %s", sb, med,
                    get("jni-noop", b, "-", "-"), get("noop", b, "-", "-"), atMost(med, 15));
        }

        say("");
        say("Two threads, own networks sharing one weight pair, k = 4 (evaluations per second against one thread; target at least 1.8x)");
        for (String b : BUILDS) {
            StringBuilder sb = new StringBuilder(String.format(Locale.ROOT, "  %-7s", b));
            boolean met = true;
            for (String shape : new String[] {"1024x256x1", "256x32x1"}) {
                double scaling = get("threads-2", b, shape, "4") / get("threads-1", b, shape, "4");
                put("thread-scaling", b, shape, "4", scaling, "x");
                met &= scaling >= 1.8;
                sb.append(String.format(Locale.ROOT, " %s: %.2fx (each thread had %.0f%% of a processor);", shape,
                        scaling, 100 * get("threads-2-cpu-share", b, shape, "4")));
            }
            say("%s  %s", sb, verdict(met));
        }

        say("");
        say("Against the floor at 1024x256x1, k = 4 (aim: within 1.6x). Estimated: %.0f ns fused, %.0f ns separate;"
                + " measured in this run: the output sum alone, 257 dependent steps", FLOOR_FUSED, FLOOR_SEPARATE);
        for (String b : BUILDS) {
            boolean fused = Variant.ofId(b).fused();
            double floor = fused ? FLOOR_FUSED : FLOOR_SEPARATE;
            double chain = get(fused ? "chain-fused" : "chain-separate", b, "257", "-");
            double nat = get("eval", b, "1024x256x1", "4");
            double write = get("write", b, "1024x256x1", "4");
            double evalOnly = nat - write;
            put("floor-ratio", b, "1024x256x1", "4", evalOnly / floor, "x");
            put("measured-floor-ratio", b, "1024x256x1", "4", evalOnly / chain, "x");
            say("  %-7s native loop %.0f ns, less the caller's write %.0f ns: eval %.0f ns = %.2fx the estimated floor  %s;"
                    + " %.2fx the measured %.0f ns", b, nat, write, evalOnly, evalOnly / floor,
                    verdict(evalOnly / floor <= 1.6), evalOnly / chain, chain);
        }
    }

    /**
     * A caller who names its changes, from Java 25 at k = 4: Network.eval() against the fastest
     * Vector API peer (the one that scans, the one told the changes as two arrays in the call
     * that evaluates, or the one whose caller names each change in a call of its own); the
     * series against single copying calls.
     */
    private void named() {
        say("");
        say("Named changes from Java 25, k = 4, change positions that do not repeat: setInput x4 + eval() +"
                + " getOutput(0) against the fastest Vector API peer (scanning, told the changes, or a call per"
                + " change), ns per call");
        say("| build | shape | Network.eval() | Vector API scanning | Vector API told the changes "
                + "| Vector API, a call per change | ratio | target "
                + "| same, positions repeating every 256 calls | series of 64 | 64 copying calls | series ratio "
                + "| native named | native scan |");
        say("|---|---|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|");
        for (String b : BUILDS) {
            for (String[] t : NAMED_TARGETS) {
                String shape = t[0];
                double net = get("network-eval-java25", b, shape, "4");
                double scanning = get("java25-vector-incremental", b, shape, "4");
                double told = get("java25-vector-changes", b, shape, "4");
                double named = get("java25-vector-named", b, shape, "4");
                double ratio = Math.min(scanning, Math.min(told, named)) / net;
                double series = get("network-series64-java25", b, shape, "4");
                double copying = get("network-copying-java25", b, shape, "4");
                put("ratio-named-vs-java25-vector", b, shape, "4", ratio, "x");
                put("ratio-series-vs-copying", b, shape, "4", copying / series, "x");
                say("| %s | %s | %s | %s | %s | %s | %s | %sx: %s | %s | %s | %s | %s | %s | %s |", b, shape,
                        fmt("%.0f", net), fmt("%.0f", scanning), fmt("%.0f", told), fmt("%.0f", named),
                        fmt("%.2fx", ratio), t[1],
                        atLeast(ratio, Double.parseDouble(t[1])),
                        fmt("%.0f", get("network-eval-java25-cycle256", b, shape, "4")), fmt("%.0f", series),
                        fmt("%.0f", copying), fmt("%.2fx", copying / series), fmt("%.0f", get("named", b, shape, "4")),
                        fmt("%.0f", get("eval", b, shape, "4")));
            }
        }
    }

    /**
     * Whole vectors from Java 25, k = 4: the copying call on one array changed in place, and
     * series of 64 over blocks built untimed, against the leanest Vector API peer that compares
     * whole vectors straight from the caller's array (vector after vector over the same blocks
     * for the series), at every shape of the run.
     */
    private void wholeVectors() {
        say("");
        say("Whole vectors from Java 25, k = 4, change positions that do not repeat: Network.eval(float[], float[])"
                + " on one array changed in place, and series of 64 over blocks built untimed, against the Vector"
                + " API peer comparing whole vectors from the caller's array, ns per vector");
        say("| build | shape | copying call | Vector API whole | ratio | target | series of 64 "
                + "| Vector API over the blocks | ratio | target |");
        say("|---|---|---:|---:|---:|---|---:|---:|---:|---|");
        for (String b : BUILDS) {
            for (Workload.Shape s : shapes) {
                String shape = s.name();
                double copying = get("network-copying-java25", b, shape, "4");
                double whole = get("java25-vector-whole", b, shape, "4");
                double series = get("network-series64-java25", b, shape, "4");
                double blocks = get("java25-vector-whole-blocks64", b, shape, "4");
                put("ratio-copying-vs-java25-whole", b, shape, "4", whole / copying, "x");
                put("ratio-series-vs-java25-whole", b, shape, "4", blocks / series, "x");
                say("| %s | %s | %s | %s | %s | 1.0 (aim 1.25): %s | %s | %s | %s | 1.5 (aim 2): %s |", b,
                        shape, fmt("%.0f", copying), fmt("%.0f", whole), fmt("%.2fx", whole / copying),
                        atLeast(whole / copying, 1.0), fmt("%.0f", series), fmt("%.0f", blocks),
                        fmt("%.2fx", blocks / series), atLeast(blocks / series, 1.5));
            }
        }
    }

    /**
     * What a user without natives gets: Network.eval() on the Java engine against the same
     * calls on the native builds, each from its own Java 17 JVM.
     */
    private void withoutNatives() {
        String java = Variant.JAVA.id();
        say("");
        say("Without natives, k = 4: Network.eval() zero-copy (setInput x4, eval(), getOutput(0)) on the Java"
                + " engine against the same on the native builds, Java 17, ns per call");
        say("| shape | Java engine | sse | avxfma | Java engine / sse | Java engine / avxfma "
                + "| plain-Java 17 incremental (scanning) |");
        say("|---|---:|---:|---:|---:|---:|---:|");
        for (String shape : JAVA_ENGINE_SHAPES) {
            double engine = get("network-eval", java, shape, "4");
            double sse = get("network-eval", "sse", shape, "4");
            double avxfma = get("network-eval", "avxfma", shape, "4");
            put("ratio-java-engine-vs-sse", java, shape, "4", engine / sse, "x");
            put("ratio-java-engine-vs-avxfma", java, shape, "4", engine / avxfma, "x");
            say("| %s | %s | %s | %s | %s | %s | %s |", shape, fmt("%.0f", engine), fmt("%.0f", sse),
                    fmt("%.0f", avxfma), fmt("%.2fx", engine / sse), fmt("%.2fx", engine / avxfma),
                    fmt("%.0f", get("java-incremental", java, shape, "4")));
        }
    }

    /** One row per figure, each naming the processor and whether the run was quick. */
    private void writeCsv(Path file) throws IOException {
        String machine = "\"" + processor.replace("\"", "\"\"") + "\"," + (quick ? "quick" : "full");
        try (PrintWriter out = new PrintWriter(Files.newBufferedWriter(file))) {
            out.println("processor,run,measure,build,shape,k,value,unit");
            for (Map.Entry<String, Double> e : new TreeMap<>(values).entrySet()) {
                String[] k = e.getKey().split("\\|");
                double v = e.getValue();
                String value = Double.isFinite(v) ? new BigDecimal(v).round(new MathContext(4)).toPlainString() : "";
                out.printf(Locale.ROOT, "%s,%s,%s,%s,%s,%s,%s%n", machine, k[0], k[1], k[2], k[3], value,
                        units.get(e.getKey()));
            }
        }
    }

    public static void main(String[] args) throws IOException {
        if (args.length < 5 || args.length > 6 || (args.length == 6 && !args[5].equals("--quick"))) {
            System.err.println("usage: Report <raw dir> <out.csv> <processor> <shapes> <changes> [--quick]");
            System.exit(2);
        }
        Path raw = Path.of(args[0]);
        Report r = new Report(args[2], args.length == 6, Workload.parseShapes(args[3]),
                Workload.parseChanges(args[4]));
        for (String b : BUILDS) {
            r.readNative(raw.resolve("native-" + b + ".csv"), b);
            r.readJava(raw.resolve("java-" + b + ".csv"), b);
            r.readJava(raw.resolve("java25-" + b + ".csv"), b);
            r.readNative(raw.resolve("dense-" + b + ".csv"), b);
        }
        r.readJava(raw.resolve("java-java.csv"), Variant.JAVA.id());
        r.table(raw);
        r.ratios();
        Path out = Path.of(args[1]);
        Files.createDirectories(out.toAbsolutePath().getParent());
        r.writeCsv(out);
        Files.write(raw.resolve("summary.txt"), r.lines);
    }
}
