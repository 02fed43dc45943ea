#!/usr/bin/env bash
# An invoice import through vesrest into a sending database whose changes are
# logged, while vessyn replays them on two receivers, against the same import
# into the same kind of database with no logging, run right before it:
#
#   plain   import_bench prepare makes a database from db/schema.sql with the
#           csv import configuration; repl_import_bench prepare adds the
#           replication objects (db/replication.sql) and nothing else. vesrest
#           starts on it, and import_bench upload sends the ROWS-line csv
#           invoice (bench/import_make.py) to POST
#           /api/documents/invoices/import and asks for the job every 10 ms
#           until it is "completed". The time runs from the start of the
#           upload to that answer.
#   logged  the same database, and two receivers made from db/schema.sql and
#           db/replication.sql registered in its RPL_DATABASES (LAST_ID 0).
#           vessyn starts on it, installs the logging with its own set-up
#           (POST /api/repl/initialize: the 36 tables, RPL_INSTALL), and is
#           connected to both receivers before vesrest starts. The same upload
#           follows, timed the same way, while vessyn replays what the import
#           logs (each line, and each change of the invoice's total). From the
#           "completed" answer on, repl_import_bench follow asks each receiver
#           every 100 ms for its invoice lines: the receivers' delay is the
#           time from the end of the import until a receiver holds every line.
#           Then every receiver's lines and invoice totals must be the
#           sender's (count, sums, positions, names, ids), or the run fails.
#
#   unreplayed  (SPLIT=1, for information) the logged run without receivers:
#           vessyn installs the logging and is stopped before the import, so
#           the time is what the logging alone costs the import; the rest of
#           the logged run's is what the replay beside it costs.
#
# Each round runs plain, then logged (then unreplayed), back to back, each on
# fresh databases and fresh processes. Results, medians of the rounds, with
# PASS/MISS:
#   logged time / plain time                          target <= 2.0
#   the slower receiver's delay                       target <= 60 s
# The machine's cores and load average are printed before and after (other
# work on the machine slows both; the ratio pairs runs made back to back).
#
# Databases are created on the local Firebird server (scripts/setup.sh) and
# dropped at the end, also when the run fails or is interrupted.
#
# Settings (environment):
#   BUILD_DIR   build folder (build)
#   ROWS        lines of the invoice, 1000 to 1000000 (100000)
#   ROUNDS      rounds, 1 to 9 (3)
#   WRITES      sync: the databases' forced writes as the server gives them
#               (on, as in production); async: forced writes off (sync)
#   TIMEOUT     seconds one import, and then the receivers' catching up, may
#               take, 10 to 3600 (600)
#   SPLIT       1: also the unreplayed run (the default); 0: not
#   NO_BUILD=1  use the binaries already built
#
# Exits 0 whether the targets are met or not; 1 when a run fails, an import
# does not take every row, or a receiver lacks or differs; 2 on a bad setting
# or a missing tool.
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH_NAME=bench_repl_import
# shellcheck source=scripts/bench_lib.sh
. scripts/bench_lib.sh

BUILD_DIR=${BUILD_DIR:-build}
ROWS=${ROWS:-100000}
ROUNDS=${ROUNDS:-3}
WRITES=${WRITES:-sync}
TIMEOUT=${TIMEOUT:-600}
SPLIT=${SPLIT:-1}
RATIO_TARGET=2.0
DELAY_TARGET=60
API_KEY=bench-repl-import-key
CONNECT_TIMEOUT=60  # seconds for vessyn to connect and list both receivers

whole_numbers ROWS ROUNDS TIMEOUT
if [ "$ROWS" -lt 1000 ] || [ "$ROWS" -gt 1000000 ] || [ "$ROUNDS" -lt 1 ] || [ "$ROUNDS" -gt 9 ] ||
  [ "$TIMEOUT" -lt 10 ] || [ "$TIMEOUT" -gt 3600 ]; then
  echo "bench_repl_import: 1000 <= ROWS <= 1000000, 1 <= ROUNDS <= 9 and 10 <= TIMEOUT <= 3600, please" >&2
  exit 2
fi
case $SPLIT in
  0 | 1) ;;
  *) echo "bench_repl_import: SPLIT is 0 or 1, not \"$SPLIT\"" >&2; exit 2 ;;
esac
case $WRITES in
  sync) WRITE_ARGS=() ;;
  async) WRITE_ARGS=(--async-writes) ;;
  *) echo "bench_repl_import: WRITES is sync or async, not \"$WRITES\"" >&2; exit 2 ;;
esac
need_tools curl python3

bench_build vesrest vessyn import_bench repl_import_bench
VESREST=$BUILD_DIR/rest/vesrest
VESSYN=$BUILD_DIR/sync/vessyn
BENCH=$BUILD_DIR/bench/import_bench
REPL=$BUILD_DIR/bench/repl_import_bench
need_binaries "$VESREST" "$VESSYN" "$BENCH" "$REPL"

