package zelk.neuralnet;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.SplittableRandom;
import java.util.function.Supplier;
import java.util.function.UnaryOperator;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import java.util.zip.CRC32;
import java.util.zip.ZipEntry;
import java.util.zip.ZipInputStream;
import java.util.zip.ZipOutputStream;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;
import zelk.test.ChildJvm;

/**
 * Weights files (NumPy .npz in nn.Linear's layout): what save writes loads back bit for bit;
 * files as NumPy writes them load as the array constructors make them; broken files are refused
 * with a message that names the fault. The files as NumPy writes them are those NumPy wrote,
 * the .npz files of tests/weights; the broken ones are made from them.
 */
@Tag("network")
class WeightsFileTest {
    @TempDir
    Path dir;

    // ---- Fixtures: files NumPy wrote (tests/weights/numpy_fixtures.py), and changes to them --

    /** A file of tests/weights, which the test jar carries. */
    static byte[] numpyFile(String name) {
        try (InputStream in = WeightsFileTest.class.getResourceAsStream("weights/" + name)) {
            if (in == null) {
                throw new AssertionError("the test jar lacks weights/" + name);
            }
            return in.readAllBytes();
        } catch (IOException e) {
            throw new AssertionError(e);
        }
    }

    /** The entries of an archive, in its order. */
    static Map<String, byte[]> entries(byte[] archive) {
        Map<String, byte[]> m = new LinkedHashMap<>();
        try (ZipInputStream zip = new ZipInputStream(new ByteArrayInputStream(archive))) {
            for (ZipEntry e; (e = zip.getNextEntry()) != null; ) {
                m.put(e.getName(), zip.readAllBytes());
            }
        } catch (IOException e) {
            throw new AssertionError(e);
        }
        return m;
    }

    /**
     * A version 1.0 .npy array of this header dictionary and data, its header as long as NumPy
     * made the header of hidden.bias (the data at byte 128), whatever the dictionary.
     */
    static byte[] npy(String dict, byte[] data) {
        byte[] numpy = valid().get("hidden.bias.npy");
        int length = ByteBuffer.wrap(numpy).order(ByteOrder.LITTLE_ENDIAN).getShort(8);
        if (dict.length() + 1 > length) {
            throw new AssertionError("a dictionary longer than NumPy's header: " + dict);
        }
        String header = dict + " ".repeat(length - dict.length() - 1) + "\n";
        return ByteBuffer.allocate(10 + length + data.length).put(numpy, 0, 10)
                .put(header.getBytes(StandardCharsets.UTF_8)).put(data).array();
    }

    static String dict(String descr, String shape) {
        return "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
    }

    static byte[] f4(float... values) {
        ByteBuffer b = ByteBuffer.allocate(4 * values.length).order(ByteOrder.LITTLE_ENDIAN);
        b.asFloatBuffer().put(values);
        return b.array();
    }

    static byte[] f8(double... values) {
        ByteBuffer b = ByteBuffer.allocate(8 * values.length).order(ByteOrder.LITTLE_ENDIAN);
        b.asDoubleBuffer().put(values);
        return b.array();
    }

    /** A zip archive of the entries, stored as np.savez does or deflated as savez_compressed. */
    static byte[] zip(Map<String, byte[]> entries, boolean deflate) {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        try (ZipOutputStream zip = new ZipOutputStream(bytes)) {
            for (Map.Entry<String, byte[]> e : entries.entrySet()) {
                ZipEntry entry = new ZipEntry(e.getKey());
                if (!deflate) {
                    CRC32 crc = new CRC32();
                    crc.update(e.getValue());
                    entry.setMethod(ZipEntry.STORED);
                    entry.setSize(e.getValue().length);
                    entry.setCrc(crc.getValue());
                }
                zip.putNextEntry(entry);
                zip.write(e.getValue());
                zip.closeEntry();
            }
        } catch (IOException e) {
            throw new AssertionError(e);
        }
        return bytes.toByteArray();
    }

