#!/usr/bin/env bash
# Runs every fuzzer of fuzz/ for SECONDS seconds with its corpus, keeps the inputs that reached
# new coverage under fuzz/corpus/<fuzzer>/ (merged, so the corpus grows by what is new only),
# and prints per fuzzer the executions, the coverage and the corpus size. Builds the fuzz preset
# first. Exits non-zero when a fuzzer finds a crash (its reproducer stays in build-fuzz/).
#
#   scripts/fuzz.sh SECONDS [FUZZER...]   e.g. scripts/fuzz.sh 600, scripts/fuzz.sh 60 fuzz_pull_block
#   MSGPROXY_FUZZ_PARALLEL  fuzzers run at once, one process each (default: half the cores, at
#                           most 4), so a run leaves the machine to others
#   MSGPROXY_JOBS           parallel build jobs (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:?usage: scripts/fuzz.sh SECONDS [FUZZER...]}
shift
cores=$(nproc)
parallel=${MSGPROXY_FUZZ_PARALLEL:-$(((cores + 1) / 2 < 4 ? (cores + 1) / 2 : 4))}
jobs=${MSGPROXY_JOBS:-$cores}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" >/dev/null

fuzzers=("$@")
if [ ${#fuzzers[@]} -eq 0 ]; then
  for fuzzer in "$root"/build-fuzz/fuzz/fuzz_*; do
    [ -x "$fuzzer" ] && fuzzers+=("$(basename "$fuzzer")")
  done
fi
out="$root/build-fuzz/fuzz-run"
mkdir -p "$out"

# run_one NAME: fuzzes into a scratch corpus seeded from fuzz/corpus/NAME, then merges what is
# new back into fuzz/corpus/NAME; writes NAME.status (0 or the fuzzer's exit status).
run_one() {
  local name=$1
  local kept="$root/fuzz/corpus/$name" scratch="$out/$name.corpus"
  rm -rf "$scratch"
  mkdir -p "$kept" "$scratch"
  local status=0
  (cd "$out" && "$root/build-fuzz/fuzz/$name" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$out/$name-" "$scratch" "$kept" >"$out/$name.log" 2>&1) || status=$?
  if [ "$status" = 0 ]; then
    "$root/build-fuzz/fuzz/$name" -merge=1 "$kept" "$scratch" >"$out/$name.merge.log" 2>&1 ||
      status=$?
  fi
  echo "$status" >"$out/$name.status"
}

running=0
for name in "${fuzzers[@]}"; do
  if [ ! -x "$root/build-fuzz/fuzz/$name" ]; then
    echo "no fuzzer $name in build-fuzz/fuzz" >&2
    exit 2
  fi
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=0
printf '%-22s %12s %8s %8s %8s  %s\n' fuzzer executions exec/s cov ft corpus
for name in "${fuzzers[@]}"; do
  log="$out/$name.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | grep -E 'cov: ' | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  files=$(find "$root/fuzz/corpus/$name" -type f | wc -l)
  status=$(cat "$out/$name.status")
  verdict=""
  if [ "$status" != 0 ]; then
    verdict="FAILED (status $status, see $log)"
    failed=1
  fi
  printf '%-22s %12s %8s %8s %8s  %s %s\n' "$name" "${runs:-?}" "${speed:-?}" "${cov:-?}" \
    "${ft:-?}" "$files" "$verdict"
done
exit "$failed"
