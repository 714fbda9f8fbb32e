import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import zelk.neuralnet.Network;

/**
 * Evaluates the networks PyTorch wrote on the inputs of cases.txt and compares the outputs with
 * PyTorch's own; saves the float32 network again as saved.npz. Exit status 1 when an output is
 * farther away than its tolerance, which follows from the table sigmoid's accuracy and the
 * output's weights (the first line of cases.txt).
 *   TorchCompare <work folder>
 */
public final class TorchCompare {
    public static void main(String[] args) throws IOException {
        Path work = Paths.get(args[0]);
        List<String> lines = Files.readAllLines(work.resolve("cases.txt"));
        float[] tolerances = floats(lines.get(0).substring("tolerance ".length()));
        List<String> cases = lines.subList(1, lines.size());
        System.out.println("tolerances per output: " + Arrays.toString(tolerances));
        boolean ok = true;
        // column 1 of a line: PyTorch's float32 outputs; column 2: its float64 outputs
        String[] models = {"model32.npz", "model64.npz"};
        for (int m = 0; m < models.length; m++) {
            try (Network net = Network.load(work.resolve(models[m]))) {
                double worst = 0;
                double worstShare = 0; // of the tolerance
                float[] out = new float[net.outputSize()];
                for (String line : cases) {
                    String[] parts = line.split(" \\| ");
                    net.eval(floats(parts[0]), out);
                    float[] expected = floats(parts[1 + m]);
                    for (int o = 0; o < out.length; o++) {
                        double difference = Math.abs(out[o] - (double) expected[o]);
                        worst = Math.max(worst, difference);
                        worstShare = Math.max(worstShare, difference / tolerances[o]);
                    }
                }
                ok &= worstShare <= 1;
                System.out.printf(Locale.ROOT, "%s (%s): largest difference from PyTorch %.2e "
                        + "over %d inputs, %.0f%% of its output's tolerance: %s%n", models[m],
                        net, worst, cases.size(), 100 * worstShare,
                        worstShare <= 1 ? "OK" : "FAILED");
                if (m == 0) {
                    net.save(work.resolve("saved.npz"));
                }
            }
        }
        System.exit(ok ? 0 : 1);
    }

    static float[] floats(String text) {
        String[] words = text.trim().split(" ");
        float[] values = new float[words.length];
        for (int i = 0; i < words.length; i++) {
            values[i] = (float) Double.parseDouble(words[i]);
        }
        return values;
    }
}
