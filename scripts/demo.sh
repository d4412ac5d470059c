#!/usr/bin/env bash
# The main job: a trading host receiving live data. Builds the module, the simulator and the
# host tool (the "demo" preset, Release, in build-demo/) showing the build's progress, starts
# the simulator with its default scenario on free loopback ports, runs msgproxy-host against it
# for about 20 seconds with full and instance Keys on two connection IDs, takes a snapshot, and
# stops both. Ends with one verdict line: the records received per Key, the records missing,
# the host's exit status. Installs missing Debian packages first (as root). Exits non-zero when
# anything fails or no live data arrived.
#
#   MSGPROXY_DEMO_SECONDS  how long the host runs (default 20)
#   MSGPROXY_JOBS          parallel build jobs (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/deps.sh
source scripts/sim.sh
msgproxy_require_packages "${MSGPROXY_BUILD_PACKAGES[@]}"

seconds=${MSGPROXY_DEMO_SECONDS:-20}
jobs=${MSGPROXY_JOBS:-$(nproc)}
build="$root/build-demo"
work=$(mktemp -d)
cleanup() {
  msgproxy_stop_sim
  rm -rf "$work"
}
trap cleanup EXIT

# Shows every tenth of the build's steps (ninja's "[n/N]" lines); the whole output is kept in
# the log, whose end is shown when the build fails.
progress() {
  awk '/^\[[0-9]+\/[0-9]+\]/ {
         split(substr($1, 2), f, "/"); pct = int(100 * f[1] / f[2]);
         if (pct >= next_pct || f[1] == f[2]) {
           printf "    %3d%%  %s\n", pct, substr($0, 1, 90); fflush(); next_pct = pct + 10
         }
       }'
}
build_log="$work/build.log"
echo "=== [1/3] building (Release, $build): about a minute the first time on 6 jobs, seconds after"
set +e
cmake --preset demo >"$build_log" 2>&1
status=$?
if [ "$status" -eq 0 ]; then
  cmake --build --preset demo -j "$jobs" 2>&1 | tee -a "$build_log" | progress
  status=${PIPESTATUS[0]}
fi
set -e
if [ "$status" -ne 0 ]; then
  echo "the build failed (exit status $status); the end of its log:" >&2
  tail -n 40 "$build_log" >&2
  echo "demo: FAIL, the build failed (exit status $status)"
  exit "$status"
fi

echo "=== [2/3] starting the simulator (default scenario, loopback, free ports)"
# When none of the shared settings of version-101 logins is set, this run makes its own for
# the simulator and the host alike (from the kernel's random UUIDs; never printed), so that the
# module has nothing to report at Init. Settings already in the environment are left alone.
if [ -z "${MSGPROXY_PASS_PHRASE:-}${MSGPROXY_SERVER_PREFIX:-}${MSGPROXY_CLIENT_PREFIX:-}" ]; then
  MSGPROXY_PASS_PHRASE=$(cat /proc/sys/kernel/random/uuid)
  server_prefix=$(cat /proc/sys/kernel/random/uuid)
  client_prefix=$(cat /proc/sys/kernel/random/uuid)
  export MSGPROXY_PASS_PHRASE MSGPROXY_SERVER_PREFIX=${server_prefix:0:7} \
    MSGPROXY_CLIENT_PREFIX=${client_prefix:0:7}
fi
if ! msgproxy_start_sim "$build/tools/sim/msgproxy-sim" "$work" --duration $((seconds + 30)); then
  echo "demo: FAIL, the simulator did not start"
  exit 1
fi
echo "$sim_listening"

echo "=== [3/3] the host, for $seconds seconds"
servers="127.0.0.1:$sim_push_port,pull=127.0.0.1:$sim_http_port"
# The default scenario's access key, passed through the environment (never on the command line).
set +e
MSGPROXY_HOST_ACCESS_KEY=SIM:DEMO-0001:ACCESS-KEY:1 \
  "$build/bin/msgproxy-host" --log-dir "$work/log" \
  --connect "SIM1=$servers" --connect "SIM2=$servers" \
  --client-tag DEMO \
  --sub SIM1:600001 --sub SIM1:600002 --sub SIM1:NEWS:1 \
  --sub SIM2:IF2401 --sub SIM2:BOOK:1 \
  --query SIM1:600001 --query-records 5 \
  --expect-login 10 --expect-records 1 \
  --seconds "$seconds" | tee "$work/host.out"
host_status=${PIPESTATUS[0]}
set -e

msgproxy_stop_sim
echo "=== the simulator's summary"
tail -n 1 "$work/sim.out"

# The verdict, from the host's summary lines "  ID:KEY (mode): N records held, M announced,
# G missing" (full Keys) and "  ID:KEY (inst 1): N records held, M received" (instance Keys).
per_key=$(sed -n 's/^  \([^ ]*\) ([^)]*): [0-9]* records held, \([0-9]*\) [a-z]*.*/\1 \2/p' \
  "$work/host.out" | paste -sd, - | sed 's/,/, /g')
missing=$(sed -n 's/.*, \([0-9]*\) missing.*/\1/p' "$work/host.out" | awk '{s += $1} END {print s + 0}')
verdict="records received per Key: ${per_key:-none}; lost $missing; host exit status $host_status"
if [ "$host_status" -ne 0 ] || [ "$missing" -ne 0 ] || ! grep -q "logged in" "$work/host.out"; then
  echo "demo: FAIL, $verdict"
  exit $((host_status != 0 ? host_status : 1))
fi
echo "demo: PASS, $verdict"
