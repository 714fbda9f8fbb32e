/**
 * Networks with one hidden layer, evaluated incrementally in native code, or in plain Java where
 * no native build loads (see {@link zelk.neuralnet.Variant}): {@link
 * zelk.neuralnet.Network} (a network, its inputs and outputs), {@link
 * zelk.neuralnet.SharedWeights} (one set of weights for many networks), and {@link
 * zelk.neuralnet.Variant} (which build of the engine this processor runs, and whether one loads
 * at all). Weights come as arrays or from a NumPy {@code .npz} file in PyTorch's
 * {@code nn.Linear} layout ({@link zelk.neuralnet.Network#load(java.nio.file.Path)}).
 *
 * <p>{@link zelk.neuralnet.PlainBPNSSE}, {@link zelk.neuralnet.Series} and {@link
 * zelk.neuralnet.Changes} are the raw natives under these classes: they take handles on trust, and a wrong handle crashes the JVM. {@link
 * zelk.neuralnet.Demo} is the jar's main class.
 */
package zelk.neuralnet;
