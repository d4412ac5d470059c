#!/usr/bin/env bash
# Installs a build into a temporary prefix and uses it as a host developer would: checks what
# was placed, builds the examples against the installation twice (the CMake package and
# pkg-config), runs examples/loading_host.cpp (dlopen of the installed module) and
# examples/minimal_host.cpp, and the installed msgproxy-host, against the installed simulator.
# Exits non-zero on the first thing that does not work.
#
#   scripts/check_install.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/sim.sh
build=$1
work=$(mktemp -d)
cleanup() {
  msgproxy_stop_sim
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "install check: $*" >&2
  exit 1
}

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log" >&2
  fail "cmake --install failed"
}
libdir=$(dirname "$(find "$prefix" -name 'libmsgproxy.so.*.*.*' | head -n 1)")
[ -d "$libdir" ] || fail "no libmsgproxy.so.X.Y.Z installed"
for file in "$libdir"/libmsgproxy.so "$libdir"/libmsgproxy.so.1 \
  "$prefix/include/msgproxy/msgproxy.h" "$prefix/bin/msgproxy-host" "$prefix/bin/msgproxy-sim" \
  "$libdir/cmake/msgproxy/msgproxyConfig.cmake" "$libdir/cmake/msgproxy/msgproxyConfigVersion.cmake" \
  "$libdir/pkgconfig/msgproxy.pc"; do
  [ -e "$file" ] || fail "missing ${file#"$prefix"/}"
done
[ -L "$libdir/libmsgproxy.so" ] && [ -L "$libdir/libmsgproxy.so.1" ] || fail "no soname links"
exports=$(nm -D --defined-only "$libdir/libmsgproxy.so.1" | awk '{print $3}')
[ "$exports" = "QelMsgProxyFactory" ] || fail "the installed module exports more: $exports"

echo "--- the example through find_package(msgproxy 1.0 CONFIG)"
cmake -S "$root/examples" -B "$work/by-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  >"$work/by-cmake.log" 2>&1 || { cat "$work/by-cmake.log" >&2; fail "the package was not found"; }
module=$(sed -n 's/^-- msgproxy [0-9.]*, module //p' "$work/by-cmake.log")
[ -f "$module" ] || fail "MSGPROXY_MODULE_PATH '$module' is no file"
cmake --build "$work/by-cmake" >"$work/by-cmake-build.log" 2>&1 ||
  { cat "$work/by-cmake-build.log" >&2; fail "the example did not build with the package"; }

echo "--- the example through pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion msgproxy)" = "$(sed -n 's/^-- msgproxy \([0-9.]*\),.*/\1/p' "$work/by-cmake.log")" ] ||
  fail "pkg-config and the package give different versions"
[ -f "$(pkg-config --variable=module msgproxy)" ] || fail "pkg-config's module variable is no file"
# shellcheck disable=SC2046
g++ -std=c++17 -o "$work/minimal_host_pc" "$root/examples/minimal_host.cpp" \
  $(pkg-config --cflags --libs msgproxy) -Wl,-rpath,"$(pkg-config --variable=libdir msgproxy)" ||
  fail "the example did not build with pkg-config"
g++ -std=c++17 -o "$work/loading_host_pc" "$root/examples/loading_host.cpp" \
  $(pkg-config --cflags msgproxy) -ldl || fail "the loading example did not build with pkg-config"

echo "--- the module loaded with dlopen (the package's MSGPROXY_MODULE_PATH, pkg-config's module)"
for loading in "$work/by-cmake/loading_host" "$work/loading_host_pc $(pkg-config --variable=module msgproxy)"; do
  # shellcheck disable=SC2086
  (cd "$work" && $loading) >"$work/loading.out" 2>&1 || { cat "$work/loading.out" >&2; fail "$loading failed"; }
  loaded=$(sed -n 's/^loaded \(.*\): header .*, front end ready$/\1/p' "$work/loading.out")
  [ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$libdir/libmsgproxy.so.1")" ] ||
    { cat "$work/loading.out" >&2; fail "$loading did not load the installed module"; }
done

echo "--- both against the installed simulator"
msgproxy_start_sim "$prefix/bin/msgproxy-sim" "$work" --duration 60 || fail "no simulator"
push_port=$sim_push_port
http_port=$sim_http_port
export MSGPROXY_HOST_ACCESS_KEY=SIM:DEMO-0001:ACCESS-KEY:1  # the simulator's default scenario
for example in "$work/by-cmake/minimal_host" "$work/minimal_host_pc"; do
  (cd "$work" && "$example" 127.0.0.1 "$push_port" "127.0.0.1:$http_port" SIM1 600001 3) \
    >"$work/example.out" 2>&1 || { cat "$work/example.out" >&2; fail "$example failed"; }
  grep -q "SIM1: status 100, logged in" "$work/example.out" || fail "$example did not log in"
  grep -E "^[1-9][0-9]* records of SIM1:600001$" "$work/example.out" || fail "$example: no records"
done
(cd "$work" && "$prefix/bin/msgproxy-host" --connect "SIM1=127.0.0.1:$push_port,pull=127.0.0.1:$http_port" \
  --sub SIM1:600001 --seconds 2 --plain) >"$work/host.out" 2>&1 ||
  { cat "$work/host.out" >&2; fail "the installed msgproxy-host failed"; }
grep -q "module $libdir/libmsgproxy.so" "$work/host.out" || fail "msgproxy-host loaded another module"
grep -q "logged in" "$work/host.out" || fail "the installed msgproxy-host did not log in"
echo "--- the installation works"
