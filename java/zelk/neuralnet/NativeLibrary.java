package zelk.neuralnet;

/** Loads the bpnet build named by the system property {@code zelk.bpnet.library} (a file path). */
final class NativeLibrary {
    static final String LIBRARY_PROPERTY = "zelk.bpnet.library";

    private NativeLibrary() {
    }

    static void load() {
        String path = System.getProperty(LIBRARY_PROPERTY);
        if (path == null) {
            throw new UnsatisfiedLinkError("no bpnet library chosen: set -D" + LIBRARY_PROPERTY
                    + "=<absolute path of libbpnet_<variant>.so>");
        }
        System.load(path);
    }
}
