package zelk.bench;

import jdk.incubator.vector.FloatVector;
import jdk.incubator.vector.VectorOperators;
import jdk.incubator.vector.VectorSpecies;

/**
 * The engine's incremental algorithm written with the Vector API of Java 25, as a careful Java
 * user would write it for the processor at hand (the preferred species, whatever its width): a
 * vector compare scan for the changed inputs, vector updates of the kept hidden sums, four changed
 * rows per pass over them, the table sigmoid and the output sums in scalar code (Java rounds each
 * product and each sum separately), the same rebuild from scratch every 502nd call and the same
 * two input arrays exchanging roles.
 *
 * <p>Compiled and run only with a JDK 25 or newer: {@code --add-modules jdk.incubator.vector}.
 */
final class VectorIncremental extends IncrementalNetwork {
    private static final VectorSpecies<Float> F = FloatVector.SPECIES_PREFERRED;
    private static final int LANES = F.length();

    /** Row stride of wih and length of the hidden sums: nHidden rounded up to whole vectors. */
    private final int stride;
    private final float[] wih;
    private final float[] diff;
    private final int[] changed;

    VectorIncremental(Workload.Shape s, Workload.Weights w) {
        // Whole vectors everywhere: the pad weights are zero, so the pad sums stay zero, and the
        // pad inputs are zero in both arrays, so the scan never lists them.
        super(s, w, roundUp(s.nInput() + 1), roundUp(s.nHidden()));
        stride = roundUp(nHidden);
        wih = new float[(nInput + 1) * stride];
        for (int i = 0; i <= nInput; i++) {
            for (int h = 0; h < nHidden; h++) {
                wih[i * stride + h] = (float) w.wih[i * nHidden + h];
            }
        }
        diff = new float[roundUp(nInput + 1)];
        changed = new int[nInput + 1];
    }

    private static int roundUp(int n) {
        return (n + LANES - 1) / LANES * LANES;
    }

    /** Floats per vector in this JVM. */
    static int lanes() {
        return LANES;
    }

    @Override
    void addChanges(float[] in, float[] old) {
        float[] sums = hidden;
        float[] rows = wih;
        int count = 0;
        for (int i = 0; i < in.length; i += LANES) {
            FloatVector d = FloatVector.fromArray(F, in, i).sub(FloatVector.fromArray(F, old, i));
            // |d| > 0: neither -0.0 nor NaN counts as a change
            long bits = d.abs().compare(VectorOperators.GT, 0.0f).toLong();
            if (bits != 0) { // rare: the differences are stored only where something changed
                d.intoArray(diff, i);
                do {
                    changed[count++] = i + Long.numberOfTrailingZeros(bits);
                    bits &= bits - 1;
                } while (bits != 0);
            }
        }
        int j = 0;
        for (; j + 4 <= count; j += 4) {
            int r1 = changed[j] * stride;
            int r2 = changed[j + 1] * stride;
            int r3 = changed[j + 2] * stride;
            int r4 = changed[j + 3] * stride;
            FloatVector x1 = FloatVector.broadcast(F, diff[changed[j]]);
            FloatVector x2 = FloatVector.broadcast(F, diff[changed[j + 1]]);
            FloatVector x3 = FloatVector.broadcast(F, diff[changed[j + 2]]);
            FloatVector x4 = FloatVector.broadcast(F, diff[changed[j + 3]]);
            for (int h = 0; h < stride; h += LANES) {
                FloatVector acc = FloatVector.fromArray(F, sums, h);
                acc = FloatVector.fromArray(F, rows, r1 + h).fma(x1, acc);
                acc = FloatVector.fromArray(F, rows, r2 + h).fma(x2, acc);
                acc = FloatVector.fromArray(F, rows, r3 + h).fma(x3, acc);
                acc = FloatVector.fromArray(F, rows, r4 + h).fma(x4, acc);
                acc.intoArray(sums, h);
            }
        }
        for (; j < count; j++) {
            int r = changed[j] * stride;
            FloatVector x = FloatVector.broadcast(F, diff[changed[j]]);
            for (int h = 0; h < stride; h += LANES) {
                FloatVector acc = FloatVector.fromArray(F, sums, h);
                FloatVector.fromArray(F, rows, r + h).fma(x, acc).intoArray(sums, h);
            }
        }
    }
}
