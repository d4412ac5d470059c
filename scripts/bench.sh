#!/usr/bin/env bash
# Builds the benchmarks in Release and runs all five groups: push throughput (default log and
# MSGPROXY_LOG_LEVEL=error) with its anchors (plain loopback receiver, ZeroMQ PUSH/PULL),
# latency (with and without four reading host threads) beside raw TCP and ZeroMQ REQ/REP,
# scale (memory per item, idle CPU, ExecQuery), and pulled data (ProcFull). Prints one table
# with the anchors, the module's figures and the ratios, and writes it with its plots
# (bench/plots/*.svg, drawn with gnuplot) into BENCHMARKS.md; the JSON results stay in
# build-bench/results/. On a machine with more than two cores the whole set runs twice: on all
# cores, and restricted to two cores with taskset (as on CI machines). Each step is numbered
# and says how long it should take.
#
#   MSGPROXY_BENCH_CPUS         run only on these CPUs (a taskset list such as 0,1)
#   MSGPROXY_BENCH_FRAMES       frames per push run (default 1000000)
#   MSGPROXY_BENCH_REPETITIONS  runs of each figure (default 5)
#   MSGPROXY_BENCH_PIN          0 leaves the module's threads unpinned (default 1: with four or
#                               more CPUs its I/O, frame and log threads get CPUs of their own)
#   MSGPROXY_JOBS               parallel build jobs (default: the number of cores, at most 8)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/deps.sh

cores=$(nproc)
jobs=${MSGPROXY_JOBS:-$((cores < 8 ? cores : 8))}
msgproxy_require_packages "${MSGPROXY_BUILD_PACKAGES[@]}" "${MSGPROXY_BENCH_PACKAGES[@]}" util-linux

build="$root/build-bench"
bench="$build/bench/msgproxy_bench"
results="$build/results"
plots="$root/bench/plots"
frames=${MSGPROXY_BENCH_FRAMES:-1000000}
repetitions=${MSGPROXY_BENCH_REPETITIONS:-5}

sets=()
if [ -n "${MSGPROXY_BENCH_CPUS:-}" ]; then
  label="cpus ${MSGPROXY_BENCH_CPUS}"
  sets+=("${label//,/+}|$MSGPROXY_BENCH_CPUS")
else
  sets+=("$cores cores|")
  [ "$cores" -gt 2 ] && sets+=("2 cores|0,1")
fi

# Seconds each step takes at the defaults on a 15-core machine (1,000,000 frames per push run,
# 5 repetitions), scaled to the settings.
scale_push() { echo $(( ($1 * frames / 1000000 * repetitions + 4) / 5 + 2 )); }
scale_reps() { echo $(( ($1 * repetitions + 4) / 5 + 2 )); }
est_push_default=$(scale_push 12)
est_push_error=$(scale_push 10)
est_latency=$(scale_reps 73)
est_scale=$(( $(scale_reps 5) + 14 ))
per_set=$((est_push_default + est_push_error + est_latency + est_scale))
step_total=$((2 + 4 * ${#sets[@]}))
step_no=0
step_started=$SECONDS
started=$SECONDS

about() {
  if [ "$1" -ge 90 ]; then echo "about $(( ($1 + 30) / 60 )) min"; else echo "about $1 s"; fi
}
# step SECONDS TEXT: announces the next numbered step and its expected time.
step() {
  [ "$step_no" -gt 0 ] && echo "    (took $((SECONDS - step_started)) s)"
  step_no=$((step_no + 1))
  step_started=$SECONDS
  echo "=== [$step_no/$step_total] $2 ($(about "$1"))"
}

echo "=== $step_total steps, $(about $((per_set * ${#sets[@]} + 50))) in all"
step 45 "build (Release, $build; a few seconds once built)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMSGPROXY_BUILD_BENCH=ON \
  -DMSGPROXY_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target msgproxy_bench msgproxy_bench_report
rm -rf "$results"
mkdir -p "$results"

# run_set LABEL CPUS: every group into $results/LABEL/, under taskset when CPUS is set.
run_set() {
  local label=$1 cpus=$2 out="$results/$1"
  local pin=()
  [ -n "$cpus" ] && pin=(taskset -c "$cpus")
  mkdir -p "$out"
  # The repetitions of the module and of its anchors take turns in a random order, so that a
  # slower or faster spell of a shared machine falls on all of them alike.
  local interleave=--benchmark_enable_random_interleaving=true
  step "$est_push_default" "$label: push throughput, default log level, and the anchors"
  env -u MSGPROXY_LOG_LEVEL "${pin[@]}" "$bench" --benchmark_filter='^push/' "$interleave" \
    --benchmark_out="$out/push_default.json" --benchmark_out_format=json >"$out/push_default.txt" 2>&1
  # The anchors run again in this process, so that its ratios compare figures of one process
  # (a shared machine can be faster or slower from one process to the next).
  step "$est_push_error" "$label: push throughput, MSGPROXY_LOG_LEVEL=error, and the anchors again"
  MSGPROXY_LOG_LEVEL=error "${pin[@]}" "$bench" --benchmark_filter='^push/' "$interleave" \
    --benchmark_out="$out/push_error.json" --benchmark_out_format=json >"$out/push_error.txt" 2>&1
  step "$est_latency" "$label: latency"
  env -u MSGPROXY_LOG_LEVEL "${pin[@]}" "$bench" --benchmark_filter='^latency/' \
    --benchmark_out="$out/latency.json" --benchmark_out_format=json >"$out/latency.txt" 2>&1
  step "$est_scale" "$label: scale and pulled data"
  env -u MSGPROXY_LOG_LEVEL "${pin[@]}" "$bench" --benchmark_filter='^(scale|pull)/' \
    --benchmark_out="$out/scale.json" --benchmark_out_format=json >"$out/scale.txt" 2>&1
}

report_sets=()
for entry in "${sets[@]}"; do
  label=${entry%%|*}
  run_set "$label" "${entry#*|}"
  report_sets+=("$label=$results/$label")
done

step 5 "the table, the plots and BENCHMARKS.md"
cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')
machine="$cpu, $cores cores, $(free -g | awk '/Mem:/ {print $2}') GiB, $(uname -sr)"
elapsed=$((SECONDS - started))
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
echo
echo "Machine: $machine"
echo
"$build/bench/msgproxy_bench_report" --out "$results/summary.json" --plot-data "$results/plots" \
  --markdown "$root/BENCHMARKS.md" --template "$root/bench/BENCHMARKS.md.in" \
  --var "MACHINE=$machine" --var "WHEN=$(date '+%Y-%m-%d %H:%M %Z')" --var "COMMIT=$commit" \
  --var "DURATION=$((elapsed / 60)) min $((elapsed % 60)) s" \
  --var "SETTINGS=$frames frames per push run, $repetitions repetitions" \
  "${report_sets[@]}" | tee "$results/table.md"
mkdir -p "$plots"
if gnuplot -e "datadir='$results/plots'; outdir='$plots'" "$root/bench/plots.gp" \
  2>"$results/plots/gnuplot.log"; then
  echo "Plots: $plots/throughput.svg, $plots/latency.svg"
else
  echo "gnuplot could not draw the plots:" >&2
  cat "$results/plots/gnuplot.log" >&2
fi
echo "    (took $((SECONDS - step_started)) s)"
echo
echo "Report: $root/BENCHMARKS.md; results: $results (summary.json, table.md and each run's JSON)"
