#!/usr/bin/env bash
# The main job: a trading host receiving live data. Builds the module, the simulator and the
# host tool (Release, in build-demo/), starts the simulator with its default scenario on free
# loopback ports, runs msgproxy-host against it for about 20 seconds with full and instance
# Keys on two connection IDs, takes a snapshot, and stops both. Installs missing Debian
# packages first (as root). Exits non-zero when anything fails or no live data arrived.
#
#   MSGPROXY_DEMO_SECONDS  how long the host runs (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/deps.sh
msgproxy_require_packages "${MSGPROXY_BUILD_PACKAGES[@]}"

seconds=${MSGPROXY_DEMO_SECONDS:-20}
build="$root/build-demo"
echo "=== building (Release, $build)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMSGPROXY_BUILD_TESTS=OFF \
  >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

work=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -INT "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "=== starting the simulator (default scenario, loopback, free ports)"
"$build/tools/sim/msgproxy-sim" --duration $((seconds + 30)) >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/sim.out" ] && break
  sleep 0.05
done
listening=$(head -n 1 "$work/sim.out")
push_port=$(sed -n 's/.*"push_port":\([0-9]*\).*/\1/p' <<<"$listening")
http_port=$(sed -n 's/.*"http_port":\([0-9]*\).*/\1/p' <<<"$listening")
if [ -z "$push_port" ] || [ -z "$http_port" ]; then
  echo "the simulator did not start:" >&2
  cat "$work/sim.err" >&2
  exit 1
fi
echo "$listening"

echo "=== the host, for $seconds seconds"
servers="127.0.0.1:$push_port,pull=127.0.0.1:$http_port"
# The default scenario's access key, passed through the environment (never on the command line).
MSGPROXY_HOST_ACCESS_KEY=SIM-ACCESS-KEY \
  "$build/bin/msgproxy-host" --log-dir "$work/log" \
  --connect "SIM1=$servers" --connect "SIM2=$servers" \
  --client-tag DEMO \
  --sub SIM1:600001 --sub SIM1:600002 --sub SIM1:NEWS:1 \
  --sub SIM2:IF2401 --sub SIM2:BOOK:1 \
  --query SIM1:600001 --query-records 5 \
  --seconds "$seconds" | tee "$work/host.out"
host_status=${PIPESTATUS[0]}

kill -INT "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
sim_pid=""
echo "=== the simulator's summary"
tail -n 1 "$work/sim.out"

if [ "$host_status" -ne 0 ]; then
  echo "the host failed (exit status $host_status)" >&2
  exit "$host_status"
fi
if ! grep -q "logged in" "$work/host.out" || ! grep -Eq "record [1-9][0-9]*" "$work/host.out"; then
  echo "no live data reached the host" >&2
  exit 1
fi
echo "=== demo finished"
