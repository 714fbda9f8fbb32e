package zelk.neuralnet;

import java.nio.FloatBuffer;
import java.nio.IntBuffer;

/**
 * A network's inputs and what its engine record knows of them: the one place that decides how
 * the next evaluation gives the record its vector, by name or whole.
 *
 * <p>The invariant: unless {@code whole} is set, the vector the record evaluated last equals
 * {@code x}, bit for bit, at every input that {@code changed[0..count)} does not list.
 *
 * <p>Every value in {@code x} was checked by its writer (an index in range, a finite value), so
 * the record's named entry checks nothing again; the record's copying entry, which writes the
 * caller's values into {@code x} as it reads them, checks them before it returns and puts
 * {@code x} back if one is bad. One thread at a time uses a network; a thread
 * that sets inputs while another evaluates (misuse) leaves {@code user} at itself or
 * {@code count} changed, and the next evaluation then takes the whole vector.
 */
final class InputState {
    /**
     * Named evaluations in a row after which the next one takes the whole vector, so that an
     * entry lost to calls racing from several threads reaches the record within as many
     * evaluations as the engine's own rebuild period.
     */
    private static final int MOST_IN_A_ROW = EngineConstants.RESET_PERIOD;

    /** The inputs of the next evaluation. */
    final float[] x;
    /** Inputs set since the record took its vector (repeats allowed), while they are few. */
    private final int[] changed;
    private int count;
    /** The next evaluation gives the record the whole vector. */
    private boolean whole;
    /** The thread that last set inputs or evaluated. */
    private Thread user;
    private int namedInARow;

    /** The record's buffers: the vector it holds, and the named entries with their values. */
    private final FloatBuffer held;
    private final IntBuffer named;
    private final FloatBuffer values;

    /** All inputs zero, as the record's vector begins. */
    InputState(int nInput, Engine.Buffers buffers) {
        x = new float[nInput];
        // Past about an eighth of the inputs, the whole vector costs about as much as the names.
        changed = new int[Math.min(nInput, Math.max(16, nInput / 8))];
        held = buffers.input;
        named = buffers.named;
        values = buffers.values;
    }

    /** Input i takes a checked value. */
    void set(int i, float value, Thread t) {
        x[i] = value;
        // Read once: whatever another thread does, the index stays within the list.
        int n = count;
        if (n < changed.length) {
            changed[n] = i;
            count = n + 1;
        } else {
            whole = true;
        }
        if (t != user) {
            user = t;
            whole = true;
        }
    }

    /** Every input takes the checked values. */
    void setAll(float[] checked, Thread t) {
        System.arraycopy(checked, 0, x, 0, x.length);
        user = t;
        whole = true;
    }

    /**
     * Before an evaluation on thread t: gives the record the named entries and returns how
     * many, or writes the whole vector into its buffer and returns -1.
     */
    int beforeEval(Thread t) {
        int n = count;
        if (whole || t != user || ++namedInARow >= MOST_IN_A_ROW) {
            user = t;
            count = 0;
            namedInARow = 0;
            held.clear();
            held.put(x, 0, x.length);
            return -1;
        }
        for (int k = 0; k < n; k++) {
            int i = changed[k];
            named.put(k, i);
            values.put(k, x[i]);
        }
        return n;
    }

    /** What {@link #evalCopied} returns where the record does not hold {@code x}. */
    static final long NOT_HELD = -2;

    /**
     * Evaluates the caller's vector {@code values} on thread t, read once, by the record's copying
     * entry, which also makes {@code x} take it: only where the record holds {@code x} (no input
     * set since its last evaluation, on this thread). Returns what the entry returns (-1, or a
     * bad value's index and bits, then with nothing changed), or {@link #NOT_HELD}, having done
     * nothing.
     */
    long evalCopied(float[] values, Engine record, Thread t) {
        if (whole || count != 0 || t != user) {
            return NOT_HELD;
        }
        long result = record.evalCopied(values, x);
        if (result < 0) {
            namedInARow = 0; // the record compared every input
        }
        // another thread that set inputs meanwhile left count or user changed
        whole = count != 0 || user != t;
        count = 0;
        return result;
    }

    /**
     * After that evaluation, given what {@link #beforeEval} returned: the record holds {@code x}
     * but where another thread set inputs meanwhile.
     */
    void afterEval(Thread t, int n) {
        whole = count != Math.max(n, 0) || user != t; // the whole path began with count 0
        count = 0;
    }

    /** After a series on thread t: {@code x} takes the last vector, as the record read it. */
    void afterSeries(Thread t) {
        FloatBuffer last = held.duplicate();
        last.clear();
        last.get(x, 0, x.length);
        user = t;
        whole = false;
        count = 0;
    }
}
