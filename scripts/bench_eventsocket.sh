#!/usr/bin/env bash
# Barcode scans through veshard's event socket under load, in one run of
# bench/eventsocket_bench: CODES codes written to a serial scanner on a
# pseudo-terminal, timed until the client holding the scan rights has read
# every scan line,
#   alone   with the owner as the only client and no status changes;
#   loaded  with CLIENTS clients (the owner and idle ones that answer pings,
#           pinged every second) and a status change every 100 ms, which the
#           server sends to every client.
# Rounds alternate; the best time of each counts. Each set-up has its own
# context, scanner and event socket in the one process, logging INFO to a
# file as the service does. The last line is the verdict:
#   PASS: loaded/alone = R (target >= 0.9)   (or MISS: ...)
#
# Settings (environment):
#   BUILD_DIR   build folder (build)
#   CODES       codes per round, 100 to 1000000 (20000)
#   CLIENTS     clients of the loaded set-up, 1 to 256 (100)
#   ROUNDS      rounds, 1 to 20 (3)
#   NO_BUILD=1  use the eventsocket_bench binary already built
#
# Exits 0 whether the target is met or not; 1 when the benchmark fails; 2 on a
# bad setting or a missing binary.
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH_NAME=bench_eventsocket
# shellcheck source=scripts/bench_lib.sh
. scripts/bench_lib.sh

BUILD_DIR=${BUILD_DIR:-build}
CODES=${CODES:-20000}
CLIENTS=${CLIENTS:-100}
ROUNDS=${ROUNDS:-3}
whole_numbers CODES CLIENTS ROUNDS

bench_build eventsocket_bench
BENCH_BIN=$BUILD_DIR/bench/eventsocket_bench
need_binaries "$BENCH_BIN"

WORK=$(mktemp -d /tmp/vesmer-bench-eventsocket.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

echo "build: $(build_desc)"
if ! "$BENCH_BIN" run --codes "$CODES" --clients "$CLIENTS" --rounds "$ROUNDS" --log "$WORK/veshard.log" \
  >"$WORK/out" 2>"$WORK/err"; then
  echo "bench_eventsocket: eventsocket_bench failed:" >&2
  cat "$WORK/out" "$WORK/err" >&2
  exit 1
fi
verdict=$(tail -n 1 "$WORK/out")
if ! [[ $verdict =~ ^(PASS|MISS):\ loaded/alone\ =\ [0-9]+\.[0-9]{2}\ \(target\ \>=\ 0\.9\)$ ]]; then
  echo "bench_eventsocket: no verdict:" >&2
  cat "$WORK/out" "$WORK/err" >&2
  exit 1
fi
cat "$WORK/out"
