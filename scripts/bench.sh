#!/usr/bin/env bash
# Builds the benchmarks in Release and runs all five groups: push throughput (default log and
# MSGPROXY_LOG_LEVEL=error) with its anchors (plain loopback receiver, ZeroMQ PUSH/PULL),
# latency (with and without four reading host threads) beside raw TCP and ZeroMQ REQ/REP,
# scale (memory per item, idle CPU, ExecQuery), and pulled data (ProcFull). Prints one table
# with the anchors, the module's figures and the ratios; the JSON results stay in
# build-bench/results/. On a machine with more than two cores the whole set runs twice: on all
# cores, and restricted to two cores with taskset (as on CI machines).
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
echo "=== build (Release)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMSGPROXY_BUILD_BENCH=ON \
  -DMSGPROXY_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target msgproxy_bench msgproxy_bench_report
bench="$build/bench/msgproxy_bench"
results="$build/results"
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
  echo "=== $label: push throughput, default log level, and the anchors"
  env -u MSGPROXY_LOG_LEVEL "${pin[@]}" "$bench" --benchmark_filter='^push/' "$interleave" \
    --benchmark_out="$out/push_default.json" --benchmark_out_format=json >"$out/push_default.txt" 2>&1
  # The anchors run again in this process, so that its ratios compare figures of one process
  # (a shared machine can be faster or slower from one process to the next).
  echo "=== $label: push throughput, MSGPROXY_LOG_LEVEL=error, and the anchors again"
  MSGPROXY_LOG_LEVEL=error "${pin[@]}" "$bench" --benchmark_filter='^push/' "$interleave" \
    --benchmark_out="$out/push_error.json" --benchmark_out_format=json >"$out/push_error.txt" 2>&1
  echo "=== $label: latency"
  env -u MSGPROXY_LOG_LEVEL "${pin[@]}" "$bench" --benchmark_filter='^latency/' \
    --benchmark_out="$out/latency.json" --benchmark_out_format=json >"$out/latency.txt" 2>&1
  echo "=== $label: scale and pulled data"
  env -u MSGPROXY_LOG_LEVEL "${pin[@]}" "$bench" --benchmark_filter='^(scale|pull)/' \
    --benchmark_out="$out/scale.json" --benchmark_out_format=json >"$out/scale.txt" 2>&1
}

sets=()
if [ -n "${MSGPROXY_BENCH_CPUS:-}" ]; then
  label="cpus ${MSGPROXY_BENCH_CPUS}"
  label=${label//,/+}
  run_set "$label" "$MSGPROXY_BENCH_CPUS"
  sets+=("$label=$results/$label")
else
  run_set "$cores cores" ""
  sets+=("$cores cores=$results/$cores cores")
  if [ "$cores" -gt 2 ]; then
    run_set "2 cores" "0,1"
    sets+=("2 cores=$results/2 cores")
  fi
fi

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')
echo
echo "Machine: $cpu, $cores cores, $(free -g | awk '/Mem:/ {print $2}') GiB, $(uname -sr)"
echo
"$build/bench/msgproxy_bench_report" --out "$results/summary.json" "${sets[@]}" |
  tee "$results/table.md"
echo
echo "Results: $results (summary.json, table.md and each run's JSON)"
