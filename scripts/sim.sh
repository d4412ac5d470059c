#!/usr/bin/env bash
# Starting and stopping the bundled simulator from a script (sourced by demo.sh and
# check_install.sh).

# msgproxy_start_sim BINARY DIR [ARGS...]: starts the simulator on free loopback ports with its
# output in DIR/sim.out and DIR/sim.err; sets sim_pid, sim_listening (its first line),
# sim_push_port and sim_http_port. Returns 1, after its stderr, when it does not start.
msgproxy_start_sim() {
  local binary=$1 dir=$2
  shift 2
  "$binary" "$@" >"$dir/sim.out" 2>"$dir/sim.err" &
  sim_pid=$!
  for _ in $(seq 1 200); do
    [ -s "$dir/sim.out" ] && break
    sleep 0.05
  done
  sim_listening=$(head -n 1 "$dir/sim.out")
  sim_push_port=$(sed -n 's/.*"push_port":\([0-9]*\).*/\1/p' <<<"$sim_listening")
  sim_http_port=$(sed -n 's/.*"http_port":\([0-9]*\).*/\1/p' <<<"$sim_listening")
  if [ -z "$sim_push_port" ] || [ -z "$sim_http_port" ]; then
    echo "the simulator did not start:" >&2
    cat "$dir/sim.err" >&2
    return 1
  fi
}

# msgproxy_stop_sim: stops the simulator started above (SIGINT, so that it writes its summary)
# and waits for it; nothing when it is not running.
msgproxy_stop_sim() {
  if [ -n "${sim_pid:-}" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -INT "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  sim_pid=""
}
