#!/usr/bin/env bash
# The test command: installs what is missing, starts the local Firebird
# server, builds everything and runs every test; then builds the fuzz targets
# with clang and the sanitizers and gives each a short run on its seed corpus
# (scripts/fuzz.sh), so that a change that breaks that build, or that a seed
# input now fails, is seen here; and runs the HTTP server's stop tests in that
# build, under the sanitizers.
#
#   BUILD_DIR      build folder of the tests (build)
#   FUZZ_BUILD_DIR build folder of the fuzz targets (build-fuzz)
#   FUZZ_SECONDS   seconds each fuzz target runs (5)
#   JOBS           build jobs (nproc)
#   CTEST_JOBS     tests run at once (JOBS, at least 4)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ]; then
  bash scripts/setup.sh
else
  sudo bash scripts/setup.sh
fi

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
# Optimised as released, without debug information: it is the larger part of
# what a build writes and takes, and no test reads it (build by hand, as the
# README says, for a debugger).
cmake -S . -B "$BUILD_DIR" -G Ninja -DVESMER_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
cmake --build "$BUILD_DIR" -j "$JOBS"
# Most tests wait on sockets, the database server and their own timers far
# more than they compute: on a machine of few processors at least four run at
# once.
CTEST_JOBS=${CTEST_JOBS:-$(( JOBS < 4 ? 4 : JOBS ))}
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$CTEST_JOBS" --timeout 300)

# A fixed seed: the same inputs on every run, so a finding here is the
# change's, not the luck of the draw.
FUZZ_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
BUILD_DIR=$FUZZ_DIR JOBS=$JOBS FUZZ_ARGS="-seed=1 ${FUZZ_ARGS:-}" \
  bash scripts/fuzz.sh "${FUZZ_SECONDS:-5}"

# A stop must free nothing that a handler it leaves running still uses:
# AddressSanitizer sees such a use where the plain build may not. (The same
# program's memory tests measure the process, which the sanitizers change;
# they run in the plain build above.)
cmake --build "$FUZZ_DIR" -j "$JOBS" --target framework_frontdoor_tests
"$FUZZ_DIR/tests/framework/framework_frontdoor_tests" --gtest_filter='*Stop*'
