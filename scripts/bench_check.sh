#!/usr/bin/env bash
# The goods history check of the vessyn sender worker (CheckCommodity) against
# the direct way, in one run of bench/check_bench on the local Firebird server
# (scripts/setup.sh): a sending database and two receivers, each with ROWS
# rows of M_TOVAR for one goods item, each receiver with one row that differs.
#
#   check   CheckCommodity of the worker, connected to the sender with both
#           receivers registered: the sender's history on the worker's own
#           attachment, a new attachment per receiver, the edit distances and
#           the answer's JSON text.
#   direct  the same three histories read with the same query through the
#           access layer (fb/fbdatabase.h), the sender on an attachment of
#           its own, a new attachment per receiver; the rows compared
#           pairwise.
#
# Each runs ROUNDS times, alternating, after a warm-up run of each; the best
# time of each counts. The last line is the verdict:
#   PASS: check/direct = R (target >= 0.5)   (or MISS: ...)
# with R the direct time over the check time.
#
# The databases are dropped at the end, also when the run fails or is
# interrupted.
#
# Settings (environment):
#   BUILD_DIR   build folder (build)
#   ROWS        M_TOVAR rows of the item per database, 10 to 9999 (2000)
#   ROUNDS      measured runs of each, 1 to 50 (5)
#   NO_BUILD=1  use the check_bench binary already built
#
# Exits 0 whether the target is met or not; 1 when the benchmark fails; 2 on a
# bad setting or a missing binary.
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH_NAME=bench_check
# shellcheck source=scripts/bench_lib.sh
. scripts/bench_lib.sh

BUILD_DIR=${BUILD_DIR:-build}
ROWS=${ROWS:-2000}
ROUNDS=${ROUNDS:-5}

whole_numbers ROWS ROUNDS
if [ "$ROWS" -lt 10 ] || [ "$ROWS" -gt 9999 ] || [ "$ROUNDS" -lt 1 ] || [ "$ROUNDS" -gt 50 ]; then
  echo "bench_check: 10 <= ROWS <= 9999 and 1 <= ROUNDS <= 50, please" >&2
  exit 2
fi

bench_build check_bench
BENCH_BIN=$BUILD_DIR/bench/check_bench
need_binaries "$BENCH_BIN"

WORK=$(mktemp -d /tmp/vesmer-bench-check.XXXXXX)
RECORD=$WORK/databases
CHILD_PID=
# shellcheck disable=SC2317  # called through the EXIT trap
cleanup() {
  stop_child
  # What a failed or stopped run left behind.
  if [ -s "$RECORD" ]; then
    "$BENCH_BIN" drop --record "$RECORD" || echo "bench_check: a database could not be dropped" >&2
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "build: $(build_desc); $ROWS rows per history, $ROUNDS rounds"
echo "creating a sender and two receivers ..."
# In the background (see wait_child).
"$BENCH_BIN" run --rows "$ROWS" --rounds "$ROUNDS" --record "$RECORD" >"$WORK/out" 2>"$WORK/err" &
wait_child
if [ "$RC" != 0 ]; then
  echo "bench_check: check_bench failed (exit $RC):" >&2
  cat "$WORK/out" "$WORK/err" >&2
  exit 1
fi
verdict=$(tail -n 1 "$WORK/out")
if ! [[ $verdict =~ ^(PASS|MISS):\ check/direct\ =\ [0-9]+\.[0-9]{2}\ \(target\ \>=\ 0\.5\)$ ]]; then
  echo "bench_check: check_bench gave no verdict:" >&2
  cat "$WORK/out" "$WORK/err" >&2
  exit 1
fi
cat "$WORK/err" >&2
# The databases are gone before the verdict is shown.
"$BENCH_BIN" drop --record "$RECORD" || echo "bench_check: a database could not be dropped" >&2
: >"$RECORD"
cat "$WORK/out"
exit 0
