package zelk.bench;

/**
 * The engine's incremental algorithm written in plain Java, as a Java user could write it: the
 * kept hidden sums updated from the changed inputs only, four at a time, a rebuild from scratch
 * every 502nd call, the same table sigmoid, and the same two input arrays exchanging roles.
 */
final class JavaIncremental extends IncrementalNetwork {
    private final float[] wih;
    private final float[] diff;
    private final int[] changed;

    JavaIncremental(Workload.Shape s, Workload.Weights w) {
        super(s, w, s.nInput() + 1, s.nHidden());
        wih = Workload.Weights.toFloat(w.wih);
        diff = new float[nInput + 1];
        changed = new int[nInput + 1];
    }

    @Override
    void addChanges(float[] in, float[] old) {
        int count = 0;
        for (int i = 0; i <= nInput; i++) {
            float v = in[i] - old[i];
            diff[i] = v;
            if (v < 0.0f || v > 0.0f) {
                changed[count++] = i;
            }
        }
        int groupEnd = count & ~3;
        int j = 0;
        for (; j < groupEnd; j += 4) {
            int r1 = changed[j] * nHidden;
            int r2 = changed[j + 1] * nHidden;
            int r3 = changed[j + 2] * nHidden;
            int r4 = changed[j + 3] * nHidden;
            float x1 = diff[changed[j]];
            float x2 = diff[changed[j + 1]];
            float x3 = diff[changed[j + 2]];
            float x4 = diff[changed[j + 3]];
            for (int h = 0; h < nHidden; h++) {
                hidden[h] = (((hidden[h] + wih[r1 + h] * x1) + wih[r2 + h] * x2) + wih[r3 + h] * x3)
                        + wih[r4 + h] * x4;
            }
        }
        for (; j < count; j++) {
            int r = changed[j] * nHidden;
            float x = diff[changed[j]];
            for (int h = 0; h < nHidden; h++) {
                hidden[h] = hidden[h] + wih[r + h] * x;
            }
        }
    }
}
