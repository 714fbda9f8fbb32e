package zelk.neuralnet;

import java.io.IOException;
import java.lang.ref.Cleaner;
import java.nio.file.Path;
import java.util.Objects;

/**
 * A pair of weight blocks and the engine's records that use it; the one owner of weight blocks,
 * for shared weights and for a network with its own. The record that allocated the pair imports
 * weights into it (for shared weights a record that is never evaluated; for a network with its
 * own weights, the network's record). The pair is released exactly once, with the last record
 * that leaves it.
 */
final class WeightBlocks {
    /** Releases what unreachable networks and shared weights held. */
    private static final Cleaner CLEANER = Cleaner.create();
    /** Bytes past the inputs that the input buffers of a network need for alignment. */
    private static final int ALIGNMENT_SLACK = 64;
    /** A network's buffers are Java buffers, which hold at most Integer.MAX_VALUE bytes. */
    static final int MAX_INPUTS = (Integer.MAX_VALUE - ALIGNMENT_SLACK) / Float.BYTES - 1;
    static final int MAX_OUTPUTS = Integer.MAX_VALUE / Float.BYTES;

    final int nInput;
    final int nHidden;
    final int nOutput;
    /** The record that allocated the pair. */
    final Engine first;
    /**
     * The weights in effect, as the engine holds them (rounded to float), in the arrays' layout:
     * a Java copy, so that saving them needs no native call. Replaced, never changed, by an
     * import.
     */
    private float[] wihValues;
    private float[] whoValues;
    /** The record imports go through: {@link #first}, null once it has left. */
    private Engine importer;
    private int records;
    private boolean released;
    /** Who evaluates, imports and closes when. */
    final WeightsGate gate = new WeightsGate();

    /**
     * New blocks holding these weights (all zero when both are null), with the record that
     * allocated them; nothing is left allocated when it throws.
     */
    WeightBlocks(int nInput, int nHidden, int nOutput, double[] wih, double[] who) {
        // Without an engine (no build loads, and the natives are required): the whole reason on
        // every call, rather than a bare NoClassDefFoundError of the natives class after the
        // first.
        Variant.loaded();
        if (nInput > MAX_INPUTS || nOutput > MAX_OUTPUTS) {
            throw new IllegalArgumentException("network too large: " + nInput + " inputs and "
                    + nOutput + " outputs; its input and output buffers hold at most "
                    + Integer.MAX_VALUE + " bytes each, so at most " + MAX_INPUTS
                    + " inputs and " + MAX_OUTPUTS + " outputs");
        }
        Engine h = Engine.create(nInput, nHidden, nOutput); // checks the other limits
        this.nInput = nInput;
        this.nHidden = nHidden;
        this.nOutput = nOutput;
        try {
            if (wih == null && who == null) {
                wih = new double[wihLength()];
                who = new double[whoLength()];
            }
            checkLengths(wih, who);
            float[] wihNow = narrowInputToHidden(wih);
            float[] whoNow = narrowHiddenToOutput(who);
            h.importWeights(new WeightValues(wih, who, wihNow, whoNow));
            wihValues = wihNow;
            whoValues = whoNow;
        } catch (RuntimeException | Error e) {
            h.free();
            h.freeWeights();
            throw e;
        }
        this.first = h;
        this.importer = h;
        this.records = 1;
    }

    static double[] widen(float[] w) {
        if (w == null) {
            return null;
        }
        double[] d = new double[w.length];
        for (int i = 0; i < w.length; i++) {
            d[i] = w[i];
        }
        return d;
    }

    /**
     * The values the engine holds after importing {@code wih}, refusing one that is not finite
     * as a float: NaN or infinite weights give outputs that look plausible and are wrong.
     */
    private float[] narrowInputToHidden(double[] wih) {
        return narrow(wih, "input-to-hidden", nInput, nHidden, "input", "hidden unit");
    }

    private float[] narrowHiddenToOutput(double[] who) {
        return narrow(who, "hidden-to-output", nHidden, nOutput, "hidden unit", "output");
    }

