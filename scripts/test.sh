#!/usr/bin/env bash
# Builds the module and runs the whole suite twice: a Release build, and a Debug build with
# AddressSanitizer and UndefinedBehaviorSanitizer; then runs each fuzzer for a short while.
# Installs missing Debian packages first (as root). Exits non-zero on any failure.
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

run_suite() {
  local dir=$1; shift
  echo "=== $dir: configure and build"
  cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$root/$dir" -j "$jobs"
  echo "=== $dir: test"
  (cd "$root/$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

run_suite build-release -DCMAKE_BUILD_TYPE=Release
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DMSGPROXY_SANITIZE=address,undefined

# The exported surface: the factory and nothing else.
exports=$(nm -D --defined-only "$root/build-release/libmsgproxy.so" | awk '{print $3}')
if [ "$exports" != "QelMsgProxyFactory" ]; then
  echo "libmsgproxy.so exports more than QelMsgProxyFactory:" >&2
  echo "$exports" >&2
  exit 1
fi

if [ "$fuzz_seconds" != 0 ] && [ -n "$(ls fuzz/*.cpp 2>/dev/null)" ]; then
  echo "=== fuzzers: ${fuzz_seconds}s each"
  cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER=clang++ -DMSGPROXY_BUILD_FUZZ=ON -DMSGPROXY_SANITIZE=address,undefined -DMSGPROXY_BUILD_TESTS=OFF \
    -DMSGPROXY_BUILD_TOOLS=OFF >/dev/null
  cmake --build "$root/build-fuzz" -j "$jobs"
  for fuzzer in "$root"/build-fuzz/fuzz/fuzz_*; do
    [ -x "$fuzzer" ] || continue
    name=$(basename "$fuzzer")
    corpus="$root/build-fuzz/corpus/$name"
    mkdir -p "$corpus"
    seeds=()
    [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
    echo "--- $name"
    "$fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" "${seeds[@]}" \
      2>"$root/build-fuzz/$name.log" || { tail -50 "$root/build-fuzz/$name.log"; exit 1; }
  done
fi
echo "=== all tests passed"
