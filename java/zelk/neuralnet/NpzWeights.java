package zelk.neuralnet;

import java.io.BufferedOutputStream;
import java.io.EOFException;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.Channels;
import java.nio.channels.FileChannel;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.time.LocalDateTime;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ThreadLocalRandom;
import java.util.zip.CRC32;
import java.util.zip.CheckedInputStream;
import java.util.zip.ZipEntry;
import java.util.zip.ZipException;
import java.util.zip.ZipFile;
import java.util.zip.ZipOutputStream;

/**
 * A network's weights in NumPy's {@code .npz} format: a zip archive of four {@code .npy} arrays in
 * the layout of PyTorch's {@code nn.Linear}, {@code hidden.weight} (nHidden x nInput),
 * {@code hidden.bias} (nHidden), {@code output.weight} (nOutput x nHidden) and
 * {@code output.bias} (nOutput). Reads little-endian float32 and float64 arrays in C or Fortran
 * order, stored or deflated ({@code np.savez}, {@code np.savez_compressed}); writes float32 in C
 * order, stored. {@code Npy} reads and writes each array; this class holds the archive and what
 * its arrays must be. The arrays here are in bpnet's layout (see {@link Network}).
 *
 * <p>Reading checks everything before it keeps any data: the archive's entries, each array's
 * header, the shapes against each other, and each entry's size against its header; then it reads
 * each array's bytes, whose number the entry's real contents bound whatever the headers claim,
 * and checks their CRC.
 */
final class NpzWeights {
    static final String HIDDEN_WEIGHT = "hidden.weight";
    static final String HIDDEN_BIAS = "hidden.bias";
    static final String OUTPUT_WEIGHT = "output.weight";
    static final String OUTPUT_BIAS = "output.bias";
    private static final List<String> NAMES =
            List.of(HIDDEN_WEIGHT, HIDDEN_BIAS, OUTPUT_WEIGHT, OUTPUT_BIAS);
    private static final String EXPECTED = "a bpnet weights file holds exactly the arrays "
            + String.join(", ", NAMES) + " (np.savez(file, **{'hidden.weight': ..., ...}))";

    final int nInput;
    final int nHidden;
    final int nOutput;
    /** (nInput+1) x nHidden, the hidden biases last. */
    final float[] wih;
    /** (nHidden+1) x nOutput, the output biases last. */
    final float[] who;

    private NpzWeights(int nInput, int nHidden, int nOutput, float[] wih, float[] who) {
        this.nInput = nInput;
        this.nHidden = nHidden;
        this.nOutput = nOutput;
        this.wih = wih;
        this.who = who;
    }

    /** One array of the archive: its header, and its entry's stream positioned at the data. */
    private static final class Array {
        final Path file;
        final String name;
        final ZipEntry entry;
        final CheckedInputStream in;
        final Npy.Header header;
        final long[] shape;

        Array(Path file, String name, ZipEntry entry, CheckedInputStream in, Npy.Header header) {
            this.file = file;
            this.name = name;
            this.entry = entry;
            this.in = in;
            this.header = header;
            this.shape = header.shape;
        }

        /** For example "hidden.weight (shape (4, 3), float32)". */
        String describe() {
            return name + " (" + header.describe() + ")";
        }

        long dataBytes() throws IOException {
            long n = header.dataBytes();
            if (n < 0) {
                throw new IOException(file + ": array " + describe() + " is too large: "
                        + "more than " + Npy.MAX_DATA + " bytes of data");
            }
            return n;
        }

        /** The data, in the file's order, as floats; element (r, c) at r * columns + c. */
        float[] read(int rows, int columns) throws IOException {
            ByteBuffer data = Npy.readData(in, header, file + ": array " + describe());
            if (in.getChecksum().getValue() != entry.getCrc()) {
                throw new IOException(file + ": entry " + entry.getName() + " is damaged: its "
                        + "CRC does not match its contents");
            }
            float[] values = new float[rows * columns];
            for (int r = 0; r < rows; r++) {
                for (int c = 0; c < columns; c++) {
                    double value = header.get(data, rows, columns, r, c);
                    values[r * columns + c] = (float) value;
                    if (!Float.isFinite((float) value)) {
                        throw new IOException(file + ": array " + describe() + " holds " + value
                                + " at " + (shape.length == 1 ? "[" + c + "]"
                                        : "[" + r + ", " + c + "]") + (Double.isFinite(value)
                                        ? ", beyond the float range" : "")
                                + "; weights must be finite floats");
                    }
                }
            }
            return values;
        }
    }

