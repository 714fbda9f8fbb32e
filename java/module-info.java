/**
 * bpnet: incremental evaluation of one-hidden-layer networks in native code. The natives come
 * in the jar and load on first use; where none loads, the networks run in plain Java with the
 * same outputs. {@link zelk.neuralnet.Variant} tells which engine runs.
 * Native access must be enabled for this module on Java 22 and later
 * ({@code --enable-native-access=zelk.bpnet}).
 */
module zelk.bpnet {
    exports zelk.neuralnet;
    exports zelk.util;

    // The JVM's flags UseAVX and UseFMA: read when the module is there, else cpuprobe decides
    // alone.
    requires static jdk.management;
}