    // A 3-2-1 network in nn.Linear's layout, and the same in bpnet's. W1 is 2 x 3.
    static final float[] W1 = {0.5f, -1f, 0.25f, 2f, 0.75f, -0.5f};
    static final float[] B1 = {0.125f, -0.375f};
    static final float[] W2 = {1.5f, -2f};
    static final float[] B2 = {0.0625f};
    static final float[] WIH = {0.5f, 2f, -1f, 0.75f, 0.25f, -0.5f, 0.125f, -0.375f};
    static final float[] WHO = {1.5f, -2f, 0.0625f};

    /** The 3-2-1 network's arrays as np.savez writes them from float32 arrays. */
    static Map<String, byte[]> valid() {
        return entries(numpyFile("float32.npz"));
    }

    Path write(String name, byte[] bytes) throws IOException {
        return Files.write(dir.resolve(name), bytes);
    }

    // ---- What loads --------------------------------------------------------------------------

    static float[] outputs(Network net, float[]... inputs) {
        float[] all = new float[inputs.length * net.outputSize()];
        float[] out = new float[net.outputSize()];
        for (int k = 0; k < inputs.length; k++) {
            net.eval(inputs[k], out);
            System.arraycopy(out, 0, all, k * out.length, out.length);
        }
        return all;
    }

    /**
     * Files as NumPy writes them, in every form the reader takes, load as the 3-2-1 network made
     * with the array constructors: the same outputs bit for bit, and the same file when saved.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("numpyForms")
    void numpyFilesLoadAsTheArrayConstructorsMakeThem(String form, byte[] file) throws Exception {
        float[][] x = {{1f, 0.5f, -2f}, {0f, 0f, 0f}, {3f, -1f, 0.25f}};
        Path expectedFile = dir.resolve("expected.npz");
        Path loadedFile = dir.resolve("loaded.npz");
        try (Network expected = new Network(3, 2, 1, WIH, WHO);
                Network loaded = Network.load(write("model.npz", file))) {
            assertEquals("Network[3-2-1", loaded.toString().substring(0, 13));
            assertArrayEquals(outputs(expected, x), outputs(loaded, x));
            expected.save(expectedFile);
            loaded.save(loadedFile);
        }
        assertArrayEquals(Files.readAllBytes(expectedFile), Files.readAllBytes(loadedFile));
    }

    static List<Object[]> numpyForms() {
        Map<String, byte[]> literal = valid();
        // other key order and quotes, no trailing commas, no spaces
        literal.put("hidden.weight.npy", npy("{\"shape\":(2,3),\"fortran_order\":False,"
                + "\"descr\":\"<f4\"}", f4(W1)));
        Map<String, byte[]> reordered = new LinkedHashMap<>();
        List.of("output.bias.npy", "hidden.weight.npy", "output.weight.npy", "hidden.bias.npy")
                .forEach(name -> reordered.put(name, valid().get(name)));
        return List.of(
                new Object[] {"float32, stored (np.savez)", numpyFile("float32.npz")},
                new Object[] {"float32, deflated", zip(valid(), true)},
                // W1 an eighth of a float ulp off, B1, W2 and B2 exactly
                new Object[] {"float64, some values between floats (np.savez_compressed)",
                    numpyFile("float64.npz")},
                new Object[] {"Fortran order", numpyFile("fortran.npz")},
                new Object[] {"headers of versions 2.0 and 3.0", numpyFile("versions.npz")},
                new Object[] {"another way to write the header", zip(literal, false)},
                new Object[] {"entries in another order", zip(reordered, false)});
    }

    /** save writes each array as np.save does, byte for byte. */
    @Test
    void saveWritesTheArraysAsNumPyDoes() throws Exception {
        Path file = dir.resolve("saved.npz");
        try (Network net = new Network(3, 2, 1, WIH, WHO)) {
            net.save(file);
        }
        Map<String, byte[]> saved = entries(Files.readAllBytes(file));
        Map<String, byte[]> numpy = valid();
        assertEquals(List.copyOf(numpy.keySet()), List.copyOf(saved.keySet()));
        for (String name : numpy.keySet()) {
            assertArrayEquals(numpy.get(name), saved.get(name), name);
        }
    }

