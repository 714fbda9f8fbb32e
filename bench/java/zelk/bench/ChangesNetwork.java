package zelk.bench;

/**
 * A network whose caller hands it each call's changes as two arrays, the changed inputs and
 * their new values, and evaluates in the same call: no call per change.
 */
interface ChangesNetwork {
    /** Every input takes its value in x; the next evaluation starts from there. */
    void start(float[] x);

    /** Inputs index[from..from+count) take value[from..from+count); then it evaluates. */
    void eval(int[] index, float[] value, int from, int count);

    float output(int o);
}
