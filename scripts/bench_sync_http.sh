#!/usr/bin/env bash
# Request rate of vessyn's two read routes of the replication state, under wrk
# over loopback, against the limit: the framework's fixed JSON route
# (GET /api/ping of bench/dispatch_server.cpp: the same HTTP server,
# whitelist, API-key check, route matching and request log, with a constant
# answer) under the same wrk, in the same run, and their ratio:
#
#   receivers  GET /api/repl/receivers
#   status     GET /api/repl/status
#
# A fresh sending database (db/schema.sql and db/replication.sql) with two
# fresh receivers of the same scripts registered in its RPL_DATABASES
# (LAST_ID 0) is created on the local Firebird server (scripts/setup.sh).
# Each of RUNS rounds starts vessyn on it with its configuration in
# LOCALAPPDATA; once /api/repl/status says it is connected and
# /api/repl/receivers lists both receivers, wrk keeps CONNECTIONS connections
# alive (with min(N, 2) wrk threads) on each route in turn; vessyn is then
# stopped and the fixed route's server runs alone on the same port (its
# request log in a file too, as vessyn's), measured the same way. A round's
# ratio is the lower of the two routes' rates over the fixed route's.
#
# The CPU time per request is shown for each (from /proc/<pid>/stat, over the
# measured wrk run).
#
# The last line is the verdict on the median of the rounds' ratios:
# "PASS|FAIL: vessyn/framework fixed route = R (target >= 0.70)".
#
# The databases are dropped at the end, also when the run fails or is
# interrupted (every database is named in a record file before it is made).
#
# Settings (environment):
#   BUILD_DIR    build folder, configured for a Release build (build-release)
#   DURATION     seconds of each measured run, 1 to 600 (5)
#   WARMUP       seconds of the run before each measurement, 0 to 60 (1)
#   CONNECTIONS  wrk connections, 1 to 256 (8)
#   RUNS         rounds, 1 to 9 (3)
#   NO_BUILD=1   use the binaries already built
#
# Exits 0 whether the target is met or not (PASS/FAIL is printed); exits 1
# when vessyn or the fixed route's server does not start or connect, or a
# measurement is invalid (an answer other than 2xx, a socket error); 2 on a
# bad setting or a missing tool or binary.
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH_NAME=bench_sync_http
# shellcheck source=scripts/bench_lib.sh
. scripts/bench_lib.sh

BUILD_DIR=${BUILD_DIR:-build-release}
DURATION=${DURATION:-5}
WARMUP=${WARMUP:-1}
CONNECTIONS=${CONNECTIONS:-8}
RUNS=${RUNS:-3}
TARGET=0.70
API_KEY=bench-sync-http-key
CONNECT_TIMEOUT=60   # seconds for vessyn to connect and list both receivers
DURATION=${DURATION%s}
WARMUP=${WARMUP%s}

whole_numbers DURATION WARMUP CONNECTIONS RUNS
if [ "$DURATION" -lt 1 ] || [ "$DURATION" -gt 600 ] || [ "$WARMUP" -gt 60 ] ||
  [ "$CONNECTIONS" -lt 1 ] || [ "$CONNECTIONS" -gt 256 ] || [ "$RUNS" -lt 1 ] || [ "$RUNS" -gt 9 ]; then
  echo "bench_sync_http: 1 <= DURATION <= 600, WARMUP <= 60, 1 <= CONNECTIONS <= 256 and 1 <= RUNS <= 9, please" >&2
  exit 2
fi
need_tools wrk curl python3

bench_build -DCMAKE_BUILD_TYPE=Release -- vessyn sync_http_bench bench_dispatch_server
VESSYN=$BUILD_DIR/sync/vessyn
BENCH=$BUILD_DIR/bench/sync_http_bench
FIXED=$BUILD_DIR/bench/bench_dispatch_server
need_binaries "$VESSYN" "$BENCH" "$FIXED"

