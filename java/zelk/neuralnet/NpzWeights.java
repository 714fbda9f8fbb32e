package zelk.neuralnet;

import java.io.BufferedOutputStream;
import java.io.EOFException;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.channels.Channels;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.time.LocalDateTime;
import java.util.ArrayList;
import java.util.Arrays;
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
 * order, stored. The arrays here are in bpnet's layout (see {@link Network}).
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

    private static final byte[] MAGIC = {(byte) 0x93, 'N', 'U', 'M', 'P', 'Y'};
    /** NumPy writes headers of a few dozen bytes; more than a version 1.0 header holds is junk. */
    private static final int MAX_HEADER = 65535;
    /** The most bytes one Java array holds. */
    private static final int MAX_DATA = Integer.MAX_VALUE - 8;
    /** np.save pads its header so that the data starts at a multiple of this. */
    private static final int ALIGNMENT = 64;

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
        final int headerBytes;
        final int itemBytes;
        final boolean fortranOrder;
        final long[] shape;

        Array(Path file, String name, ZipEntry entry, CheckedInputStream in, int headerBytes,
                String descr, boolean fortranOrder, long[] shape) {
            this.file = file;
            this.name = name;
            this.entry = entry;
            this.in = in;
            this.headerBytes = headerBytes;
            this.itemBytes = descr.equals("<f4") ? 4 : 8;
            this.fortranOrder = fortranOrder;
            this.shape = shape;
        }

        /** For example "hidden.weight (shape (4, 3), float32)". */
        String describe() {
            return name + " (shape " + shapeText(shape) + ", " + (itemBytes == 4 ? "float32"
                    : "float64") + ")";
        }

        long dataBytes() throws IOException {
            long n = itemBytes;
            for (long d : shape) {
                n *= d; // each dimension is below 2^31, so no overflow before the check
                if (n > MAX_DATA) {
                    throw new IOException(file + ": array " + describe() + " is too large: "
                            + "more than " + MAX_DATA + " bytes of data");
                }
            }
            return n;
        }

        /** The data, in the file's order, as floats; element (r, c) at r * columns + c. */
        float[] read(int rows, int columns) throws IOException {
            int bytes = (int) dataBytes();
            // Grows with what the entry really holds, whatever its sizes claim.
            byte[] data = in.readNBytes(bytes);
            if (data.length < bytes) {
                throw new IOException(file + ": array " + describe() + " is truncated: its "
                        + "data needs " + bytes + " bytes, the entry holds " + data.length);
            }
            if (in.read() >= 0) {
                throw new IOException(file + ": array " + describe() + " has more data than its "
                        + "shape needs (" + bytes + " bytes)");
            }
            if (in.getChecksum().getValue() != entry.getCrc()) {
                throw new IOException(file + ": entry " + entry.getName() + " is damaged: its "
                        + "CRC does not match its contents");
            }
            ByteBuffer b = ByteBuffer.wrap(data).order(ByteOrder.LITTLE_ENDIAN);
            float[] values = new float[rows * columns];
            for (int r = 0; r < rows; r++) {
                for (int c = 0; c < columns; c++) {
                    int at = fortranOrder ? c * rows + r : r * columns + c;
                    double value = itemBytes == 4 ? b.getFloat(4 * at) : b.getDouble(8 * at);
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
                long needs = a.headerBytes + a.dataBytes();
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
        String where = file + ": entry " + entry.getName();
        CheckedInputStream in = new CheckedInputStream(zip.getInputStream(entry), new CRC32());
        byte[] start = in.readNBytes(MAGIC.length + 2);
        if (start.length < MAGIC.length + 2
                || !Arrays.equals(start, 0, MAGIC.length, MAGIC, 0, MAGIC.length)) {
            throw new IOException(where + " is not a NumPy .npy array (no \\x93NUMPY magic)");
        }
        int major = start[MAGIC.length];
        int minor = start[MAGIC.length + 1];
        if (major < 1 || major > 3 || minor != 0) {
            throw new IOException(where + " has .npy format version " + major + "." + minor
                    + "; expected 1.0, 2.0 or 3.0");
        }
        int lengthBytes = major == 1 ? 2 : 4;
        byte[] length = in.readNBytes(lengthBytes);
        if (length.length < lengthBytes) {
            throw new IOException(where + " is truncated in its header");
        }
        long headerLength = ByteBuffer.wrap(length).order(ByteOrder.LITTLE_ENDIAN).getShort(0)
                & 0xffff;
        if (major > 1) {
            headerLength = ByteBuffer.wrap(length).order(ByteOrder.LITTLE_ENDIAN).getInt(0)
                    & 0xffffffffL;
        }
        if (headerLength > MAX_HEADER) {
            throw new IOException(where + " claims a header of " + headerLength
                    + " bytes; at most " + MAX_HEADER + " expected");
        }
        byte[] text = in.readNBytes((int) headerLength);
        if (text.length < headerLength) {
            throw new IOException(where + " is truncated in its header");
        }
        HeaderParser p = new HeaderParser(new String(text, major == 3 ? StandardCharsets.UTF_8
                : StandardCharsets.ISO_8859_1), where);
        p.parse();
        if (!p.descr.equals("<f4") && !p.descr.equals("<f8")) {
            throw new IOException(where + ": array " + name + " has dtype '" + p.descr
                    + "'; expected little-endian float32 '<f4' or float64 '<f8'");
        }
        return new Array(file, name, entry, in, MAGIC.length + 2 + lengthBytes + (int) headerLength,
                p.descr, p.fortranOrder, p.shape);
    }

    /**
     * The header's dictionary literal, such as
     * {@code {'descr': '<f4', 'fortran_order': False, 'shape': (4, 3), }}: the keys descr,
     * fortran_order and shape, each once, and only spaces and line ends after it.
     */
    private static final class HeaderParser {
        private final String text;
        private final String where;
        private int at;
        String descr;
        Boolean fortranOrder;
        long[] shape;

        HeaderParser(String text, String where) {
            this.text = text;
            this.where = where;
        }

        void parse() throws IOException {
            expect('{');
            while (!peek('}')) {
                String key = string();
                expect(':');
                switch (key) {
                    case "descr":
                        checkNew(key, descr);
                        descr = string();
                        break;
                    case "fortran_order":
                        checkNew(key, fortranOrder);
                        fortranOrder = bool();
                        break;
                    case "shape":
                        checkNew(key, shape);
                        shape = tuple();
                        break;
                    default:
                        throw new IOException(where + ": unexpected key '" + key
                                + "' in the .npy header " + shown());
                }
                if (!peek('}')) {
                    expect(',');
                }
            }
            expect('}');
            for (; at < text.length(); at++) {
                if (text.charAt(at) != ' ' && text.charAt(at) != '\n') {
                    throw syntax("only spaces and a line end after the dictionary");
                }
            }
            if (descr == null || fortranOrder == null || shape == null) {
                throw new IOException(where + ": the .npy header " + shown() + " lacks "
                        + (descr == null ? "descr" : fortranOrder == null ? "fortran_order"
                                : "shape"));
            }
        }

        private void checkNew(String key, Object value) throws IOException {
            if (value != null) {
                throw new IOException(where + ": key '" + key + "' appears twice in the .npy "
                        + "header " + shown());
            }
        }

        private void skipSpaces() {
            while (at < text.length() && text.charAt(at) == ' ') {
                at++;
            }
        }

        private boolean peek(char c) {
            skipSpaces();
            return at < text.length() && text.charAt(at) == c;
        }

        private void expect(char c) throws IOException {
            if (!peek(c)) {
                throw syntax("'" + c + "'");
            }
            at++;
        }

        private String string() throws IOException {
            skipSpaces();
            char quote = at < text.length() ? text.charAt(at) : 0;
            int end = quote == '\'' || quote == '"' ? text.indexOf(quote, at + 1) : -1;
            if (end < 0 || text.substring(at + 1, end).indexOf('\\') >= 0) {
                throw syntax("a quoted string");
            }
            String s = text.substring(at + 1, end);
            at = end + 1;
            return s;
        }

        private boolean bool() throws IOException {
            skipSpaces();
            for (boolean b : new boolean[] {false, true}) {
                String word = b ? "True" : "False";
                if (text.startsWith(word, at)) {
                    at += word.length();
                    return b;
                }
            }
            throw syntax("True or False");
        }

        /** (), (n,), (n, m) and so on, with an optional comma after the last of two or more. */
        private long[] tuple() throws IOException {
            expect('(');
            List<Long> dims = new ArrayList<>();
            boolean comma = false;
            while (!peek(')')) {
                dims.add(dimension());
                comma = peek(',');
                if (comma) {
                    at++;
                } else if (!peek(')')) {
                    throw syntax("',' or ')'");
                }
            }
            at++;
            if (dims.size() == 1 && !comma) {
                throw syntax("a tuple for the shape: (n,) for one dimension");
            }
            return dims.stream().mapToLong(Long::longValue).toArray();
        }

        private long dimension() throws IOException {
            int from = at;
            while (at < text.length() && text.charAt(at) >= '0' && text.charAt(at) <= '9') {
                at++;
            }
            if (at == from || at - from > 10
                    || Long.parseLong(text.substring(from, at)) > Integer.MAX_VALUE) {
                at = from;
                throw syntax("a dimension from 0 to " + Integer.MAX_VALUE);
            }
            return Long.parseLong(text.substring(from, at));
        }

        private IOException syntax(String expected) {
            return new IOException(where + ": the .npy header " + shown()
                    + " is not understood: expected " + expected + " at character " + at);
        }

        /** The header for a message: its start, if it is long. */
        private String shown() {
            String t = text.trim();
            return t.length() <= 120 ? t : t.substring(0, 120) + "...";
        }
    }

    private static String shapeText(long[] shape) {
        StringBuilder s = new StringBuilder("(");
        for (int i = 0; i < shape.length; i++) {
            s.append(i > 0 ? ", " : "").append(shape[i]);
        }
        return s.append(shape.length == 1 ? ",)" : ")").toString();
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
                    byte[] npy = npy(parts[k], shapes[k]);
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

    /** A .npy version 1.0 array of float32 in C order. */
    private static byte[] npy(float[] values, long[] shape) {
        String dict = "{'descr': '<f4', 'fortran_order': False, 'shape': " + shapeText(shape)
                + ", }";
        int prefix = MAGIC.length + 2 + 2;
        int padded = (prefix + dict.length() + 1 + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;
        String header = dict + " ".repeat(padded - prefix - dict.length() - 1) + "\n";
        ByteBuffer b = ByteBuffer.allocate(padded + Float.BYTES * values.length)
                .order(ByteOrder.LITTLE_ENDIAN);
        b.put(MAGIC).put((byte) 1).put((byte) 0).putShort((short) header.length());
        b.put(header.getBytes(StandardCharsets.US_ASCII));
        b.asFloatBuffer().put(values);
        return b.array();
    }
}
