package zelk.bench;

import jdk.incubator.vector.FloatVector;
import jdk.incubator.vector.VectorOperators;
import jdk.incubator.vector.VectorSpecies;

/**
 * The leanest Java 25 code for a caller who holds whole vectors and does not know what changed:
 * it compares each vector, straight from the caller's array, with its own copy of the vector
 * before, at the preferred width, takes the changed values into that copy as it lists them, and
 * hands the list to the leanest code told the changes ({@link VectorChanges}: four rows per pass
 * over the kept sums, the rebuild every 502nd call). No check of the values: the leanest code
 * trusts them.
 *
 * <p>Compiled and run only with a JDK 25 or newer: {@code --add-modules jdk.incubator.vector}.
 */
final class VectorWhole implements WholeNetwork {
    private static final VectorSpecies<Float> F = FloatVector.SPECIES_PREFERRED;
    private static final int LANES = F.length();

    private final int nInput;
    private final VectorChanges told;
    /** The vector evaluated last. */
    private final float[] x;
    private final int[] changed;
    private final float[] values;

    VectorWhole(Workload.Shape s, Workload.Weights w) {
        nInput = s.nInput();
        told = new VectorChanges(s, w);
        x = new float[nInput];
        told.start(x);
        changed = new int[nInput];
        values = new float[nInput];
    }

    @Override
    public void eval(float[] in, int from) {
        float[] v = x;
        int count = 0;
        int i = 0;
        for (; i + LANES <= nInput; i += LANES) {
            FloatVector d = FloatVector.fromArray(F, in, from + i).sub(FloatVector.fromArray(F, v, i));
            long bits = d.compare(VectorOperators.NE, 0.0f).toLong();
            while (bits != 0) {
                int at = i + Long.numberOfTrailingZeros(bits);
                changed[count] = at;
                values[count++] = v[at] = in[from + at];
                bits &= bits - 1;
            }
        }
        for (; i < nInput; i++) {
            if (in[from + i] != v[i]) {
                changed[count] = i;
                values[count++] = v[i] = in[from + i];
            }
        }
        told.eval(changed, values, 0, count);
    }

    @Override
    public float output(int o) {
        return told.output(o);
    }
}
