#!/usr/bin/env bash
# Installs the Debian packages the project needs (as root with apt-get); otherwise prints the
# exact apt-get line and fails. Usage: scripts/deps.sh <package>...  (sourced by the scripts)
msgproxy_require_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# What building and testing the module needs (tinyproxy: the real HTTP proxy of the tests;
# clang: the lock analysis).
MSGPROXY_BUILD_PACKAGES=(
  g++ cmake ninja-build pkg-config
  libspdlog-dev libfmt-dev libssl-dev libcurl4-openssl-dev zlib1g-dev libpugixml-dev
  libboost-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev
  tinyproxy
  clang
)
# libFuzzer targets build with clang.
MSGPROXY_FUZZ_PACKAGES=(clang libclang-rt-14-dev)
# The benchmarks add Google Benchmark, ZeroMQ (a peer to compare with, never linked into the
# module) and gnuplot for the report's plots.
MSGPROXY_BENCH_PACKAGES=(libbenchmark-dev libzmq3-dev gnuplot-nox)
