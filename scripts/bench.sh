#!/usr/bin/env bash
# Builds the benchmarks in Release and runs their groups: push throughput (default log and
# MSGPROXY_LOG_LEVEL=error; the push socket and, with the same frames and sink, HTTP over the
# module's own socket) with its anchors (plain loopback receiver, ZeroMQ PUSH/PULL), latency
# (alone, over the HTTP socket too, with four host threads reading every notified record, and a
# stress row with four threads that never pause) beside its floors (raw TCP ping-pong and paced
# stream, each read by a receiver that blocks and by one that spins) and ZeroMQ REQ/REP, the
# same latency and push figures beside a busy neighbour (another process with one busy thread
# per CPU), many connections (1, 8 and 64 workers: aggregate throughput, threads, memory, idle
# CPU), the HTTP pull channel (a poll of 10,000 records; the record delay against the 1 s poll
# period), scale (memory per item, idle CPU, ExecQuery), and pulled data (ProcFull). Prints one
# table with the anchors, the module's figures, the ratios and the goals, and writes it with its
# plots (bench/plots/*.svg, drawn with gnuplot) into BENCHMARKS.md; the JSON results stay in
# build-bench/results/. On a machine with more than two cores the whole set runs twice: on all
# cores, and restricted to two cores with taskset (as on CI machines). Each step is numbered
# and says how long it should take, and the load average of the machine (which may be shared)
# is printed with each.
#
#   MSGPROXY_BENCH_CPUS         run only on these CPUs (a taskset list such as 0,1); several
#                               lists apart by spaces (such as "0-3 0,1") run the set once on
#                               each, as the columns of one table
#   MSGPROXY_BENCH_GROUPS       only these groups (a list of push,pullchan,latency,busy,conn,
#                               scale; default all)
#   MSGPROXY_BENCH_FRAMES       frames per push run (default 1000000)
#   MSGPROXY_BENCH_CONN_FRAMES  frames per burst of the connections group, all workers
#                               together (default 2000000)
#   MSGPROXY_BENCH_REPETITIONS  runs of each figure (default 5)
#   MSGPROXY_BENCH_PIN          0 pins no thread (default 1: with four or more CPUs the module's
#                               I/O, frame and log threads get CPUs of their own, and the sender
#                               and the anchors' receivers theirs; with fewer nothing is pinned)
#   MSGPROXY_JOBS               parallel build jobs (default: the number of cores, at most 8)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/deps.sh

# The load average now (the machine may be shared: every figure is read beside it).
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
load() { echo "load average $(loadavg)"; }
start_load=$(loadavg)
groups=${MSGPROXY_BENCH_GROUPS:-push,pullchan,latency,busy,conn,scale}
# wanted GROUP: whether GROUP is to run.
wanted() { [[ ",$groups," == *",$1,"* ]]; }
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
  for list in $MSGPROXY_BENCH_CPUS; do
    label="$(taskset -c "$list" nproc) CPUs ($list)"
    sets+=("${label//,/+}|$list")
  done
else
  sets+=("$cores cores|")
  [ "$cores" -gt 2 ] && sets+=("2 cores|0,1")
fi

# Seconds each step takes at the defaults on a 15-core machine (1,000,000 frames per push run,
# 5 repetitions), scaled to the settings.
scale_push() { echo $(( ($1 * frames / 1000000 * repetitions + 4) / 5 + 2 )); }
scale_reps() { echo $(( ($1 * repetitions + 4) / 5 + 2 )); }
est_push_default=$(scale_push 15)
est_push_error=$(scale_push 13)
est_pullchan=$(scale_reps 75)
est_latency=$(scale_reps 135)
est_busy_latency=$(scale_reps 60)
est_busy_push=$(scale_push 12)
est_conn=$(scale_reps 40)
est_scale=$(( $(scale_reps 5) + 24 ))
per_set=0
steps_per_set=0
for group in push:$((est_push_default + est_push_error)):2 pullchan:$est_pullchan:1 \
  latency:$est_latency:1 \
  busy:$((est_busy_latency + est_busy_push)):2 conn:$est_conn:1 scale:$est_scale:1; do
  IFS=: read -r name seconds count <<<"$group"
  if wanted "$name"; then
    per_set=$((per_set + seconds))
    steps_per_set=$((steps_per_set + count))
  fi
