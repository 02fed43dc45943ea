#!/usr/bin/env bash
# Large request bodies at once against the request memory of vesrest and
# veshard: CLIENTS clients (bench/large_bodies.py) each post a body of SIZE
# bytes at the same time, reading while they send, while GET /api/status is
# asked every 100 ms; the service's memory is read from /proc throughout and
# for SETTLE seconds after the last client.
#
#   vesrest record   POST /api/references/warehouses, a record with a note of SIZE
#   vesrest upload   POST /api/documents/invoices/import, a file of SIZE
#   veshard print    POST /api/printer/printer/print, a job text of SIZE (past
#                    what a print queue holds at the default: refused unread)
#   veshard print    the same at PRINT_SIZE, within what a queue holds
#
# Each service runs as a service manager starts it, with the request memory
# the machine gives it (a quarter of its memory, at most 1 GiB) unless
# VESMER_REQUEST_MEMORY_MIB is set. vesrest runs on a fresh database of the
# local Firebird server (scripts/setup.sh), dropped at the end.
#
# Targets, each with PASS/MISS: every client answered; the slowest status
# answer under 1 s; peak growth under 2048 MiB; SETTLE seconds later less than
# 128 MiB above the start.
#
# Settings (environment):
#   BUILD_DIR    build folder (build)
#   CLIENTS      clients at once, 1 to 64 (16)
#   SIZE         bytes of each body, 1000000 to 1000000000 (200000000)
#   PRINT_SIZE   bytes of the print bodies of the last run (150000000)
#   SETTLE       seconds to wait before reading the kept memory (30)
#   NO_BUILD=1   use the binaries already built
#
# Exits 0 whether the targets are met or not; 1 when a service does not start
# or the client fails; 2 on a bad setting or a missing tool.
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH_NAME=bench_bodies
# shellcheck source=scripts/bench_lib.sh
. scripts/bench_lib.sh

BUILD_DIR=${BUILD_DIR:-build}
CLIENTS=${CLIENTS:-16}
SIZE=${SIZE:-200000000}
PRINT_SIZE=${PRINT_SIZE:-150000000}
SETTLE=${SETTLE:-30}
PEAK_TARGET=2048
KEPT_TARGET=128
API_KEY=bench-bodies-key
TOKEN=0B0B0B0B-0000-4000-8000-00000000000B

whole_numbers CLIENTS SIZE PRINT_SIZE SETTLE
if [ "$CLIENTS" -lt 1 ] || [ "$CLIENTS" -gt 64 ] || [ "$SIZE" -lt 1000000 ] || [ "$SIZE" -gt 1000000000 ] ||
  [ "$PRINT_SIZE" -lt 1000000 ] || [ "$PRINT_SIZE" -gt 1000000000 ] || [ "$SETTLE" -gt 600 ]; then
  echo "bench_bodies: 1 <= CLIENTS <= 64, 10^6 <= SIZE, PRINT_SIZE <= 10^9 and SETTLE <= 600, please" >&2
  exit 2
fi
need_tools python3

bench_build vesrest veshard import_bench
VESREST=$BUILD_DIR/rest/vesrest
VESHARD=$BUILD_DIR/hardware/veshard
BENCH=$BUILD_DIR/bench/import_bench
need_binaries "$VESREST" "$VESHARD" "$BENCH"

WORK=$(mktemp -d /tmp/vesmer-bench-bodies.XXXXXX)
INI=$WORK/local/Vesmer/vesrest.ini
SERVICE_PID=
CHILD_PID=
DB_MADE=0
# shellcheck disable=SC2317  # called through the EXIT trap
cleanup() {
  stop_child
  stop_service
  drop_database
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$WORK/local/Vesmer"

# wait_port PORT NAME: until the service's log says it serves on PORT.
wait_port() {
  for _ in $(seq 600); do
    grep -q "HTTP server active on port $1" "$WORK/$2.log" 2>/dev/null && return 0
    kill -0 "$SERVICE_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "bench_bodies: $2 did not start:" >&2
  cat "$WORK/$2.log" "$WORK/$2.out" "$WORK/$2.err" >&2 2>/dev/null || true
  exit 1
}

verdict() {  # NAME VALUE TARGET: PASS when VALUE < TARGET
  if [ "$2" -lt "$3" ]; then echo "PASS: $1 = $2 (target < $3)"; else echo "MISS: $1 = $2 (target < $3)"; fi
}

# run NAME TARGET KIND SIZE KEY: one run of the clients against the service.
run() {
  local name=$1 out=$WORK/$1.result
  echo "== $name: $CLIENTS clients x $4 bytes to $2"
  python3 bench/large_bodies.py --port "$PORT" --key "$5" --pid "$SERVICE_PID" --target "$2" --kind "$3" \
    --clients "$CLIENTS" --size "$4" --settle "$SETTLE" >"$out" &
  wait_child
  if [ "$RC" != 0 ]; then
    echo "bench_bodies: the clients failed (exit $RC)" >&2
    exit 1
  fi
  grep '^status_' "$out" | tr '\n' ' '
  echo
  local unanswered slowest peak kept
  unanswered=$(sed -n 's/^unanswered=//p' "$out")
  slowest=$(sed -n 's/^slowest_status_ms=//p' "$out")
  peak=$(sed -n 's/^peak_growth_mib=//p' "$out")
  kept=$(sed -n 's/^kept_mib=//p' "$out")
  echo "start $(sed -n 's/^start_mib=//p' "$out") MiB; status failures $(sed -n 's/^status_failures=//p' "$out")"
  verdict "$name unanswered clients" "$unanswered" 1
  verdict "$name slowest status (ms)" "$slowest" 1000
  verdict "$name peak growth (MiB)" "$peak" "$PEAK_TARGET"
  verdict "$name kept after ${SETTLE} s (MiB)" "$kept" "$KEPT_TARGET"
}

echo "build: $(build_desc); request memory: ${VESMER_REQUEST_MEMORY_MIB:-(a quarter of the memory, at most 1024)} MiB"

# vesrest on a fresh database.
PORT=$(free_port)
DB_MADE=1
"$BENCH" prepare --ini "$INI" --port "$PORT" --key "$API_KEY" --log "$WORK/vesrest.log" \
  >"$WORK/prepare.out" 2>&1 || { cat "$WORK/prepare.out" >&2; exit 1; }
start_service "$VESREST" vesrest
wait_port "$PORT" vesrest
run "vesrest record" /api/references/warehouses record "$SIZE" "$API_KEY"
run "vesrest upload" /api/documents/invoices/import upload "$SIZE" "$API_KEY"
stop_service

# veshard with a test printer and a worker's token.
PORT=$(free_port)
printf '[main]\r\nport=%s\r\nwhitelist=127.0.0.1\r\nlogfile=%s\r\n[device_printer]\r\nname=printer\r\ntype=printer\r\nsubtype=dummy\r\ntarget_dir=%s\r\n' \
  "$PORT" "$WORK/veshard.log" "$WORK/prints" >"$WORK/local/Vesmer/veshard.ini"
printf '{ "tokens" : { "%s" : { "role" : "worker", "description" : "bench", "created" : "2026-01-02 03:04:05", "expires" : 0 } } }\n' \
  "$TOKEN" >"$WORK/local/Vesmer/tokens.json"
start_service "$VESHARD" veshard
wait_port "$PORT" veshard
run "veshard print" /api/printer/printer/print print "$SIZE" "$TOKEN"
run "veshard print within the queue's bound" /api/printer/printer/print print "$PRINT_SIZE" "$TOKEN"
stop_service
