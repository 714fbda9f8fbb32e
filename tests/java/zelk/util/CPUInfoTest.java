package zelk.util;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import zelk.test.ChildJvm;

/** The probe in a real JVM, checked against what the Linux kernel reports for this processor. */
@Tag("cpuprobe")
class CPUInfoTest {
    static final String LIBRARY_PROPERTY = "zelk.cpuprobe.library";

    /** The value of the first line of /proc/cpuinfo that starts with {@code key}. */
    private static String cpuinfo(String key) throws IOException {
        for (String line : Files.readAllLines(Paths.get("/proc/cpuinfo"))) {
            int colon = line.indexOf(':');
            if (colon > 0 && line.substring(0, colon).trim().equals(key)) {
                return line.substring(colon + 1).trim();
            }
        }
        throw new AssertionError("/proc/cpuinfo has no " + key);
    }

    @Test
    void featuresAgreeWithTheKernel() throws IOException {
        // Linux lists avx and fma only when it saves the YMM state, and avx512f only when it
        // saves the mask and ZMM state, which is what the probe must check too; it may leave out
        // osxsave, so that one is not compared.
        Set<String> flags = new HashSet<>(Arrays.asList(cpuinfo("flags").split("\\s+")));
        assertAll(
                () -> assertEquals(flags.contains("sse"), CPUInfo._hasSSE(), "sse"),
                () -> assertEquals(flags.contains("sse2"), CPUInfo._hasSSE2(), "sse2"),
                () -> assertEquals(flags.contains("avx"), CPUInfo._hasAVX(), "avx"),
                () -> assertEquals(flags.contains("fma"), CPUInfo._hasFMA3(), "fma"),
                () -> assertEquals(flags.contains("avx512f"), CPUInfo._hasAVX512(), "avx512f"));
    }

    @Test
    void addressOfBuffers() {
        assertEquals(0, CPUInfo.getAddr(ByteBuffer.allocate(64)), "heap buffer");
        assertEquals(0, CPUInfo.getAddr(ByteBuffer.allocate(64).slice(8, 16)), "heap slice");

        ByteBuffer direct = ByteBuffer.allocateDirect(256);
        long base = CPUInfo.getAddr(direct);
        assertNotEquals(0, base);
        // alignmentOffset reads the JVM's own idea of the address: its low 30 bits must agree.
        int unit = 1 << 30;
        assertEquals(direct.alignmentOffset(0, unit), base & (unit - 1), "low bits of base");

        direct.position(40).limit(100);
        assertEquals(base, CPUInfo.getAddr(direct), "position and limit play no part");
        assertAll(
                () -> assertEquals(base + 40, CPUInfo.getAddr(direct.slice()), "slice at position"),
                () -> assertEquals(base + 7, CPUInfo.getAddr(direct.slice(7, 9)), "slice(7, 9)"),
                () -> assertEquals(base + 47, CPUInfo.getAddr(direct.slice().slice(7, 1)),
                        "slice of a slice"),
                () -> assertEquals(base + 40, CPUInfo.getAddr(
                        direct.slice().order(ByteOrder.nativeOrder()).asFloatBuffer()),
                        "float view of a slice"),
                () -> assertEquals(base, CPUInfo.getAddr(direct.asReadOnlyBuffer()),
                        "read-only view"));
    }

    @Test
    void nullBufferThrowsInsteadOfCrashing() {
        assertThrows(NullPointerException.class, () -> CPUInfo.getAddr(null));
    }

    /** Child JVM: two vendor queries; the code of the second is the exit status. */
    public static final class VendorQuery {
        public static void main(String[] args) {
            int first = CPUInfo._getVendor();
            int second = CPUInfo._getVendor();
            System.exit(first == second ? second : 100);
        }
    }

    /** A register of CPUID leaf 0 as %x prints it: four characters, the first in the low byte. */
    private static String word(String vendor, int from) {
        byte[] b = vendor.substring(from, from + 4).getBytes(StandardCharsets.US_ASCII);
        int value = (b[0] & 0xff) | (b[1] & 0xff) << 8 | (b[2] & 0xff) << 16 | (b[3] & 0xff) << 24;
        return Integer.toHexString(value);
    }

    /** Runs VendorQuery in a fresh JVM: the probe writes with C's printf, past System.out. */
    private static ChildJvm runVendorQuery(String... jvmOptions) throws Exception {
        ChildJvm c = ChildJvm.start(ChildJvm.java(List.of(jvmOptions),
                ChildJvm.classPath(CPUInfo.class, CPUInfoTest.class), VendorQuery.class));
        c.finish();
        return c;
    }

    @Test
    void vendorLineOnStandardOutput() throws Exception {
        String vendor = cpuinfo("vendor_id");
        assertEquals(12, vendor.length(), vendor);
        String line = " ax:" + Integer.toHexString(Integer.parseInt(cpuinfo("cpuid level")))
                + "  bx:" + word(vendor, 0) + "  cx:" + word(vendor, 8)
                + "  dx:" + word(vendor, 4) + "\n";
        int code = vendor.equals("GenuineIntel") ? 1 : vendor.equals("AuthenticAMD") ? 2 : 0;

        ChildJvm c = runVendorQuery("-D" + LIBRARY_PROPERTY + "="
                + System.getProperty(LIBRARY_PROPERTY), "-Xcheck:jni");
        assertEquals(code, c.status(), c.err());
        assertEquals(line + line, c.out(), "one line per query");
        assertEquals("", c.err());
    }

    @Test
    void missingLibraryPropertyIsExplained() throws Exception {
        ChildJvm c = runVendorQuery();
        assertNotEquals(0, c.status());
        assertEquals("", c.out());
        assertTrue(c.err().contains("UnsatisfiedLinkError") && c.err().contains(LIBRARY_PROPERTY),
                c.err());
    }
}
