package zelk.bench;

/**
 * A network whose caller names the inputs it changes: it sets each with setInput, then calls
 * eval and reads the outputs.
 */
interface NamedNetwork {
    void setInput(int i, float value);

    void eval();

    float output(int o);
}