WORK=$(mktemp -d /tmp/vesmer-bench-repl-import.XXXXXX)
INI=$WORK/local/Vesmer/vesrest.ini
SYNC_INI=$WORK/local/Vesmer/vessyn.ini
RECORD=$WORK/databases
SERVICE_PID=
SYNC_PID=
CHILD_PID=
DB_MADE=0
# stop_vessyn: ends vessyn as stop_service ends vesrest, if it runs.
# shellcheck disable=SC2317  # called through the EXIT trap
stop_vessyn() {
  local rest=$SERVICE_PID
  SERVICE_PID=$SYNC_PID
  stop_service
  SYNC_PID=
  SERVICE_PID=$rest
}
# drop_all: the sender (import_bench drop) and the receivers (the record).
# shellcheck disable=SC2317  # called through the EXIT trap
drop_all() {
  drop_database
  if [ -s "$RECORD" ]; then
    "$REPL" drop --record "$RECORD" || echo "bench_repl_import: a receiver could not be dropped" >&2
    : >"$RECORD"
  fi
}
# shellcheck disable=SC2317  # called through the EXIT trap
cleanup() {
  stop_child
  stop_service
  stop_vessyn
  drop_all
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$WORK/local/Vesmer"

# child NAME SECONDS command...: runs a program in the background into
# $WORK/NAME.out (see wait_child), stopped after SECONDS; a failure shows its
# output and the services' last log lines, and ends the run.
child() {
  local name=$1 seconds=$2
  shift 2
  timeout "$seconds" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  wait_child
  if [ "$RC" != 0 ]; then
    [ "$RC" = 124 ] && echo "bench_repl_import: $name did not finish within $seconds s" >&2
    echo "bench_repl_import: $name failed (exit $RC):" >&2
    cat "$WORK/$name.out" "$WORK/$name.err" >&2
    tail -n 20 "$WORK/vesrest.log" "$WORK/vessyn.log" >&2 2>/dev/null || true
    exit 1
  fi
}

machine() { echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"; }

# prepare RECEIVERS: a fresh sender with the import configuration and the
# replication objects, RECEIVERS receivers registered in it, vesrest.ini and
# vessyn.ini for it, each on a free port; sets PORT, SYNC_PORT, CSV_BLOCK.
prepare() {
  # Two ports free at once, so that they differ.
  read -r PORT SYNC_PORT < <(python3 -c 'import socket
a, b = socket.socket(), socket.socket()
a.bind(("127.0.0.1", 0)); b.bind(("127.0.0.1", 0))
print(a.getsockname()[1], b.getsockname()[1])')
  DB_MADE=1  # the ini names the database before it is created
  child prepare 300 "$BENCH" prepare --ini "$INI" --port "$PORT" --key "$API_KEY" --log "$WORK/vesrest.log" \
    "${WRITE_ARGS[@]}"
  CSV_BLOCK=$(sed -n 's/^CSV_BLOCK //p' "$WORK/prepare.out")
  child prepare-repl 300 "$REPL" prepare --sender-ini "$INI" --ini "$SYNC_INI" --port "$SYNC_PORT" \
    --key "$API_KEY" --log "$WORK/vessyn.log" --record "$RECORD" --receivers "$1" "${WRITE_ARGS[@]}"
}

# vessyn_call METHOD PATH: one request to vessyn; its answer in $WORK/answer.json,
# its status printed.
vessyn_call() {
  curl -s --noproxy '*' --max-time 30 -X "$1" -o "$WORK/answer.json" -w '%{http_code}' \
    -H "X-API-KEY: $API_KEY" "http://127.0.0.1:$SYNC_PORT$2" || true
}
connected() { [ "$(vessyn_call GET /api/repl/status)" = 200 ] && status_connected; }
listed() { [ "$(vessyn_call GET /api/repl/receivers)" = 200 ] && two_receivers; }
none_listed() { [ "$(vessyn_call GET /api/repl/receivers)" = 200 ] && grep -q '^\[ *\]$' "$WORK/answer.json"; }
set_up() { [ "$(vessyn_call POST /api/repl/initialize)" = 201 ] && grep -q '"status":"ok"' "$WORK/answer.json"; }

# until_ready COMMAND...: runs COMMAND every 100 ms until it succeeds, while
# vessyn runs and CONNECT_TIMEOUT seconds have not passed since STARTED.
until_ready() {
  while [ $((SECONDS - STARTED)) -lt "$CONNECT_TIMEOUT" ]; do
    kill -0 "$SYNC_PID" 2>/dev/null || return 1
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# start_vessyn [0]: vessyn on the sender; once it is connected there, installs
# the logging through its set-up and waits until it lists both receivers
# (their executors start with the first logged change), or none with 0.
start_vessyn() {
  local expect=listed
  [ "${1:-2}" = 0 ] && expect=none_listed
  local rest=$SERVICE_PID
  STARTED=$SECONDS
  rm -f "$WORK/vessyn.log"
  start_service "$VESSYN" vessyn
  SYNC_PID=$SERVICE_PID
  SERVICE_PID=$rest
  if ! { until_ready connected && set_up && until_ready "$expect"; }; then
    echo "bench_repl_import: vessyn did not start, set up and list its receivers within ${CONNECT_TIMEOUT} s:" >&2
    cat "$WORK/answer.json" "$WORK/vessyn.log" "$WORK/vessyn.out" "$WORK/vessyn.err" >&2 2>/dev/null || true
    exit 1
  fi
}

# upload NAME: the timed import; sets SECS.
upload() {
  child "$1" "$((TIMEOUT + 10))" "$BENCH" upload --url "http://127.0.0.1:$PORT" --key "$API_KEY" --kind csv \
    --file "$WORK/invoice.csv" --block-id "$CSV_BLOCK" --rows "$ROWS" --timeout "$TIMEOUT"
  SECS=$(val "$WORK/$1.out" seconds)
}

echo "build: $(build_desc); $ROWS csv invoice lines; $ROUNDS rounds; writes: $WRITES"
echo "machine before: $(machine)"
python3 bench/import_make.py csv "$WORK/invoice.csv" "$ROWS"

PLAIN=()
LOGGED=()
UNREPLAYED=()
RATIOS=()
DELAYS=()
for round in $(seq "$ROUNDS"); do
  echo "== round $round of $ROUNDS ($(machine))"
  # Without logging.
  prepare 0
  start_vesrest
  upload "plain-$round"
  plain=$SECS
  stop_service
  child "plain-$round-stored" 120 "$BENCH" stored --ini "$INI" --kind csv --rows "$ROWS"
  drop_all
  printf 'plain    %9.3f s  %9.1f lines/s\n' "$plain" "$(val "$WORK/plain-$round.out" rows_per_s)"

  # Logged, replayed on two receivers meanwhile.
  prepare 2
  start_vessyn
  start_vesrest
  upload "logged-$round"
  ended=$(date +%s.%N)
  logged=$SECS
  child "follow-$round" "$((TIMEOUT + 30))" "$REPL" follow --sender-ini "$INI" --rows "$ROWS" --since "$ended" \
    --timeout "$TIMEOUT"
  stop_service
  stop_vessyn
  drop_all
  out=$WORK/follow-$round.out
  delay=$(sed -n 's/^delay_[^=]*=//p' "$out" | sort -g | tail -n 1)
  ratio=$(ratio4 "$logged" "$plain")
  PLAIN+=("$plain")
  LOGGED+=("$logged")
  RATIOS+=("$ratio")
  DELAYS+=("$delay")
  printf 'logged   %9.3f s  %9.1f lines/s  logged/plain %.2f; %s log rows; receivers hold every line %s s after the import (%s)\n' \
    "$logged" "$(val "$WORK/logged-$round.out" rows_per_s)" "$ratio" "$(val "$out" log_rows)" "$delay" \
    "$(sed -n 's/^delay_\([^=]*\)=\(.*\)/\1 \2 s/p' "$out" | paste -sd, - | sed "s/,/, /g")"

  if [ "$SPLIT" = 1 ]; then
    # Logged, not replayed: the logging installed, vessyn gone.
    prepare 0
    start_vessyn 0
    stop_vessyn
    start_vesrest
    upload "unreplayed-$round"
    stop_service
    drop_all
    UNREPLAYED+=("$SECS")
    printf 'unreplayed %7.3f s  %9.1f lines/s  unreplayed/plain %.2f (the logging alone)\n' "$SECS" \
      "$(val "$WORK/unreplayed-$round.out" rows_per_s)" "$(ratio4 "$SECS" "$plain")"
  fi
done
echo "machine after: $(machine)"

echo
echo "== results: medians of $ROUNDS rounds ($ROWS lines, writes: $WRITES)"
printf 'import without logging %9.3f s; with logging and two receivers replaying %9.3f s\n' \
  "$(median "${PLAIN[@]}")" "$(median "${LOGGED[@]}")"
if [ "$SPLIT" = 1 ]; then
  printf 'for information: with logging, not replayed %9.3f s (%.2f x without logging)\n' \
    "$(median "${UNREPLAYED[@]}")" "$(ratio4 "$(median "${UNREPLAYED[@]}")" "$(median "${PLAIN[@]}")")"
fi
ratio=$(awk -v r="$(median "${RATIOS[@]}")" 'BEGIN {printf "%.2f", r}')
verdict=$(awk -v r="$ratio" -v t="$RATIO_TARGET" 'BEGIN {print (r <= t) ? "PASS" : "MISS"}')
echo "$verdict  logged/plain import time: $ratio (target <= $RATIO_TARGET; rounds: ${RATIOS[*]})"
delay=$(median "${DELAYS[@]}")
verdict=$(awk -v d="$delay" -v t="$DELAY_TARGET" 'BEGIN {print (d <= t) ? "PASS" : "MISS"}')
echo "$verdict  receivers' delay after the import: $delay s (target <= $DELAY_TARGET s; rounds, the slower receiver: ${DELAYS[*]})"
exit 0
