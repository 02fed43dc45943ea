#!/usr/bin/env bash
# The fiscal register's exchange against its floor, in one run of
# bench/prro_bench: REQUESTS ServerState round trips through the register's
# ExecuteCommand (built, converted to Windows-1251, signed on the signature
# library's test double, compressed, POSTed to a fake fiscal server on
# loopback, the answer decoded and the status published) against a plain
# libcurl loop posting the same signed and compressed body to the same server.
# The best of ROUNDS timings of each counts. The last line is the verdict:
#   PASS: ExecuteCommand/curl = R (target >= 0.7)    (or MISS: ...)
#
# Settings (environment):
#   BUILD_DIR   build folder (build)
#   REQUESTS    round trips per timing, 1 to 1000000 (1000)
#   ROUNDS      timings of each, 1 to 100 (5)
#   NO_BUILD=1  use the prro_bench binary already built
#
# Exits 0 whether the target is met or not; 1 when the benchmark fails; 2 on
# a bad setting or a missing binary.
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH_NAME=bench_prro
# shellcheck source=scripts/bench_lib.sh
. scripts/bench_lib.sh

BUILD_DIR=${BUILD_DIR:-build}
REQUESTS=${REQUESTS:-1000}
ROUNDS=${ROUNDS:-5}
whole_numbers REQUESTS ROUNDS

bench_build -DVESMER_BUILD_TESTS=ON -- prro_bench
BENCH_BIN=$BUILD_DIR/bench/prro_bench
need_binaries "$BENCH_BIN"

echo "build: $(build_desc)"
if ! out=$("$BENCH_BIN" run --requests "$REQUESTS" --rounds "$ROUNDS" 2>&1); then
  echo "bench_prro: prro_bench failed:" >&2
  echo "$out" >&2
  exit 1
fi
if ! tail -n 1 <<<"$out" | grep -Eq '^(PASS|MISS): ExecuteCommand/curl = [0-9]+\.[0-9]{2} \(target >= 0\.7\)$'; then
  echo "bench_prro: no verdict:" >&2
  echo "$out" >&2
  exit 1
fi
echo "$out"
