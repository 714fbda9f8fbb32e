package zelk.neuralnet;

import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * NumPy's {@code .npy} format for one array of little-endian float32 or float64: reads its header
 * (format versions 1.0 to 3.0; dtype, C or Fortran order, shape) and its data from a stream, and
 * writes an array of float32 in C order as {@code np.save} does. Knows nothing of what the arrays
 * mean; each message starts with the {@code where} or {@code what} its caller gives.
 */
final class Npy {
    private static final byte[] MAGIC = {(byte) 0x93, 'N', 'U', 'M', 'P', 'Y'};
    /** NumPy writes headers of a few dozen bytes; more than a version 1.0 header holds is junk. */
    private static final int MAX_HEADER = 65535;
    /** The most bytes one Java array holds. */
    static final int MAX_DATA = Integer.MAX_VALUE - 8;
    /** np.save pads its header so that the data starts at a multiple of this. */
    private static final int ALIGNMENT = 64;

    private Npy() {
    }

    /** What an array's header says: the size of the header, the dtype, the order, the shape. */
    static final class Header {
        /** From the magic to the end of the dictionary's padding: where the data starts. */
        final int bytes;
        /** 4 for float32, 8 for float64. */
        final int itemBytes;
        final boolean fortranOrder;
        final long[] shape;

        private Header(int bytes, int itemBytes, boolean fortranOrder, long[] shape) {
            this.bytes = bytes;
            this.itemBytes = itemBytes;
            this.fortranOrder = fortranOrder;
            this.shape = shape;
        }

        /** For example "shape (4, 3), float32". */
        String describe() {
            return "shape " + shapeText(shape) + ", " + (itemBytes == 4 ? "float32" : "float64");
        }

        /** The bytes of data the shape needs, or -1 when more than {@link #MAX_DATA}. */
        long dataBytes() {
            long n = itemBytes;
            for (long d : shape) {
                n *= d; // each dimension is below 2^31, so no overflow before the check
                if (n > MAX_DATA) {
                    return -1;
                }
            }
            return n;
        }

        /**
         * Element (r, c) of data read as this header says: rows and columns are the shape's for
         * two dimensions, 1 and the length for one.
         */
        double get(ByteBuffer data, int rows, int columns, int r, int c) {
            int at = fortranOrder ? c * rows + r : r * columns + c;
            return itemBytes == 4 ? data.getFloat(4 * at) : data.getDouble(8 * at);
        }
    }

    /**
     * Reads a header, leaving the stream at the data.
     *
     * @param where how messages name the array's file or entry
     * @param name how the dtype's message names the array
     * @throws IOException if the header is not one of a float32 or float64 array
     */
    static Header readHeader(InputStream in, String where, String name) throws IOException {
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
        ByteBuffer lengthField = ByteBuffer.wrap(length).order(ByteOrder.LITTLE_ENDIAN);
        long headerLength = major == 1 ? lengthField.getShort(0) & 0xffff
                : lengthField.getInt(0) & 0xffffffffL;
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
        return new Header(MAGIC.length + 2 + lengthBytes + (int) headerLength,
                p.descr.equals("<f4") ? 4 : 8, p.fortranOrder, p.shape);
    }

    /**
     * Reads the data the header's shape needs, which must be all the stream holds. What the
     * stream really holds bounds the memory taken, whatever the header claims.
     *
     * @param what how messages name the array
     * @throws IOException if the stream holds less or more
     */
    static ByteBuffer readData(InputStream in, Header header, String what) throws IOException {
        int bytes = (int) header.dataBytes();
        byte[] data = in.readNBytes(bytes);
        if (data.length < bytes) {
            throw new IOException(what + " is truncated: its data needs " + bytes
                    + " bytes, the entry holds " + data.length);
        }
        if (in.read() >= 0) {
            throw new IOException(what + " has more data than its shape needs (" + bytes
                    + " bytes)");
        }
        return ByteBuffer.wrap(data).order(ByteOrder.LITTLE_ENDIAN);
    }

    /** A version 1.0 array of float32 in C order, its header padded as np.save pads it. */
    static byte[] write(float[] values, long[] shape) {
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

    /** As Python writes a tuple: (), (n,), (n, m). */
    static String shapeText(long[] shape) {
        StringBuilder s = new StringBuilder("(");
        for (int i = 0; i < shape.length; i++) {
            s.append(i > 0 ? ", " : "").append(shape[i]);
        }
        return s.append(shape.length == 1 ? ",)" : ")").toString();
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
}