done
step_total=$((2 + steps_per_set * ${#sets[@]}))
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
  echo "=== [$step_no/$step_total] $2 ($(about "$1"); $(load))"
}

echo "=== $step_total steps, $(about $((per_set * ${#sets[@]} + 50))) in all"
step 45 "build (Release, $build; a few seconds once built)"
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$jobs"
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
  if wanted push; then
    step "$est_push_default" "$label: push throughput, default log level, and the anchors"
    env -u MSGPROXY_LOG_LEVEL "${pin[@]}" "$bench" --benchmark_filter='^push/' "$interleave" \
      --benchmark_out="$out/push_default.json" --benchmark_out_format=json >"$out/push_default.txt" 2>&1
    # The anchors run again in this process, so that its ratios compare figures of one process
    # (a shared machine can be faster or slower from one process to the next).
    step "$est_push_error" "$label: push throughput, MSGPROXY_LOG_LEVEL=error, and the anchors again"
    MSGPROXY_LOG_LEVEL=error "${pin[@]}" "$bench" --benchmark_filter='^push/' "$interleave" \
      --benchmark_out="$out/push_error.json" --benchmark_out_format=json >"$out/push_error.txt" 2>&1
  fi
  if wanted pullchan; then
    # Beside the push socket's figures: the same records through the HTTP pull channel.
    step "$est_pullchan" "$label: HTTP pull channel: a poll of 10,000 records, the record delay"
    env -u MSGPROXY_LOG_LEVEL "${pin[@]}" "$bench" --benchmark_filter='^pullchan/' \
      --benchmark_out="$out/pullchan.json" --benchmark_out_format=json >"$out/pullchan.txt" 2>&1
  fi
  if wanted latency; then
    step "$est_latency" "$label: latency and its floors"
    env -u MSGPROXY_LOG_LEVEL "${pin[@]}" "$bench" --benchmark_filter='^latency/' "$interleave" \
      --benchmark_out="$out/latency.json" --benchmark_out_format=json >"$out/latency.txt" 2>&1
  fi
  if wanted busy; then
    # Each run starts its own neighbour and stops it when the run ends (and the neighbour ends
    # by itself after a minute, or with this benchmark's process, whatever happens).
    step "$est_busy_latency" "$label: latency beside a busy neighbour, MSGPROXY_LOG_LEVEL=error"
    MSGPROXY_LOG_LEVEL=error "${pin[@]}" "$bench" --benchmark_filter='^busy/latency/' \
      "$interleave" --benchmark_out="$out/busy_latency.json" --benchmark_out_format=json \
      >"$out/busy_latency.txt" 2>&1
    step "$est_busy_push" "$label: push throughput beside a busy neighbour, MSGPROXY_LOG_LEVEL=error"
    MSGPROXY_LOG_LEVEL=error "${pin[@]}" "$bench" --benchmark_filter='^busy/push/' "$interleave" \
      --benchmark_out="$out/busy_push.json" --benchmark_out_format=json >"$out/busy_push.txt" 2>&1
  fi
  if wanted conn; then
    step "$est_conn" "$label: 1, 8 and 64 connections, MSGPROXY_LOG_LEVEL=error"
    MSGPROXY_LOG_LEVEL=error "${pin[@]}" "$bench" --benchmark_filter='^conn/' \
      --benchmark_out="$out/conn.json" --benchmark_out_format=json >"$out/conn.txt" 2>&1
  fi
  if wanted scale; then
    step "$est_scale" "$label: scale and pulled data"
    env -u MSGPROXY_LOG_LEVEL "${pin[@]}" "$bench" --benchmark_filter='^(scale|pull)/' \
      --benchmark_out="$out/scale.json" --benchmark_out_format=json >"$out/scale.txt" 2>&1
  fi
}

report_sets=()
for entry in "${sets[@]}"; do
  label=${entry%%|*}
  run_set "$label" "${entry#*|}"
  report_sets+=("$label=$results/$label")
done

# The committed page and plots come from a run of every group; a run of some groups writes its
# own into the results.
page="$root/BENCHMARKS.md"
if [ -n "${MSGPROXY_BENCH_GROUPS:-}" ]; then
  page="$results/BENCHMARKS.md"
  plots="$results/plots"
fi
step 5 "the table, the plots and $page"
cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')
# The machine's CPUs, not the count this script may use (it may run under taskset itself).
machine="$cpu, $(getconf _NPROCESSORS_ONLN) CPUs, $(free -g | awk '/Mem:/ {print $2}') GiB, $(uname -sr)"
elapsed=$((SECONDS - started))
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
echo
echo "Machine: $machine"
echo "Load average: at the start $start_load; at the end $(loadavg)"
echo
"$build/bench/msgproxy_bench_report" --out "$results/summary.json" --plot-data "$results/plots" \
  --markdown "$page" --template "$root/bench/BENCHMARKS.md.in" \
  --var "MACHINE=$machine" --var "WHEN=$(date '+%Y-%m-%d %H:%M %Z')" --var "COMMIT=$commit" \
  --var "DURATION=$((elapsed / 60)) min $((elapsed % 60)) s" \
  --var "SETTINGS=$frames frames per push run, $repetitions repetitions" \
  --var "LOAD=$start_load at the start, $(loadavg) at the end" \
  "${report_sets[@]}" | tee "$results/table.md"
mkdir -p "$plots"
# A plot is drawn when a group that gives its figures ran.
throughput_plot=0
latency_plot=0
if wanted push || wanted busy; then throughput_plot=1; fi
if wanted latency || wanted busy; then latency_plot=1; fi
drawn=()
[ "$throughput_plot" = 1 ] && drawn+=("$plots/throughput.svg")
[ "$latency_plot" = 1 ] && drawn+=("$plots/latency.svg")
if [ "${#drawn[@]}" -eq 0 ]; then
  echo "Plots: none (no push, latency or busy group ran)"
elif gnuplot -e "datadir='$results/plots'; outdir='$plots'; throughput=$throughput_plot; latency=$latency_plot" \
  "$root/bench/plots.gp" 2>"$results/plots/gnuplot.log"; then
  echo "Plots: ${drawn[*]}"
else
  echo "gnuplot could not draw the plots:" >&2
  cat "$results/plots/gnuplot.log" >&2
fi
echo "    (took $((SECONDS - step_started)) s)"
echo
echo "Report: $page; results: $results (summary.json, table.md and each run's JSON)"