    /**
     * What save writes loads back bit for bit: the outputs of a long run and the file itself,
     * for random weights with subnormals, signed zeros and large values, over shapes with zero
     * inputs, a single unit each, and sizes off the lane counts.
     */
    @ParameterizedTest(name = "{0} inputs, {1} hidden, {2} outputs")
    @CsvSource({"0, 4, 2", "1, 1, 1", "7, 13, 3", "40, 8, 5"})
    void savedWeightsLoadBackBitForBit(int nInput, int nHidden, int nOutput) throws Exception {
        SplittableRandom r = new SplittableRandom(nInput * 100 + nHidden);
        float[] wih = randomWeights(r, (nInput + 1) * nHidden);
        float[] who = randomWeights(r, (nHidden + 1) * nOutput);
        float[][] x = new float[600][nInput]; // past the rebuild at the 502nd evaluation
        for (float[] v : x) {
            for (int i = 0; i < nInput; i++) {
                v[i] = (float) r.nextDouble(-2, 2);
            }
        }
        Path first = dir.resolve("first.npz");
        Path second = dir.resolve("second.npz");
        try (Network original = new Network(nInput, nHidden, nOutput, wih, who)) {
            original.save(first);
            try (Network loaded = Network.load(first);
                    SharedWeights shared = SharedWeights.load(first);
                    Network onShared = new Network(shared)) {
                assertEquals(List.of(nInput, nHidden, nOutput), List.of(loaded.inputSize(),
                        loaded.hiddenSize(), loaded.outputSize()));
                float[] expected = outputs(original, x);
                assertArrayEquals(expected, outputs(loaded, x));
                assertArrayEquals(expected, outputs(onShared, x));
                loaded.save(second);
                assertArrayEquals(Files.readAllBytes(first), Files.readAllBytes(second));
                shared.save(second);
                assertArrayEquals(Files.readAllBytes(first), Files.readAllBytes(second));
            }
        }
    }

    static float[] randomWeights(SplittableRandom r, int n) {
        float[] specials = {Float.MIN_VALUE, -Float.MIN_NORMAL / 3, -0f, 0f, 1e30f, -3e-39f};
        float[] w = new float[n];
        for (int i = 0; i < n; i++) {
            w[i] = i % 5 == 4 ? specials[r.nextInt(specials.length)] : (float) r.nextDouble(-1, 1);
        }
        return w;
    }

    /**
     * save writes the weights in effect: a network's after setWeights (given in double, so
     * rounded), shared weights' after an import, and a sharing network writes its shared ones.
     */
    @Test
    void saveWritesTheWeightsInEffect() throws Exception {
        double[] wih = {0.1, -0.2, 0.3, 1e-40, 0.5, -0.6, 0.7, 0.8};
        double[] who = {1.1, -1.3, 0.7};
        Path own = dir.resolve("own.npz");
        Path onShared = dir.resolve("on-shared.npz");
        Path sharedFile = dir.resolve("shared.npz");
        try (Network net = new Network(3, 2, 1, WIH, WHO);
                SharedWeights shared = new SharedWeights(3, 2, 1);
                Network user = new Network(shared);
                Network expected = new Network(3, 2, 1, WeightBlocks.widen(
                        toFloat(wih)), WeightBlocks.widen(toFloat(who)))) {
            net.setWeights(wih, who);
            shared.setWeights(wih, who);
            net.save(own);
            user.save(onShared);
            shared.save(sharedFile);
            Path expectedFile = dir.resolve("expected.npz");
            expected.save(expectedFile);
            for (Path p : List.of(own, onShared, sharedFile)) {
                assertArrayEquals(Files.readAllBytes(expectedFile), Files.readAllBytes(p),
                        p.toString());
            }
        }
        float[] values = NpzWeights.read(own).wih;
        assertArrayEquals(toFloat(wih), values);
        assertEquals(Float.floatToRawIntBits((float) 1e-40), Float.floatToRawIntBits(values[3]));
    }

    static float[] toFloat(double[] d) {
        float[] f = new float[d.length];
        for (int i = 0; i < d.length; i++) {
            f[i] = (float) d[i];
        }
        return f;
    }

