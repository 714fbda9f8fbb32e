package zelk.neuralnet;

import java.nio.FloatBuffer;
import java.nio.IntBuffer;

/**
 * One network's record in the engine that evaluates it: the native build ({@link NativeEngine})
 * or the engine in plain Java ({@link JavaEngine}), both giving the same bits. {@link Network}
 * keeps the inputs, the checks and the guard; the record keeps the hidden sums and two input
 * buffers whose roles it exchanges after every evaluation, and writes the outputs. A JVM makes
 * records of one kind only, so that every call through this interface has one target.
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

    /**
     * Imports weights into this record's blocks, for every record on them: {@code wih} and
     * {@code who} in the arrays' layout, and the same values rounded to float, which nothing
     * changes afterwards.
     */
    void importWeights(double[] wih, double[] who, float[] wihRounded, float[] whoRounded);

    /** The buffers of a record that is evaluated, made at the first call. */
    Buffers buffers();

    /** Evaluates the vector in the current input buffer. */
    void eval();

    /**
     * Evaluates the vector in the current input buffer, which differs from the previous one only
     * in the inputs named by the first {@code count} entries of {@link Buffers#named}.
     */
    void evalNamed(int count);

    /**
     * Evaluates {@code count} vectors lying back to back in {@code inputs} into {@code outputs},
     * as {@code count} calls of {@link #eval()} would.
     *
     * @throws IllegalArgumentException if an input is NaN or infinite; then nothing changes
     */
    void evalSeries(float[] inputs, int count, float[] outputs);

    /** Releases the record; its weight blocks stay. */
    void free();

    /** Releases the weight blocks, once no record uses them. */
    void freeWeights();

    /**
     * What {@link Network} reads and writes: the input buffers (nInput + 1 floats, all zero at
     * first; the engine reads {@code input} at the next evaluation, then exchanges the roles),
     * the outputs, and the list of named inputs.
     */
    final class Buffers {
        final FloatBuffer input;
        final FloatBuffer previousInput;
        final FloatBuffer output;
        final IntBuffer named;

        Buffers(FloatBuffer input, FloatBuffer previousInput, FloatBuffer output, IntBuffer named) {
            this.input = input;
            this.previousInput = previousInput;
            this.output = output;
            this.named = named;
        }
    }
}
