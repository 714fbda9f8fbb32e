package zelk.neuralnet;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.lang.reflect.Array;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.Optional;

/** A record of the native build that {@link PlainBPNSSE} loaded. */
final class NativeEngine implements Engine {
    /**
     * Network's named entry as a foreign function (Java 22 and later), critical: the call makes
     * no thread transition, cheaper than the JNI crossing. The entry is short and never blocks,
     * so holding up the collector for it costs nothing; series, which take long, stay on JNI.
     * Made at run time through reflection, so that the classes stay Java 11's; only where native
     * access is enabled for this module, so that it never adds a warning. Null elsewhere, and
     * the JNI native serves. {@code void _nn_evalNamedValues(record, count)}.
     */
    private static final MethodHandle NAMED = downcall("_nn_evalNamedValues", false, null,
            "JAVA_LONG", "JAVA_INT");
    /**
     * The copying entry likewise, {@code long _nn_evalCopied(record, values, kept)}, given the
     * two Java arrays themselves (critical with heap access: the entry reads and writes them in
     * place, with no copy and no JNI array access), as {@code (long, float[], float[])long}.
     */
    private static final MethodHandle COPIED = withArrays(downcall("_nn_evalCopied", true,
            "JAVA_LONG", "JAVA_LONG", "ADDRESS", "ADDRESS"));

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
    public void importWeights(WeightValues values) {
        PlainBPNSSE.copyWeights(handle, values.wih, values.who);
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
        if (NAMED == null) {
            NetworkNatives.evalNamed(handle, count);
            return;
        }
        try {
            NAMED.invokeExact(handle, count);
        } catch (RuntimeException | Error e) {
            throw e;
        } catch (Throwable e) {
            throw new IllegalStateException(e); // the entry throws nothing
        }
    }

    @Override
    public long evalCopied(float[] values, float[] kept) {
        if (COPIED == null) {
            return NetworkNatives.evalCopied(handle, values, kept);
        }
        try {
            return (long) COPIED.invokeExact(handle, values, kept);
        } catch (RuntimeException | Error e) {
            throw e;
        } catch (Throwable e) {
            throw new IllegalStateException(e); // the entry throws nothing
        }
    }

    /**
     * A critical downcall of the library's {@code symbol}, its result and arguments named by
     * their {@code ValueLayout} constants ({@code result} null: void); with {@code heap}, Java
     * arrays may be passed. Null before Java 22, where native access is not enabled for this
     * module, or without the symbol.
     */
    private static MethodHandle downcall(String symbol, boolean heap, String result,
            String... arguments) {
        try {
            Class<?> linker = Class.forName("java.lang.foreign.Linker");
            Class<?> option = Class.forName("java.lang.foreign.Linker$Option");
            Class<?> lookup = Class.forName("java.lang.foreign.SymbolLookup");
            Class<?> segment = Class.forName("java.lang.foreign.MemorySegment");
            Class<?> descriptor = Class.forName("java.lang.foreign.FunctionDescriptor");
            Class<?> layout = Class.forName("java.lang.foreign.MemoryLayout");
            Class<?> values = Class.forName("java.lang.foreign.ValueLayout");
            Object enabled = Module.class.getMethod("isNativeAccessEnabled")
                    .invoke(NativeEngine.class.getModule());
            if (!Boolean.TRUE.equals(enabled)) {
                return null;
            }
            PlainBPNSSE.getInfo(); // the library is loaded, for the loader's lookup
            Object symbols = lookup.getMethod("loaderLookup").invoke(null);
            Optional<?> entry = (Optional<?>) lookup.getMethod("find", String.class)
                    .invoke(symbols, symbol);
            if (entry.isEmpty()) {
                return null;
            }
            Object layouts = Array.newInstance(layout, arguments.length);
            for (int a = 0; a < arguments.length; a++) {
                Array.set(layouts, a, values.getField(arguments[a]).get(null));
            }
            Object signature = result == null
                    ? descriptor.getMethod("ofVoid", layouts.getClass()).invoke(null, layouts)
                    : descriptor.getMethod("of", layout, layouts.getClass())
                            .invoke(null, values.getField(result).get(null), layouts);
            Object options = Array.newInstance(option, 1);
            Array.set(options, 0, option.getMethod("critical", boolean.class).invoke(null, heap));
            Object nativeLinker = linker.getMethod("nativeLinker").invoke(null);
            return (MethodHandle) linker.getMethod("downcallHandle", segment, descriptor,
                    options.getClass()).invoke(nativeLinker, entry.get(), signature, options);
        } catch (ReflectiveOperationException | RuntimeException e) {
            return null; // before Java 22: JNI
        }
    }

    /**
     * The downcall with its two address arguments (1 and 2) taken as float arrays, each seen as
     * a segment over the array; null stays null.
     */
    private static MethodHandle withArrays(MethodHandle downcall) {
        if (downcall == null) {
            return null;
        }
        try {
            Class<?> segment = Class.forName("java.lang.foreign.MemorySegment");
            MethodHandle ofArray = MethodHandles.publicLookup().findStatic(segment, "ofArray",
                    MethodType.methodType(segment, float[].class));
            return MethodHandles.filterArguments(downcall, 1, ofArray, ofArray);
        } catch (ReflectiveOperationException e) {
            return null;
        }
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
