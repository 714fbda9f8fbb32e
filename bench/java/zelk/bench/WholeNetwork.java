package zelk.bench;

/**
 * A network whose caller hands it whole vectors and does not say what changed: it compares each
 * vector with the one before, straight from the caller's array, and evaluates.
 */
interface WholeNetwork {
    /** Evaluates the nInput values of {@code inputs} from {@code from} on. */
    void eval(float[] inputs, int from);

    float output(int o);
}
