# The plots of the benchmark report, as SVG. scripts/bench.sh runs
#   gnuplot -e "datadir='DIR'; outdir='DIR'; throughput=1; latency=1" bench/plots.gp
# after msgproxy_bench_report --plot-data DIR has written throughput.dat, latency.dat and
# plot_config.gp (the number of configurations and their labels). throughput=0 or latency=0
# leaves out a plot whose groups did not run (it would have no point to draw).
load datadir.'/plot_config.gp'
if (!exists('throughput')) throughput = 1
if (!exists('latency')) latency = 1

set terminal svg size 1000,480 dynamic enhanced font 'sans,12' background rgb 'white'
set encoding utf8
set key top right
set grid ytics lc rgb '#dddddd'
set border 3
set tics nomirror

# Throughput: the median of the repetitions, whiskers from the slowest to the fastest.
if (throughput) {
  set output outdir.'/throughput.svg'
  set title 'Push throughput: 80-byte frames, median with min-max whiskers'
  set ylabel 'million frames (messages) per second'
  set yrange [0:*]
  set style data histograms
  set style histogram errorbars gap 2 lw 1.5
  set style fill solid 0.8 border rgb '#333333'
  set boxwidth 0.9
  set xtics noenhanced rotate by -25  # six labels side by side would overlap
  plot for [i=1:configs] datadir.'/throughput.dat' \
    using (column(3*i-1)):(column(3*i)):(column(3*i+1)):xtic(1) title value(sprintf('label%d', i))
}

# Latency: p50, p99 and p99.9 of the module and its anchors, one panel per configuration.
if (latency) {
  set output outdir.'/latency.svg'
  set terminal svg size 1200,(440*configs) dynamic enhanced font 'sans,12' background rgb 'white'
  set multiplot layout configs,1
  set xtics rotate by -25
  set style histogram clustered gap 2
  set logscale y
  set yrange [1:*]
  set ylabel 'µs, from the write to the notice'
  set xtics noenhanced
  do for [i=1:configs] {
    set title 'Latency at 10,000 frames/s, '.value(sprintf('label%d', i))
    plot datadir.'/latency.dat' using (column(3*i-1)):xtic(1) title 'p50', \
         '' using (column(3*i)) title 'p99', \
         '' using (column(3*i+1)) title 'p99.9'
  }
  unset multiplot
}
