package zelk.neuralnet;

import java.nio.FloatBuffer;
import java.nio.IntBuffer;

/**
 * One network's record in the engine that evaluates it: the native build ({@link NativeEngine})
 * or the engine in plain Java ({@link JavaEngine}), both giving the same bits. {@link Network}
 * keeps the inputs, the checks and the guard; the record keeps the hidden sums and the vector it
 * evaluated last, which every evaluation leaves in its input buffer, and writes the outputs. A
 * JVM makes records of one kind only, so that every call through this interface has one target.
 *
 * <p>The callers have checked everything: sizes, lengths, indices, finite inputs (but for a
 * series, whose inputs the record checks as it reads them), one thread at a time.
 */
interface Engine {
    /**
     * A record with a new pair of weight blocks, all zero, in the engine {@link Variant#loaded()}
     * names.
     *
     * @throws IllegalArgumentException for negative sizes or sizes beyond the engine's indexing
     * @throws OutOfMemoryError if the memory for the record or its weights cannot be allocated
     */
    static Engine create(int nInput, int nHidden, int nOutput) {
        return Variant.loaded() == Variant.JAVA ? new JavaEngine(nInput, nHidden, nOutput)
                : NativeEngine.create(nInput, nHidden, nOutput);
    }

    /** A new record on this record's weight blocks. */
    Engine join();

    /** Imports weights into this record's blocks, for every record on them. */
    void importWeights(WeightValues weights);

    /** The buffers of a record that is evaluated, made at the first call. */
    Buffers buffers();

    /** Evaluates the vector written into the input buffer. */
    void eval();

    /**
     * Evaluates the vector evaluated last with the inputs named by the first {@code count}
     * entries of {@link Buffers#named} set to the entries of {@link Buffers#values} (any order;
     * of repeats, the last value), as {@link #eval()} of that vector would.
     */
    void evalNamed(int count);

    /**
     * Evaluates the nInput values of {@code values} as {@link #eval()} of that vector would, for a
     * record whose vector evaluated last equals {@code kept}, which takes the values. Reads
     * {@code values} once; the values checked are the values evaluated.
     *
     * @return -1; or, with nothing changed ({@code kept} included), the index of the first value
     *     that is NaN or infinite times 2^32 plus the bits of that value as read
     */
    long evalCopied(float[] values, float[] kept);

    /**
     * Evaluates {@code count} vectors lying back to back in {@code inputs} into {@code outputs},
     * as {@code count} calls of {@link #eval()} would; the input buffer then holds the last, as
     * the record read it.
     *
     * @throws IllegalArgumentException if an input is NaN or infinite; then nothing changes
     */
    void evalSeries(float[] inputs, int count, float[] outputs);

    /** Releases the record; its weight blocks stay. */
    void free();

    /** Releases the weight blocks, once no record uses them. */
    void freeWeights();

    /**
     * What {@link Network} reads and writes: the input buffer (nInput + 1 floats, all zero at
     * first), which holds the vector evaluated last and takes a whole vector for
     * {@link #eval()}; the outputs; and the named inputs with their values, for
     * {@link #evalNamed}.
     */
    final class Buffers {
        final FloatBuffer input;
        final FloatBuffer output;
        final IntBuffer named;
        final FloatBuffer values;

        Buffers(FloatBuffer input, FloatBuffer output, IntBuffer named, FloatBuffer values) {
            this.input = input;
            this.output = output;
            this.named = named;
            this.values = values;
        }
    }
}
