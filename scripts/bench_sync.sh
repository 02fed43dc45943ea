#!/usr/bin/env bash
# Replay rate of the replication engine (sync/threadsync.h) against "the
# limit": the same logged statements replayed the plainest way on this
# machine. One run of bench/sync_bench.cpp on the local Firebird server
# (scripts/setup.sh):
#
# A fresh sending database (db/schema.sql and db/replication.sql) gets ROWS
# rows in RPL_LOG, written straight into the table in transactions of 10,000
# rows (no trigger, no event), before any clock starts. Each row is
#   UPDATE OR INSERT INTO R_STORAGES (ID, NAME)
#     VALUES (<k>, 'Склад №<k> ''кв'' : тест <row>') MATCHING (ID)
# with k cycling over 1..5000, so past the first 5,000 rows every statement
# changes a row the receiver has already (R_STORAGES has only its id trigger).
#
#   engine  two fresh receivers registered in the sender's RPL_DATABASES with
#           LAST_ID 0; TDBWorkerThread (RetryInterval 1 s, IdleTimeout 60 s,
#           WIN1251) is started, connects, finds both behind and replays. The
#           time runs from Start() until RPL_DATABASES shows both receivers at
#           the last log id, asked every 50 ms on an attachment of its own.
#           The process's VmRSS is sampled at the same time: the peak less
#           the value before Start() is the engine's memory growth.
#   direct  the limit: two more fresh receivers, one thread and one
#           attachment (WIN1251) each, the statements in id order in
#           transactions of 1,000: EXECUTE PROCEDURE SET_REPLICATING_NOW('1')
#           (prepared once), the statements (ExecuteImmediate), commit. The
#           texts are read from the sender before the clock starts. The time
#           runs until both threads have finished.
#   one by one  once, the first OLD_ROWS statements replayed the same direct
#           way but one transaction per statement, as the engine replayed
#           before (an upper bound of the old engine's rate).
#
# Engine and direct runs alternate RUNS times, each on fresh databases. Every
# receiver must end with the rows of R_STORAGES the log describes (count and
# every name compared), or the run fails.
#
# Results, with PASS/MISS, on the medians of the runs:
#   engine memory growth (largest run)               target < 64 MB
#   engine statements/s over one by one              target >= 10
#   engine/direct = direct time / engine time        target >= 0.5 (the last line)
#
# The databases are dropped at the end, also when the run fails, times out or
# is interrupted (every database made is recorded at once, and whatever a
# killed run left behind is dropped by "bench_sync drop").
#
# Settings (environment):
#   BUILD_DIR   build folder, configured for a Release build (build-release)
#   ROWS        log rows, 1000 to 1000000 (100000)
#   RUNS        engine and direct runs, 1 to 15 (3)
#   OLD_ROWS    statements of the one-by-one run, 100 to ROWS (5000)
#   TIMEOUT     seconds the engine run, and then the direct run, may take,
#               10 to 3600 (1200); the whole program gets (2 RUNS + 1) times
#               that plus 300
#   WRITES      sync: the databases' forced writes as the server gives them
#               (on, as in production); async: forced writes off (sync)
#   NO_BUILD=1  use the bench_sync binary already built
#
# Exits 0 whether the targets are met or not; 1 when the run fails or the
# receivers differ; 2 on a bad setting or a missing binary.
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH_NAME=bench_sync
# shellcheck source=scripts/bench_lib.sh
. scripts/bench_lib.sh

BUILD_DIR=${BUILD_DIR:-build-release}
ROWS=${ROWS:-100000}
RUNS=${RUNS:-3}
OLD_ROWS=${OLD_ROWS:-5000}
TIMEOUT=${TIMEOUT:-1200}
WRITES=${WRITES:-sync}

whole_numbers ROWS TIMEOUT RUNS OLD_ROWS
if [ "$ROWS" -lt 1000 ] || [ "$ROWS" -gt 1000000 ] || [ "$TIMEOUT" -lt 10 ] || [ "$TIMEOUT" -gt 3600 ] ||
  [ "$RUNS" -lt 1 ] || [ "$RUNS" -gt 15 ] || [ "$OLD_ROWS" -lt 100 ] || [ "$OLD_ROWS" -gt "$ROWS" ]; then
  echo "bench_sync: 1000 <= ROWS <= 1000000, 1 <= RUNS <= 15, 100 <= OLD_ROWS <= ROWS and 10 <= TIMEOUT <= 3600, please" >&2
  exit 2
fi
case $WRITES in
  sync) WRITE_ARGS=() ;;
  async) WRITE_ARGS=(--async-writes) ;;
  *) echo "bench_sync: WRITES is sync or async, not \"$WRITES\"" >&2; exit 2 ;;
esac

bench_build -DCMAKE_BUILD_TYPE=Release -- bench_sync
BENCH=$BUILD_DIR/bench/bench_sync
need_binaries "$BENCH"

WORK=$(mktemp -d /tmp/vesmer-bench-sync.XXXXXX)
CHILD_PID=
# shellcheck disable=SC2317  # called through the EXIT trap
cleanup() {
  stop_child
  if [ -s "$WORK/databases" ]; then
    "$BENCH" drop --record "$WORK/databases" || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "build: $(build_desc); $ROWS log rows, $RUNS runs, $OLD_ROWS one by one; writes: $WRITES"

# In the background (see wait_child); the program stops its own timed runs
# after TIMEOUT, and a program that hangs anyway is stopped (TERM, then KILL a
# minute later).
LIMIT=$(((2 * RUNS + 1) * TIMEOUT + 300))
timeout -k 60 "$LIMIT" "$BENCH" run --rows "$ROWS" --runs "$RUNS" --old-rows "$OLD_ROWS" --timeout "$TIMEOUT" \
  --record "$WORK/databases" --log "$WORK/vessyn.log" "${WRITE_ARGS[@]}" &
wait_child
if [ "$RC" != 0 ]; then
  [ "$RC" = 124 ] && echo "bench_sync: the run did not end within $LIMIT s" >&2
  echo "bench_sync: the run failed (exit $RC); the engine's last log lines:" >&2
  tail -n 20 "$WORK/vessyn.log" >&2 2>/dev/null || true
  exit 1
fi
exit 0
