package zelk.bench;

/** A network evaluated in plain Java: the caller writes the vector into input(), then eval(). */
interface JavaNetwork {
    /** The array the caller writes the next vector into. */
    float[] input();

    void eval();

    float[] output();
}
