package zelk.neuralnet;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.Random;

/** One network on the raw natives, driven as the calling contract asks, for tests. */
final class RawNetwork implements AutoCloseable {
    static final int ALIGN = 64;  // enough for every build

    final int nInput, nHidden, nOutput;
    final long handle;
    final boolean ownsBlocks;
    final long wih, who;
    final ByteBuffer a, b, out;
    long calls;

    RawNetwork(int nInput, int nHidden, int nOutput) {
        this(nInput, nHidden, nOutput, PlainBPNSSE.ConsNet(nInput, nHidden, nOutput), true);
    }

    RawNetwork(int nInput, int nHidden, int nOutput, long wih, long who) {
        this(nInput, nHidden, nOutput, PlainBPNSSE.ConsNet(nInput, nHidden, nOutput, wih, who), false);
    }

    private RawNetwork(int nInput, int nHidden, int nOutput, long handle, boolean ownsBlocks) {
        this.nInput = nInput;
        this.nHidden = nHidden;
        this.nOutput = nOutput;
        this.handle = handle;
        this.ownsBlocks = ownsBlocks;
        this.wih = PlainBPNSSE.getWIH(handle);
        this.who = PlainBPNSSE.getWHO(handle);
        a = floats(nInput + 1);
        b = floats(nInput + 1);
        out = floats(nOutput);
        PlainBPNSSE.setInOut(handle, a, b, out);
    }

    /** A zeroed direct buffer of n floats starting at a multiple of ALIGN bytes. */
    static ByteBuffer floats(int n) {
        int bytes = (n * 4 + ALIGN - 1) / ALIGN * ALIGN;
        return ByteBuffer.allocateDirect(bytes + ALIGN).alignedSlice(ALIGN).order(ByteOrder.nativeOrder());
    }

    ByteBuffer current() {
        return calls % 2 == 0 ? a : b;
    }

    float[] eval(float[] input) {
        ByteBuffer in = current();
        for (int i = 0; i < nInput; i++) {
            in.putFloat(4 * i, input[i]);
        }
        PlainBPNSSE.eval(handle);
        calls++;
        float[] result = new float[nOutput];
        for (int o = 0; o < nOutput; o++) {
            result[o] = out.getFloat(4 * o);
        }
        return result;
    }

    @Override
    public void close() {
        PlainBPNSSE.free(handle);
        if (ownsBlocks) {
            PlainBPNSSE.free(wih, who);
        }
    }

    static double[] randomWeights(Random rng, int n, double scale) {
        double[] w = new double[n];
        for (int i = 0; i < n; i++) {
            w[i] = (rng.nextDouble() * 2 - 1) * scale;
        }
        return w;
    }

    /** Changes `changes` random entries of the vector. */
    static void perturb(Random rng, float[] input, int changes) {
        for (int c = 0; c < changes && input.length > 0; c++) {
            input[rng.nextInt(input.length)] = rng.nextInt(5) == 0 ? 0f : rng.nextFloat() * 2 - 1;
        }
    }
}