    private static float[] narrow(double[] w, String layer, int rows, int columns, String from,
            String to) {
        float[] f = new float[w.length];
        for (int i = 0; i < w.length; i++) {
            f[i] = (float) w[i];
            if (!Float.isFinite(f[i])) {
                int row = i / columns;
                int column = i % columns;
                throw new IllegalArgumentException("the " + layer + " weights hold " + w[i]
                        + " at index " + i + " (" + (row < rows ? "from " + from + " " + row
                                + " to " : "the bias of ") + to + " " + column + ")"
                        + (Double.isFinite(w[i]) ? ", beyond the float range" : "")
                        + "; weights must be finite floats");
            }
        }
        return f;
    }

    /** Writes the weights in effect to a weights file. */
    void save(Path file) throws IOException {
        float[] wihNow;
        float[] whoNow;
        synchronized (this) {
            wihNow = wihValues;
            whoNow = whoValues;
        }
        NpzWeights.write(file, nInput, nHidden, nOutput, wihNow, whoNow);
    }

    String shape() {
        return nInput + "-" + nHidden + "-" + nOutput;
    }

    private int wihLength() {
        return Math.multiplyExact(nInput + 1, nHidden); // fits: the engine checked the sizes
    }

    private int whoLength() {
        return Math.multiplyExact(nHidden + 1, nOutput);
    }

    private void checkLengths(double[] wih, double[] who) {
        Objects.requireNonNull(wih, "the input-to-hidden weights are null");
        Objects.requireNonNull(who, "the hidden-to-output weights are null");
        if (wih.length != wihLength()) {
            throw new IllegalArgumentException("the input-to-hidden weights hold " + wih.length
                    + " values; a " + shape() + " network needs (" + nInput + " + 1) x "
                    + nHidden + " = " + wihLength()
                    + " (a row per input, then the hidden biases)");
        }
        if (who.length != whoLength()) {
            throw new IllegalArgumentException("the hidden-to-output weights hold " + who.length
                    + " values; a " + shape() + " network needs (" + nHidden + " + 1) x "
                    + nOutput + " = " + whoLength()
                    + " (a row per hidden unit, then the output biases)");
        }
    }

    /**
     * Makes {@code record} leave the pair when {@code holder} becomes unreachable or the
     * returned cleanable is run, whichever comes first; it runs at most once.
     */
    Cleaner.Cleanable releaseWhenUnreachable(Object holder, Engine record) {
        return CLEANER.register(holder, () -> leave(record)); // must not capture holder
    }

    /** A new record on the pair, for a network that joins shared weights. */
    synchronized Engine join() {
        if (importerLeft()) {
            throw new IllegalStateException("the shared weights are closed: no new network "
                    + "can use them");
        }
        Engine h = first.join();
        records++;
        return h;
    }

    /** Releases a record, and the pair with the last one. */
    private synchronized void leave(Engine record) {
        record.free();
        if (record == importer) {
            importer = null;
        }
        if (--records == 0) {
            released = true;
            first.freeWeights();
        }
    }

    /**
     * Imports weights through the importing record, while the gate holds every evaluation on
     * the pair back; one import at a time (this monitor). A network with its own weights holds
     * its own passage through the gate for the import.
     */
    synchronized void importWeights(double[] wih, double[] who) {
        if (importerLeft()) {
            throw new IllegalStateException("the shared weights are closed");
        }
        checkLengths(wih, who);
        float[] wihNow = narrowInputToHidden(wih);
        float[] whoNow = narrowHiddenToOutput(who);
        gate.whileImporting(() -> {
            importer.importWeights(new WeightValues(wih, who, wihNow, whoNow));
            wihValues = wihNow;
            whoValues = whoNow;
        });
    }

    synchronized int users() {
        return records - (importerLeft() ? 0 : 1);
    }

    synchronized boolean importerLeft() {
        return importer == null;
    }

    synchronized boolean isReleased() {
        return released;
    }
}