    /**
     * Reads and checks a weights file.
     *
     * @throws IOException if it cannot be read or is not a weights file, with a message that
     *     names the file and what is wrong
     */
    static NpzWeights read(Path file) throws IOException {
        try (ZipFile zip = openZip(file)) {
            Map<String, Array> arrays = new HashMap<>();
            for (ZipEntry entry : Collections.list(zip.entries())) {
                String name = entry.getName().endsWith(".npy")
                        ? entry.getName().substring(0, entry.getName().length() - 4) : "";
                if (!NAMES.contains(name)) {
                    throw new IOException(file + ": unexpected entry " + entry.getName() + "; "
                            + EXPECTED);
                }
                if (arrays.containsKey(name)) {
                    throw new IOException(file + ": entry " + entry.getName() + " appears twice");
                }
                arrays.put(name, header(file, zip, name, entry));
            }
            for (String name : NAMES) {
                if (!arrays.containsKey(name)) {
                    throw new IOException(file + ": array " + name + " is missing (entry " + name
                            + ".npy); " + EXPECTED);
                }
            }
            Array hw = arrays.get(HIDDEN_WEIGHT);
            Array hb = arrays.get(HIDDEN_BIAS);
            Array ow = arrays.get(OUTPUT_WEIGHT);
            Array ob = arrays.get(OUTPUT_BIAS);
            checkDimensions(file, hw, 2, "(nHidden, nInput)");
            checkDimensions(file, hb, 1, "(nHidden,)");
            checkDimensions(file, ow, 2, "(nOutput, nHidden)");
            checkDimensions(file, ob, 1, "(nOutput,)");
            int nHidden = (int) hw.shape[0];
            int nInput = (int) hw.shape[1];
            int nOutput = (int) ow.shape[0];
            if (hb.shape[0] != nHidden) {
                if (hb.shape[0] == nInput && ow.shape[1] != nHidden) { // the biases and
                    throw transposed(file, hw, "(" + nInput + ", " + nHidden + "), (nHidden, "
                            + "nInput), as " + HIDDEN_BIAS + " holds " + nInput + " biases");
                } // output.weight agree on the hidden units; hidden.weight has them as columns
                throw misshapen(file, hb, "(" + nHidden + ",), a bias per hidden unit of "
                        + hw.describe());
            }
            if (ow.shape[1] != nHidden) {
                if (ow.shape[0] == nHidden) {
                    throw transposed(file, ow, "(" + ow.shape[1] + ", " + nHidden
                            + "), (nOutput, nHidden)");
                }
                throw misshapen(file, ow, "(nOutput, " + nHidden + "), a column per hidden unit "
                        + "of " + hw.describe());
            }
            if (ob.shape[0] != nOutput) {
                throw misshapen(file, ob, "(" + nOutput + ",), a bias per output of "
                        + ow.describe());
            }
            for (String name : NAMES) {
                Array a = arrays.get(name);
                long needs = a.header.bytes + a.dataBytes();
                if (a.entry.getSize() != needs) {
                    throw new IOException(file + ": entry " + a.entry.getName() + " holds "
                            + a.entry.getSize() + " bytes; the header of " + a.describe()
                            + " makes it " + needs);
                }
            }
            float[] w1 = hw.read(nHidden, nInput);
            float[] b1 = hb.read(1, nHidden);
            float[] w2 = ow.read(nOutput, nHidden);
            float[] b2 = ob.read(1, nOutput);
            return new NpzWeights(nInput, nHidden, nOutput, layer(w1, b1, nInput, nHidden),
                    layer(w2, b2, nHidden, nOutput));
        } catch (EOFException e) {
            throw new IOException(file + ": truncated: " + e.getMessage(), e);
        } catch (ZipException e) {
            throw new IOException(file + ": the archive is damaged: " + e.getMessage(), e);
        }
    }

    private static ZipFile openZip(Path file) throws IOException {
        try {
            return new ZipFile(file.toFile());
        } catch (ZipException e) {
            throw new IOException(file + " is not a NumPy .npz archive (a zip file), or is "
                    + "truncated: " + e.getMessage(), e);
        }
    }

    private static void checkDimensions(Path file, Array a, int dimensions, String expected)
            throws IOException {
        if (a.shape.length != dimensions) {
            throw misshapen(file, a, expected);
        }
    }

    private static IOException misshapen(Path file, Array a, String expected) {
        return new IOException(file + ": array " + a.describe() + " is misshapen; expected "
                + expected);
    }

