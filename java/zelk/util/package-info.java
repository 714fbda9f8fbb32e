/**
 * What the loading of bpnet's native libraries rests on: {@link zelk.util.CPUInfo}, the
 * processor's features as the cpuprobe library reads them, and {@link zelk.util.NativeLoader},
 * which finds, extracts and loads the libraries and whose documentation lists the system
 * properties that steer it. Applications use {@link zelk.neuralnet.Variant} instead.
 */
package zelk.util;