    /** Saving where it cannot, or when closed, throws and leaves what was there. */
    @Test
    void failedSavesThrowAndLeaveWhatWasThere() throws Exception {
        Path folder = Files.createDirectory(dir.resolve("a-folder"));
        Network net = new Network(3, 2, 1, WIH, WHO);
        SharedWeights shared = new SharedWeights(3, 2, 1);
        IOException e = assertThrows(IOException.class, () -> net.save(folder));
        assertTrue(e.getMessage().contains("a-folder"), e.getMessage());
        assertTrue(Files.isDirectory(folder));
        assertThrows(IOException.class, () -> shared.save(dir.resolve("no-such-folder/w.npz")));
        net.close();
        shared.close();
        Path file = dir.resolve("untouched.npz");
        assertEquals("network is closed",
                assertThrows(IllegalStateException.class, () -> net.save(file)).getMessage());
        assertEquals("the shared weights are closed",
                assertThrows(IllegalStateException.class, () -> shared.save(file)).getMessage());
        assertTrue(Files.notExists(file));
    }

    /** Child JVM: saves a network too large for its file-size limit over a file. */
    public static final class SaveOver {
        public static void main(String[] args) {
            try (Network net = new Network(1000, 64, 1)) {
                net.save(Paths.get(args[0]));
                System.out.println("saved");
            } catch (IOException e) {
                System.out.println(e.getMessage());
            }
        }
    }

    /**
     * A save that fails half-way (here at a file-size limit, as at a full disk) leaves the file
     * it was replacing as it was, and nothing beside it; the error names the file.
     */
    @Test
    void aSaveThatFailsHalfWayLeavesTheOldFile() throws Exception {
        Path file = dir.resolve("weights.npz");
        try (Network small = new Network(3, 2, 1, WIH, WHO)) {
            small.save(file);
        }
        byte[] before = Files.readAllBytes(file);
        // 64 blocks of at least 512 bytes: room for the old file, not for 260 KB of weights
        List<String> command = new ArrayList<>(List.of("sh", "-c", "ulimit -f 64 && exec \"$@\"",
                "sh"));
        command.addAll(ChildJvm.java(List.of("-XX:-UsePerfData", "-Dzelk.bpnet.variant=java"),
                ChildJvm.classPath(Network.class, SaveOver.class), SaveOver.class,
                file.toString()));
        String r = ChildJvm.start(command).finish();
        assertTrue(r.startsWith("exit 0\ncannot save weights to " + file + ": File too large"),
                r);
        assertArrayEquals(before, Files.readAllBytes(file));
        try (Stream<Path> left = Files.list(dir)) {
            assertEquals(List.of(file), left.collect(Collectors.toList()));
        }
    }

    // ---- What is refused ---------------------------------------------------------------------

    /** A file that is not a weights file, and the start of the message naming why. */
    static final class BadFile {
        final String name;
        final Supplier<byte[]> bytes;
        final String message;

        BadFile(String name, String message, Supplier<byte[]> bytes) {
            this.name = name;
            this.bytes = bytes;
            this.message = message;
        }

        @Override
        public String toString() {
            return name;
        }
    }

    /** The valid archive with the entries changed. */
    static BadFile changed(String name, String message, UnaryOperator<Map<String, byte[]>> change) {
        return new BadFile(name, message, () -> zip(change.apply(valid()), false));
    }

    static BadFile entry(String name, String message, String entry, byte[] npy) {
        return changed(name, message, m -> {
            m.put(entry, npy);
            return m;
        });
    }

