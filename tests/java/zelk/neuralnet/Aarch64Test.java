package zelk.neuralnet;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.List;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import zelk.loader.NativeLoader;
import zelk.util.CPUInfo;

/**
 * On an arm64 JVM: the jar's AArch64 build loads, automatically or by name, and gives the bits
 * that the x86-64 build of the same form gave on the same workload. Properties:
 * {@code zelk.test.expected} the build this JVM must load; {@code zelk.test.reference} the
 * {@link FixedWorkload} lines of the x86-64 build.
 */
@Tag("aarch64")
class Aarch64Test {
    static final Variant EXPECTED = Variant.ofId(System.getProperty("zelk.test.expected"));

    @Test
    void loadsTheExpectedBuildFromTheJarWithoutAProbe() {
        assertEquals("linux-aarch64", NativeLoader.platform());
        assertEquals(EXPECTED, Variant.loaded());
        assertEquals(EXPECTED.code(), PlainBPNSSE.getInfo());
        String why = System.getProperty("zelk.bpnet.variant") == null
                ? "chosen automatically: AArch64, the separate multiply-add build"
                : "named by -Dzelk.bpnet.variant";
        String info = Variant.loadInfo();
        assertTrue(info.contains(": " + EXPECTED + " build from the jar (/zelk/natives/"
                + "linux-aarch64/libbpnet_" + EXPECTED + ".so), " + why), info);
        assertFalse(info.contains("cpuprobe") || info.contains("skipped"), info);
    }

    /** cpuprobe is for x86-64 only; asking it here fails with the reason, and nothing else. */
    @Test
    void cpuprobeIsNotThere() {
        assertThrows(LinkageError.class, () -> CPUInfo._hasSSE2());
        String m = NativeLoader.CPUPROBE.failure().getMessage();
        assertTrue(m.startsWith("cannot load cpuprobe: the jar carries no libcpuprobe.so for "
                + "linux-aarch64"), m);
        assertEquals(EXPECTED, Variant.loaded());
    }

    @Test
    void outputsAreTheBitsOfTheX86Build() throws IOException {
        List<String> expected = Files.readAllLines(Paths.get(System.getProperty(
                "zelk.test.reference")));
        List<String> actual = FixedWorkload.run();
        assertEquals(expected.size(), actual.size(), "evaluations");
        for (int i = 0; i < expected.size(); i++) {
            assertEquals(expected.get(i), actual.get(i), "evaluation " + i);
        }
    }
}