    /** The mistake of a Keras user who saves a Dense layer's kernel as it is. */
    private static IOException transposed(Path file, Array a, String expected) {
        return new IOException(file + ": array " + a.describe() + " looks transposed; expected "
                + expected + ". A weight array is (out, in), as PyTorch's nn.Linear holds it; a "
                + "Keras Dense kernel is (in, out): save kernel.T");
    }

    /** A layer (w: out x in, b: out) in bpnet's layout: (in+1) x out, the bias last. */
    private static float[] layer(float[] w, float[] b, int in, int out) {
        float[] r = new float[(in + 1) * out];
        for (int o = 0; o < out; o++) {
            for (int i = 0; i < in; i++) {
                r[i * out + o] = w[o * in + i];
            }
            r[in * out + o] = b[o];
        }
        return r;
    }

    /** Opens an entry and reads its .npy header. */
    private static Array header(Path file, ZipFile zip, String name, ZipEntry entry)
            throws IOException {
        CheckedInputStream in = new CheckedInputStream(zip.getInputStream(entry), new CRC32());
        return new Array(file, name, entry, in,
                Npy.readHeader(in, file + ": entry " + entry.getName(), name));
    }

    /**
     * Writes weights in bpnet's layout as a weights file (float32, C order, stored entries), all
     * or nothing: into a new file beside it, forced to disk, then moved over it. Where that fails,
     * the file is as it was and the new one is gone.
     *
     * @throws IOException naming the file and why
     */
    static void write(Path file, int nInput, int nHidden, int nOutput, float[] wih, float[] who)
            throws IOException {
        float[][] parts = {transposed(wih, nInput, nHidden), bias(wih, nInput, nHidden),
            transposed(who, nHidden, nOutput), bias(who, nHidden, nOutput)};
        long[][] shapes = {{nHidden, nInput}, {nHidden}, {nOutput, nHidden}, {nOutput}};
        Path name = file.getFileName();
        if (name == null) {
            throw new IOException("cannot save weights to " + file + ": not a file name");
        }
        // In the same folder, so that the move is a rename within one file system.
        Path temp = file.resolveSibling("." + name + "." + Long.toUnsignedString(
                ThreadLocalRandom.current().nextLong(), 36) + ".tmp");
        boolean moved = false;
        try {
            try (FileChannel channel = FileChannel.open(temp, StandardOpenOption.CREATE_NEW,
                    StandardOpenOption.WRITE);
                    ZipOutputStream zip = new ZipOutputStream(new BufferedOutputStream(
                            Channels.newOutputStream(channel)))) {
                for (int k = 0; k < NAMES.size(); k++) {
                    byte[] npy = Npy.write(parts[k], shapes[k]);
                    ZipEntry entry = new ZipEntry(NAMES.get(k) + ".npy");
                    entry.setMethod(ZipEntry.STORED);
                    entry.setSize(npy.length);
                    entry.setCompressedSize(npy.length);
                    CRC32 crc = new CRC32();
                    crc.update(npy);
                    entry.setCrc(crc.getValue());
                    // A fixed time: saving the same weights gives the same bytes.
                    entry.setTimeLocal(LocalDateTime.of(1980, 1, 1, 0, 0));
                    zip.putNextEntry(entry);
                    zip.write(npy);
                    zip.closeEntry();
                }
                zip.finish();
                zip.flush();
                channel.force(true);
            }
            try {
                Files.move(temp, file, StandardCopyOption.ATOMIC_MOVE);
            } catch (AtomicMoveNotSupportedException e) {
                Files.move(temp, file, StandardCopyOption.REPLACE_EXISTING);
            }
            moved = true;
        } catch (IOException e) {
            String reason = e instanceof FileSystemException
                    && ((FileSystemException) e).getReason() != null
                    ? ((FileSystemException) e).getReason() : e.getMessage();
            throw new IOException("cannot save weights to " + file + ": " + reason, e);
        } finally {
            if (!moved) {
                try {
                    Files.deleteIfExists(temp);
                } catch (IOException e) {
                    // what went wrong before matters more
                }
            }
        }
    }

    /** The weight rows of a layer in bpnet's layout ((in+1) x out), as out x in. */
    private static float[] transposed(float[] layer, int in, int out) {
        float[] w = new float[in * out];
        for (int i = 0; i < in; i++) {
            for (int o = 0; o < out; o++) {
                w[o * in + i] = layer[i * out + o];
            }
        }
        return w;
    }

    private static float[] bias(float[] layer, int in, int out) {
        float[] b = new float[out];
        System.arraycopy(layer, in * out, b, 0, out);
        return b;
    }
}