    static List<BadFile> badFiles() {
        byte[] good = zip(valid(), false);
        return List.of(
                // not an archive, or not all of one
                new BadFile("text file", "is not a NumPy .npz archive (a zip file), or is "
                        + "truncated", () -> "hidden.weight = [[1, 2]]\n".getBytes()),
                new BadFile("empty file", "is not a NumPy .npz archive", () -> new byte[0]),
                new BadFile("archive cut short", "is not a NumPy .npz archive (a zip file), or "
                        + "is truncated", () -> Arrays.copyOf(good, good.length - 30)),
                new BadFile("a byte of data changed", ": entry hidden.bias.npy is damaged: its "
                        + "CRC does not match", () -> flipped(good, f4(B1))),
                // the arrays
                changed("output.bias missing", ": array output.bias is missing (entry "
                        + "output.bias.npy); a bpnet weights file holds exactly the arrays "
                        + "hidden.weight, hidden.bias, output.weight, output.bias", m -> {
                            m.remove("output.bias.npy");
                            return m;
                        }),
                entry("an array more", ": unexpected entry extra.weight.npy; a bpnet weights "
                        + "file holds exactly", "extra.weight.npy", valid().get("hidden.bias.npy")),
                changed("an entry without .npy", ": unexpected entry hidden.weight;", m -> {
                    m.put("hidden.weight", m.remove("hidden.weight.npy"));
                    return m;
                }),
                // dtypes
                entry("int32", ": entry hidden.bias.npy: array hidden.bias has dtype '<i4'; "
                        + "expected little-endian float32 '<f4' or float64 '<f8'",
                        "hidden.bias.npy", npy(dict("<i4", "(2,)"), new byte[8])),
                entry("big-endian float32", ": array output.bias has dtype '>f4'",
                        "output.bias.npy", npy(dict(">f4", "(1,)"), new byte[4])),
                entry("float16", ": array hidden.weight has dtype '<f2'",
                        "hidden.weight.npy", npy(dict("<f2", "(2, 3)"), new byte[12])),
                // shapes
                entry("hidden.weight of one dimension", ": array hidden.weight (shape (6,), "
                        + "float32) is misshapen; expected (nHidden, nInput)",
                        "hidden.weight.npy", npy(dict("<f4", "(6,)"), f4(W1))),
                entry("hidden.bias of two dimensions", ": array hidden.bias (shape (2, 1), "
                        + "float32) is misshapen; expected (nHidden,)",
                        "hidden.bias.npy", npy(dict("<f4", "(2, 1)"), f4(B1))),
                entry("a bias per input", ": array hidden.bias (shape (3,), float32) is "
                        + "misshapen; expected (2,), a bias per hidden unit of hidden.weight "
                        + "(shape (2, 3), float32)",
                        "hidden.bias.npy", npy(dict("<f4", "(3,)"), f4(1, 2, 3))),
                entry("output.weight transposed", ": array output.weight (shape (2, 1), float32)"
                        + " looks transposed; expected (1, 2), (nOutput, nHidden). A weight array "
                        + "is (out, in), as PyTorch's nn.Linear holds it; a Keras Dense kernel is "
                        + "(in, out): save kernel.T",
                        "output.weight.npy", npy(dict("<f4", "(2, 1)"), f4(W2))),
                entry("hidden.weight transposed (a Keras kernel)", ": array hidden.weight (shape "
                        + "(3, 2), float32) looks transposed; expected (2, 3), (nHidden, nInput), "
                        + "as hidden.bias holds 2 biases",
                        "hidden.weight.npy", npy(dict("<f4", "(3, 2)"), f4(Arrays.copyOf(WIH, 6)))),
                // values
                entry("NaN in float32", ": array hidden.weight (shape (2, 3), float32) holds NaN "
                        + "at [1, 2]; weights must be finite floats", "hidden.weight.npy",
                        npy(dict("<f4", "(2, 3)"), f4(0.5f, -1f, 0.25f, 2f, 0.75f, Float.NaN))),
                entry("infinity in float64", ": array output.bias (shape (1,), float64) holds "
                        + "-Infinity at [0]; weights must be finite floats", "output.bias.npy",
                        npy(dict("<f8", "(1,)"), f8(Double.NEGATIVE_INFINITY))),
                entry("float64 beyond the float range", ": array hidden.bias (shape (2,), "
                        + "float64) holds 1.0E39 at [1], beyond the float range; weights must be "
                        + "finite floats", "hidden.bias.npy", npy(dict("<f8", "(2,)"),
                                f8(0.5, 1e39))),
                entry("output.bias too long", ": array output.bias (shape (2,), float32) is "
                        + "misshapen; expected (1,), a bias per output",
                        "output.bias.npy", npy(dict("<f4", "(2,)"), f4(1, 2))),
                entry("output.weight of three dimensions", ": array output.weight (shape "
                        + "(1, 2, 1), float32) is misshapen", "output.weight.npy",
                        npy(dict("<f4", "(1, 2, 1)"), f4(W2))),
                // sizes the entries do not hold
                entry("a shape the data does not fill", ": entry hidden.weight.npy holds 152 "
                        + "bytes; the header of hidden.weight (shape (2, 20000), float32) makes "
                        + "it 160128", "hidden.weight.npy",
                        npy(dict("<f4", "(2, 20000)"), f4(W1))),
                changed("shapes of 2 GB of data", ": array hidden.weight (shape (1000000000, "
                        + "3), float32) is too large", m -> {
                            m.put("hidden.weight.npy", npy(dict("<f4", "(1000000000, 3)"),
                                    f4(W1)));
                            m.put("hidden.bias.npy", npy(dict("<f4", "(1000000000,)"),
                                    f4(B1)));
                            m.put("output.weight.npy", npy(dict("<f4", "(1, 1000000000)"),
                                    f4(W2)));
                            return m;
                        }),
                entry("more data than the shape", ": entry output.bias.npy holds 136 bytes; the "
                        + "header of output.bias (shape (1,), float32) makes it 132",
                        "output.bias.npy", npy(dict("<f4", "(1,)"), f4(1, 2))),
                // the archive's directory claiming the sizes the headers need: the data read
                // ends where the entry really ends
                new BadFile("data short of what the directory claims", ": array hidden.weight "
                        + "(shape (2, 3), float32) is truncated: its data needs 24 bytes, the "
                        + "entry holds 20", () -> sizeClaimed(deflated("hidden.weight.npy",
                                npy(dict("<f4", "(2, 3)"), Arrays.copyOf(f4(W1), 20))),
                                "hidden.weight.npy", 128 + 24)),
                new BadFile("data beyond what the directory claims", ": array hidden.bias "
                        + "(shape (2,), float32) has more data than its shape needs (8 bytes)",
                        () -> sizeClaimed(deflated("hidden.bias.npy",
                                npy(dict("<f4", "(2,)"), f4(1, 2, 3))), "hidden.bias.npy",
                                128 + 8)),
                entry("float64 header on float32 data", ": entry hidden.bias.npy holds 136 "
                        + "bytes; the header of hidden.bias (shape (2,), float64) makes it 144",
                        "hidden.bias.npy", npy(dict("<f8", "(2,)"), f4(B1))),
                // the .npy header
                entry("no magic", ": entry hidden.bias.npy is not a NumPy .npy array (no "
                        + "\\x93NUMPY magic)", "hidden.bias.npy", f4(B1)),
                entry("version 4.0", ": entry hidden.bias.npy has .npy format version 4.0; "
                        + "expected 1.0, 2.0 or 3.0", "hidden.bias.npy",
                        version(valid().get("hidden.bias.npy"), 4)),
                entry("header longer than the entry", ": entry hidden.bias.npy is truncated "
                        + "in its header", "hidden.bias.npy",
                        Arrays.copyOf(valid().get("hidden.bias.npy"), 40)),
                entry("header of 4 GB", ": entry hidden.bias.npy claims a header of "
                        + "4294967295 bytes; at most 65535 expected", "hidden.bias.npy",
                        hugeHeader()),
                entry("unknown key", ": entry hidden.bias.npy: unexpected key 'dtype' in the "
                        + ".npy header", "hidden.bias.npy", npy("{'descr': '<f4', "
                        + "'fortran_order': False, 'shape': (2,), 'dtype': 1}", f4(B1))),
                entry("key twice", ": key 'shape' appears twice", "hidden.bias.npy",
                        npy("{'descr': '<f4', 'fortran_order': False, 'shape': (2,), "
                                + "'shape': (2,)}", f4(B1))),
                entry("key missing", ": the .npy header {'descr': '<f4', 'shape': (2,)} "
                        + "lacks fortran_order", "hidden.bias.npy",
                        npy("{'descr': '<f4', 'shape': (2,)}", f4(B1))),
                entry("a number for a shape", "is not understood: expected a tuple for the "
                        + "shape: (n,) for one dimension", "hidden.bias.npy",
                        npy(dict("<f4", "(2)"), f4(B1))),
                entry("negative dimension", "is not understood: expected a dimension from 0 to "
                        + "2147483647 at character", "hidden.bias.npy",
                        npy(dict("<f4", "(-2,)"), f4(B1))),
                entry("dimension past 2^31", "expected a dimension from 0 to 2147483647",
                        "hidden.bias.npy", npy(dict("<f4", "(4294967298,)"), f4(B1))),
                entry("lower-case false", "is not understood: expected True or False",
                        "hidden.bias.npy", npy("{'descr': '<f4', 'fortran_order': false, "
                                + "'shape': (2,), }", f4(B1))),
                entry("text after the dictionary", "is not understood: expected only spaces "
                        + "and a line end after the dictionary", "hidden.bias.npy",
                        npy(dict("<f4", "(2,)") + "#", f4(B1))),
                entry("no comma between entries", "is not understood: expected ','",
                        "hidden.bias.npy", npy("{'descr': '<f4' 'fortran_order': False, "
                                + "'shape': (2,)}", f4(B1))));
    }

