/**
 * {@link zelk.util.CPUInfo}: the processor's features as the cpuprobe library reads them, on
 * which the choice of a bpnet build rests. Applications use {@link zelk.neuralnet.Variant}
 * instead, whose documentation lists the system properties that steer the loading.
 */
package zelk.util;
