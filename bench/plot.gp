# ns per evaluation against changed inputs per call, one panel per network shape.
# Run as: gnuplot -e "raw='<raw dir>'; out='<png file>'; shapes='<shape> ...'; heading='<title>'" bench/plot.gp
# (reads raw/plot-<shape>.dat; the title names the processor, and says so when the run was quick)
n = words(shapes)
cols = n > 1 ? 2 : 1
rows = (n + 1) / 2
set terminal pngcairo size 700 * cols, 120 + 450 * rows font ",10"
set output out
set multiplot layout rows, cols title heading font ",11"
set logscale y
set autoscale yfix
set grid ytics mytics
set xlabel "inputs changed per call"
set ylabel "ns per evaluation"
set key below horizontal maxcols 4 font ",8"
set offsets 0.2, 0.2, graph 0.08, graph 0.05
do for [s in shapes] {
    set title "nInput x nHidden x nOutput = ".s
    f = raw."/plot-".s.".dat"
    # one colour per build, native solid and through JNI dashed; the Java peers in colours and
    # point shapes of their own
    plot f using 0:2:xtic(1) with linespoints lw 2 pt 5 lc rgb "#1f77b4" title "native sse", \
         f using 0:3 with linespoints lw 2 pt 7 lc rgb "#2ca02c" title "native avx", \
         f using 0:4 with linespoints lw 2 pt 9 lc rgb "#9467bd" title "native ssefma", \
         f using 0:5 with linespoints lw 2 pt 11 lc rgb "#d62728" title "native avxfma", \
         f using 0:7 with linespoints lw 2 dt 2 pt 7 lc rgb "#2ca02c" title "Java->JNI avx", \
         f using 0:9 with linespoints lw 2 dt 2 pt 11 lc rgb "#d62728" title "Java->JNI avxfma", \
         f using 0:15 with linespoints lw 3 dt 1 pt 6 lc rgb "#17becf" title "Java 25 Network.eval() avx", \
         f using 0:16 with linespoints lw 3 dt 1 pt 10 lc rgb "#e377c2" title "Java 25 Network.eval() avxfma", \
         f using 0:10 with linespoints lw 2 dt 3 pt 13 lc rgb "#8c564b" title "plain-Java 17 incremental", \
         f using 0:13 with linespoints lw 2 dt 3 pt 4 lc rgb "#ff7f0e" title "Java 25 Vector API, scanning", \
         f using 0:14 with linespoints lw 2 dt 3 pt 8 lc rgb "#bcbd22" title "Java 25 Vector API, told the changes", \
         f using 0:11 with lines lw 2 dt 4 lc rgb "#7f7f7f" title "plain-Java dense", \
         f using 0:12 with lines lw 2 dt 5 lc rgb "black" title "OpenBLAS sgemv, 1 thread"
}
unset multiplot
