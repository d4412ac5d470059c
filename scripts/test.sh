#!/usr/bin/env bash
# Builds the module and runs the whole suite twice: a Release build, and a Debug build with
# AddressSanitizer and UndefinedBehaviorSanitizer; then the tests of the module's own code once
# more in a Debug build with ThreadSanitizer (the presets of CMakePresets.json). After the
# Release run it soaks that build briefly (scripts/soak.sh), installs it into a temporary
# prefix and builds and runs the example host against it (scripts/check_install.sh), and
# compiles the module with clang's lock analysis as errors (the thread-safety preset: the
# library alone); at the end it runs each fuzzer for a short while, as many at once as there
# are jobs. Installs missing Debian packages first (as root). Exits non-zero on any failure.
#
#   MSGPROXY_FUZZ_SECONDS  seconds per fuzzer (default 20; 0 skips the fuzzers)
#   MSGPROXY_JOBS          parallel build and test jobs (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/deps.sh

fuzz_seconds=${MSGPROXY_FUZZ_SECONDS:-20}
jobs=${MSGPROXY_JOBS:-$(nproc)}
packages=("${MSGPROXY_BUILD_PACKAGES[@]}")
if [ "$fuzz_seconds" != 0 ]; then packages+=("${MSGPROXY_FUZZ_PACKAGES[@]}"); fi
msgproxy_require_packages "${packages[@]}"

# run_suite PRESET: configures and builds build-PRESET, then runs every test there.
run_suite() {
  local preset=$1
  echo "=== build-$preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== build-$preset: test"
  ctest --preset "$preset" -j "$jobs"
}

run_suite release
echo "=== soak: 8 workers x 100 items, 10 s of churn and faults (scripts/soak.sh)"
MSGPROXY_SOAK_ITEMS=100 MSGPROXY_BUILD_DIR="$root/build-release" bash scripts/soak.sh 10
echo "=== install: the CMake package, pkg-config and the example against the simulator"
bash scripts/check_install.sh "$root/build-release"
echo "=== build-thread-safety: the module with clang -Wthread-safety -Wthread-safety-beta -Werror=thread-safety"
cmake --preset thread-safety >/dev/null
cmake --build --preset thread-safety -j "$jobs"
run_suite asan
# ThreadSanitizer runs the tests of the module's own code (each test is labelled with its
# folder); the simulator's, the host tool's, the tools', the example's and the single-threaded
# crypto and XML tests are left to the two runs above, which keeps .ci/run within its time on
# two cores. Reports from code outside the module are silenced, each with its reason, in
# tests/tsan.supp; any other report ends the test that raised it.
tsan_folders=(proxy store worker orders runtime transport log e2e)
tsan_targets=(msgproxy)  # the module itself: the host tests load it
for folder in "${tsan_folders[@]}"; do
  while IFS= read -r source; do tsan_targets+=("$(basename "$source" .cpp)"); done \
    < <(find "tests/$folder" -name '*_test.cpp' | sort)
done
echo "=== build-tsan: configure and build the tests of ${tsan_folders[*]}"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target "${tsan_targets[@]}"
echo "=== build-tsan: test"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp"
# Left out: a volume test (200,000 records behind a blocked host) that ThreadSanitizer slows
# past its 30-second wait; the two runs above run it.
ctest --preset tsan -j "$jobs" -L "^($(IFS='|'; echo "${tsan_folders[*]}"))\$" \
  -E '^DispatchTest\.ABlockedHostHoldsTheServerBackAndLosesNoRecord$'
unset TSAN_OPTIONS

# The exported surface: the factory and nothing else.
exports=$(nm -D --defined-only "$root/build-release/libmsgproxy.so" | awk '{print $3}')
if [ "$exports" != "QelMsgProxyFactory" ]; then
  echo "libmsgproxy.so exports more than QelMsgProxyFactory:" >&2
  echo "$exports" >&2
  exit 1
fi

if [ "$fuzz_seconds" != 0 ] && [ -n "$(ls fuzz/*.cpp 2>/dev/null)" ]; then
  echo "=== fuzzers: ${fuzz_seconds}s each"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  # Each fuzzer is single-threaded: they run $jobs at a time, each on a core of its own for
  # its full time.
  running=()
  # wait_fuzzer NAME PID: fails the run with the fuzzer's log if it found something.
  wait_fuzzer() {
    wait "$2" && return 0
    tail -50 "$root/build-fuzz/$1.log"
    kill "${running[@]#*:}" 2>/dev/null || true
    exit 1
  }
  for fuzzer in "$root"/build-fuzz/fuzz/fuzz_*; do
    [ -x "$fuzzer" ] || continue
    name=$(basename "$fuzzer")
    corpus="$root/build-fuzz/corpus/$name"
    mkdir -p "$corpus"
    seeds=()
    [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
    echo "--- $name"
    "$fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" "${seeds[@]}" \
      2>"$root/build-fuzz/$name.log" &
    running+=("$name:$!")
    if [ "${#running[@]}" -ge "$jobs" ]; then
      wait_fuzzer "${running[0]%%:*}" "${running[0]#*:}"
      running=("${running[@]:1}")
    fi
  done
  for entry in "${running[@]}"; do wait_fuzzer "${entry%%:*}" "${entry#*:}"; done
fi
echo "=== all tests passed"