    /** The archive with the first occurrence of {@code data} changed in one bit. */
    static byte[] flipped(byte[] archive, byte[] data) {
        byte[] b = archive.clone();
        for (int at = 0; at + data.length <= b.length; at++) {
            if (Arrays.equals(b, at, at + data.length, data, 0, data.length)) {
                b[at] ^= 1;
                return b;
            }
        }
        throw new AssertionError("data not found in the archive");
    }

    /** The valid archive, deflated, with one entry replaced. */
    static byte[] deflated(String name, byte[] npy) {
        Map<String, byte[]> m = valid();
        m.put(name, npy);
        return zip(m, true);
    }

    /** The archive with the uncompressed size in the central directory's record of an entry. */
    static byte[] sizeClaimed(byte[] archive, String name, int size) {
        byte[] b = archive.clone();
        ByteBuffer buffer = ByteBuffer.wrap(b).order(ByteOrder.LITTLE_ENDIAN);
        byte[] wanted = name.getBytes(StandardCharsets.UTF_8);
        for (int at = 0; at + 46 + wanted.length <= b.length; at++) {
            // a central directory record: its signature, then the name at offset 46
            if (buffer.getInt(at) == 0x02014b50 && buffer.getShort(at + 28) == wanted.length
                    && Arrays.equals(b, at + 46, at + 46 + wanted.length, wanted, 0,
                            wanted.length)) {
                buffer.putInt(at + 24, size);
                return b;
            }
        }
        throw new AssertionError(name + " not found in the central directory");
    }

