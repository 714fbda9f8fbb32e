package zelk.neuralnet;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;

/** A record of the native build that {@link PlainBPNSSE} loaded. */
final class NativeEngine implements Engine {
    private final int nInput;
    private final int nHidden;
    private final int nOutput;
    private final long handle;
    private final long wih;
    private final long who;
    private Buffers buffers;

    private NativeEngine(int nInput, int nHidden, int nOutput, long handle) {
        this.nInput = nInput;
        this.nHidden = nHidden;
        this.nOutput = nOutput;
        this.handle = handle;
        this.wih = PlainBPNSSE.getWIH(handle);
        this.who = PlainBPNSSE.getWHO(handle);
    }

    static NativeEngine create(int nInput, int nHidden, int nOutput) {
        return new NativeEngine(nInput, nHidden, nOutput,
                PlainBPNSSE.ConsNet(nInput, nHidden, nOutput));
    }

    @Override
    public Engine join() {
        return new NativeEngine(nInput, nHidden, nOutput,
                PlainBPNSSE.ConsNet(nInput, nHidden, nOutput, wih, who));
    }

    @Override
    public void importWeights(double[] wihValues, double[] whoValues, float[] wihRounded,
            float[] whoRounded) {
        PlainBPNSSE.copyWeights(handle, wihValues, whoValues);
    }

    @Override
    public Buffers buffers() {
        if (buffers == null) {
            // Both input buffers start at a multiple of the vector size and begin all zero, as
            // the engine requires of the previous-input buffer before the first evaluation.
            int vectorBytes = Variant.loaded().vectorBytes();
            ByteBuffer a = aligned(Float.BYTES * (nInput + 1), vectorBytes);
            ByteBuffer b = aligned(Float.BYTES * (nInput + 1), vectorBytes);
            ByteBuffer o = ByteBuffer.allocateDirect(Float.BYTES * nOutput)
                    .order(ByteOrder.nativeOrder());
            PlainBPNSSE.setInOut(handle, a, b, o);
            ByteBuffer values = NetworkNatives.inPlace(handle);
            // a view keeps its buffer reachable; the engine holds the other input buffer
            buffers = new Buffers(a.asFloatBuffer(), o.asFloatBuffer(),
                    Changes.list(handle).order(ByteOrder.nativeOrder()).asIntBuffer(),
                    values.order(ByteOrder.nativeOrder()).asFloatBuffer());
        }
        return buffers;
    }

    private static ByteBuffer aligned(int bytes, int unit) {
        // alignedSlice rounds the start up and the end down to the unit: allocate for both.
        int whole = (bytes + unit - 1) & -unit;
        ByteBuffer b = ByteBuffer.allocateDirect(whole + unit - 1).alignedSlice(unit);
        b.limit(bytes);
        return b.slice().order(ByteOrder.nativeOrder()); // a slice is big-endian again
    }

    @Override
    public void eval() {
        PlainBPNSSE.eval(handle);
    }

    @Override
    public void evalNamed(int count) {
        NetworkNatives.evalNamed(handle, count);
    }

    @Override
    public void evalSeries(float[] inputs, int count, float[] outputs) {
        Series.eval(handle, inputs, count, outputs);
    }

    @Override
    public void free() {
        PlainBPNSSE.free(handle);
    }

    @Override
    public void freeWeights() {
        PlainBPNSSE.free(wih, who);
    }
}