WORK=$(mktemp -d /tmp/vesmer-bench-sync-http.XXXXXX)
INI=$WORK/local/Vesmer/vessyn.ini
LOG=$WORK/vessyn.log
RECORD=$WORK/databases
SERVICE_PID=
CHILD_PID=
# shellcheck disable=SC2317  # called through the EXIT trap
cleanup() {
  stop_child
  stop_service
  if [ -s "$RECORD" ]; then
    "$BENCH" drop --record "$RECORD" || echo "bench_sync_http: a database could not be dropped" >&2
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# run_bench SECONDS OUTFILE ARGS...: the bench program in the background (see
# wait_child); its exit status in RC.
run_bench() {
  local seconds=$1 out=$2
  shift 2
  timeout "$seconds" "$BENCH" "$@" >"$out" 2>&1 &
  wait_child
}

mkdir -p "$WORK/local/Vesmer"
PORT=$(free_port)

echo "preparing a sender with two receivers ..."
run_bench 600 "$WORK/prepare.out" prepare --ini "$INI" --port "$PORT" --key "$API_KEY" --log "$LOG" --record "$RECORD"
if [ "$RC" != 0 ]; then
  echo "bench_sync_http: the databases could not be made (exit $RC):" >&2
  cat "$WORK/prepare.out" >&2
  exit 1
fi

BASE=http://127.0.0.1:$PORT

# get PATH: the answer of one request, which must be 200, in $WORK/answer.json.
get() {
  local code
  code=$(curl -s --noproxy '*' --max-time 5 -o "$WORK/answer.json" -w '%{http_code}' \
    -H "X-API-KEY: $API_KEY" "$BASE$1") || true
  [ "$code" = 200 ]
}

# start_vessyn: starts it and waits until it is connected with both receivers.
start_vessyn() {
  local ready=0 started=$SECONDS
  start_service "$VESSYN" vessyn
  while [ $((SECONDS - started)) -lt "$CONNECT_TIMEOUT" ]; do
    kill -0 "$SERVICE_PID" 2>/dev/null || break
    if grep -q "HTTP server active on port $PORT" "$LOG" 2>/dev/null &&
      get /api/repl/status && status_connected && get /api/repl/receivers && two_receivers; then
      ready=1
      break
    fi
    sleep 0.05
  done
  if [ "$ready" != 1 ]; then
    echo "bench_sync_http: vessyn did not start, connect and list both receivers within ${CONNECT_TIMEOUT} s:" >&2
    cat "$WORK/answer.json" "$LOG" "$WORK/vessyn.out" "$WORK/vessyn.err" >&2 2>/dev/null || true
    exit 1
  fi
}

# start_fixed: the fixed route's server on the same port, with the same key
# and a request log of its own, as vessyn has.
start_fixed() {
  "$FIXED" --port "$PORT" --key "$API_KEY" --log "$WORK/fixed.log" >"$WORK/fixed.out" 2>"$WORK/fixed.err" &
  SERVICE_PID=$!
  for _ in $(seq 200); do
    kill -0 "$SERVICE_PID" 2>/dev/null || break
    get /api/ping && return 0
    sleep 0.05
  done
  echo "bench_sync_http: the fixed route's server did not answer:" >&2
  cat "$WORK/fixed.out" "$WORK/fixed.err" >&2 2>/dev/null || true
  exit 1
}

declare -A ROUTE=([receivers]=/api/repl/receivers [status]=/api/repl/status [fixed]=/api/ping)
WORKS=(receivers status)

# The API key goes into every request through the wrk script.
cat >"$WORK/key.lua" <<EOF
wrk.headers["X-API-KEY"] = "$API_KEY"
EOF

# The running server's CPU time so far, in clock ticks (user and system, all threads).
CLOCK_TICKS=$(getconf CLK_TCK)
service_ticks() { awk '{print $14 + $15}' "/proc/$SERVICE_PID/stat"; }

# measure WORK: a warm-up and a measured wrk run on the route; sets RATE and
# CPU (the server's CPU time per request, in microseconds).
measure() {
  local work=$1 ticks
  local args=(-t"$((CONNECTIONS < 2 ? CONNECTIONS : 2))" -c"$CONNECTIONS" -s "$WORK/key.lua" "$BASE${ROUTE[$work]}")
  if [ "$WARMUP" -gt 0 ]; then
    run_wrk_checked "$WARMUP" "$WORK/$work.wrk.warmup" "${ROUTE[$work]} at $CONNECTIONS connections" "${args[@]}"
  fi
  ticks=$(service_ticks)
  run_wrk_checked "$DURATION" "$WORK/$work.wrk" "${ROUTE[$work]} at $CONNECTIONS connections" "${args[@]}"
  ticks=$(($(service_ticks) - ticks))
  CPU=$(awk -v t="$ticks" -v hz="$CLOCK_TICKS" -v n="$REQUESTS" 'BEGIN {printf "%.2f", t / hz * 1e6 / n}')
}

echo "build: $(build_desc); a sender with two receivers"
echo "each run: ${WARMUP}s warm-up, then ${DURATION}s measured; wrk with" \
  "$((CONNECTIONS < 2 ? CONNECTIONS : 2)) threads and $CONNECTIONS connections kept alive"
echo "limit: the framework's fixed JSON route (bench_dispatch_server, GET /api/ping, request log on)"
echo "rounds: $RUNS, each vessyn's two routes, then the fixed route alone on the same port"
echo
printf '%-6s %-20s %13s %15s %7s\n' "round" "route" "req/s" "CPU/req" "ratio"
RATIOS=()
declare -A RATES
for round in $(seq "$RUNS"); do
  start_vessyn
  for work in "${WORKS[@]}"; do
    measure "$work"
    RATES[$work]=$RATE
    printf '%-6s %-20s %13.2f %12s us\n' "$round" "${ROUTE[$work]}" "$RATE" "$CPU"
  done
  if ! { get /api/repl/status && status_connected; }; then
    echo "bench_sync_http: vessyn lost its connection during the runs:" >&2
    cat "$WORK/answer.json" >&2
    tail -n 20 "$LOG" >&2
    exit 1
  fi
  stop_service
  start_fixed
  measure fixed
  stop_service
  lowest=$(awk -v a="${RATES[receivers]}" -v b="${RATES[status]}" -v f="$RATE" \
    'BEGIN {m = (a < b) ? a : b; printf "%.2f", (f > 0) ? m / f : 0}')
  printf '%-6s %-20s %13.2f %12s us %7s\n' "$round" "${ROUTE[fixed]}" "$RATE" "$CPU" "$lowest"
  RATIOS+=("$lowest")
done

MEDIAN=$(median "${RATIOS[@]}")
echo
echo "round ratios (the lower of the two routes over the fixed route): ${RATIOS[*]}"
verdict=$(awk -v r="$MEDIAN" -v t="$TARGET" 'BEGIN {print (r >= t) ? "PASS" : "FAIL"}')
echo "$verdict: vessyn/framework fixed route = $MEDIAN (target >= $TARGET)"
exit 0