    /** NumPy's version 2.0 header of hidden.bias, its length field claiming 4 GB. */
    static byte[] hugeHeader() {
        byte[] b = entries(numpyFile("versions.npz")).get("hidden.bias.npy").clone();
        if (b[6] != 2) {
            throw new AssertionError("versions.npz: hidden.bias has version " + b[6] + ", not 2");
        }
        b[8] = b[9] = b[10] = b[11] = (byte) 0xff;
        return b;
    }

    /** The array with another major version in its header. */
    static byte[] version(byte[] npy, int major) {
        byte[] b = npy.clone();
        b[6] = (byte) major;
        return b;
    }

    /**
     * Each broken file is refused with an IOException whose message names the file and the fault,
     * through Network.load and SharedWeights.load alike.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("badFiles")
    void brokenFilesAreRefusedWithTheirFault(BadFile bad) throws Exception {
        Path file = write("bad.npz", bad.bytes.get());
        for (Load load : List.<Load>of(Network::load, SharedWeights::load)) {
            String message = assertThrows(IOException.class, () -> load.from(file).close())
                    .getMessage();
            assertTrue(message.startsWith(file.toString()), message);
            assertTrue(message.contains(bad.message), "expected \"" + bad.message + "\" in \""
                    + message + "\"");
        }
    }

    @Test
    void aMissingFileIsRefused() {
        Path file = dir.resolve("nothing-here.npz");
        IOException e = assertThrows(IOException.class, () -> Network.load(file));
        assertTrue(e.getMessage().contains(file.toString()), e.getMessage());
    }

    /** Network.load or SharedWeights.load. */
    interface Load {
        AutoCloseable from(Path file) throws IOException;
    }
}
