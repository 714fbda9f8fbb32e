package zelk.neuralnet;

/**
 * One pair of weights to import, in the arrays' layout (see {@link Network}), checked: as the
 * caller gave them, which a native build rounds to float as it copies them into its blocks, and
 * already rounded to float, which the Java engine keeps as its blocks. Nothing changes the arrays
 * afterwards.
 */
final class WeightValues {
    final double[] wih;
    final double[] who;
    final float[] wihRounded;
    final float[] whoRounded;

    WeightValues(double[] wih, double[] who, float[] wihRounded, float[] whoRounded) {
        this.wih = wih;
        this.who = who;
        this.wihRounded = wihRounded;
        this.whoRounded = whoRounded;
    }
}
