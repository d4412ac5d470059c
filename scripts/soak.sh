#!/usr/bin/env bash
# The soak: 8 workers x 1,000 full items against the simulator for SECONDS (default 60) while
# the links churn (every connection dropped every tenth round) and the frames and pulls go
# wrong (garbage, bad checksums, random cuts, closes, oversize frames, held records pulled from
# a server that answers 500 or refuses), then a settling time with every fault off. Prints
# records sent, stored, announced twice, empty slots, pulls made and the resident memory at the
# start and the end; exits non-zero when a record is missing, wrong or announced twice (and
# then prints the first ten items that miss records, with the pulls made for each).
#
#   scripts/soak.sh [SECONDS]
#   MSGPROXY_SOAK_WORKERS, MSGPROXY_SOAK_ITEMS  other sizes (defaults 8 and 1000)
#   MSGPROXY_BUILD_DIR                          a built release tree (default build-release)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${MSGPROXY_BUILD_DIR:-build-release}
if [ ! -x "$build/tests/soak_e2e_test" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j "${MSGPROXY_JOBS:-$(nproc)}" --target soak_e2e_test
fi
MSGPROXY_SOAK_SECONDS=$seconds "$build/tests/soak_e2e_test" --gtest_also_run_disabled_tests \
  --gtest_filter='SoakE2eTest.*' --gtest_brief=1
