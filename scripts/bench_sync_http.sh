#!/usr/bin/env bash
# Request rate of vessyn's two read routes of the replication state, under wrk
# over loopback, against "the limit": the answers of the sender worker
# (sync/threadsync.h) called directly from threads of one process
# (bench/sync_http_bench.cpp, mode direct), and their ratio:
#
#   receivers  GET /api/repl/receivers   TDBWorkerThread::GetReceiversJSON()
#   status     GET /api/repl/status      TDBWorkerThread::GetStatusJSON()
#
# A fresh sending database (db/schema.sql and db/replication.sql) with two
# fresh receivers of the same scripts registered in its RPL_DATABASES
# (LAST_ID 0) is created on the local Firebird server (scripts/setup.sh).
# vessyn runs on it with its configuration in LOCALAPPDATA; once
# /api/repl/status says it is connected and /api/repl/receivers lists both
# receivers, wrk keeps CONNECTIONS connections alive (with min(N, 2) wrk
# threads) on each route in turn. vessyn is then stopped, so that the
# database server is the limit's alone, and the limit starts one worker with
# the same vessyn.ini, waits until it is connected with both receivers, and
# calls each method from CONNECTIONS threads in a loop.
#
# The CPU time per request is shown for both sides: vessyn's (from
# /proc/<pid>/stat, over the measured wrk run) and the bench process's per call.
#
# The last line is the verdict on the lower of the two ratios vessyn/limit
# (requests per second over calls per second), target >= 0.5.
#
# The databases are dropped at the end, also when the run fails or is
# interrupted (every database is named in a record file before it is made).
#
# Settings (environment):
#   BUILD_DIR    build folder, configured for a Release build (build-release)
#   DURATION     seconds of each measured run, 1 to 600 (5)
#   WARMUP       seconds of the run before each measurement, 0 to 60 (1)
#   CONNECTIONS  wrk connections, and threads of the limit, 1 to 256 (8)
#   NO_BUILD=1   use the binaries already built
#
# Exits 0 whether the target is met or not (PASS/MISS is printed); exits 1
# when vessyn does not start or connect or a measurement is invalid (an
# answer other than 2xx, a socket error, a failed direct call); 2 on a bad
# setting or a missing tool or binary.
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH_NAME=bench_sync_http
# shellcheck source=scripts/bench_lib.sh
. scripts/bench_lib.sh

BUILD_DIR=${BUILD_DIR:-build-release}
DURATION=${DURATION:-5}
WARMUP=${WARMUP:-1}
CONNECTIONS=${CONNECTIONS:-8}
TARGET=0.50
API_KEY=bench-sync-http-key
CONNECT_TIMEOUT=60   # seconds for vessyn to connect and list both receivers
DURATION=${DURATION%s}
WARMUP=${WARMUP%s}

whole_numbers DURATION WARMUP CONNECTIONS
if [ "$DURATION" -lt 1 ] || [ "$DURATION" -gt 600 ] || [ "$WARMUP" -gt 60 ] ||
  [ "$CONNECTIONS" -lt 1 ] || [ "$CONNECTIONS" -gt 256 ]; then
  echo "bench_sync_http: 1 <= DURATION <= 600, WARMUP <= 60 and 1 <= CONNECTIONS <= 256, please" >&2
  exit 2
fi
need_tools wrk curl python3

if [ "${NO_BUILD:-0}" != 1 ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESMER_WERROR=ON -DVESMER_BUILD_BENCH=ON >/dev/null
  ninja -C "$BUILD_DIR" vessyn sync_http_bench >/dev/null
fi
VESSYN=$BUILD_DIR/sync/vessyn
BENCH=$BUILD_DIR/bench/sync_http_bench
need_binaries "$VESSYN" "$BENCH"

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

start_service "$VESSYN" vessyn
BASE=http://127.0.0.1:$PORT

# get PATH: the answer of one request, which must be 200, in $WORK/answer.json.
get() {
  local code
  code=$(curl -s --noproxy '*' --max-time 5 -o "$WORK/answer.json" -w '%{http_code}' \
    -H "X-API-KEY: $API_KEY" "$BASE$1") || true
  [ "$code" = 200 ]
}
# Whether the last answer of /api/repl/status says "connected", or the last of
# /api/repl/receivers lists two receivers.
status_connected() {
  python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1])).get("status") != "connected")' \
    "$WORK/answer.json" 2>/dev/null
}
two_receivers() {
  python3 -c 'import json, sys; a = json.load(open(sys.argv[1])); sys.exit(not (isinstance(a, list) and len(a) == 2))' \
    "$WORK/answer.json" 2>/dev/null
}

ready=0
started=$SECONDS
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
echo "vessyn connected with both receivers after $((SECONDS - started)) s"

declare -A ROUTE=([receivers]=/api/repl/receivers [status]=/api/repl/status)
declare -A METHOD=([receivers]="GetReceiversJSON()" [status]="GetStatusJSON()")
WORKS=(receivers status)
declare -A HTTP HTTP_CPU HTTP_BYTES DIRECT DIRECT_CPU DIRECT_BYTES

for work in "${WORKS[@]}"; do
  get "${ROUTE[$work]}" || { echo "bench_sync_http: GET ${ROUTE[$work]} does not answer 200" >&2; exit 1; }
  HTTP_BYTES[$work]=$(wc -c <"$WORK/answer.json")
done

# The API key goes into every request through the wrk script.
cat >"$WORK/key.lua" <<EOF
wrk.headers["X-API-KEY"] = "$API_KEY"
EOF

# vessyn's CPU time so far, in clock ticks (user and system, all threads).
CLOCK_TICKS=$(getconf CLK_TCK)
service_ticks() { awk '{print $14 + $15}' "/proc/$SERVICE_PID/stat"; }

# run_wrk SECONDS OUTFILE WORK: checks the answers and the sockets
# (run_wrk_checked); sets RATE and REQUESTS.
run_wrk() {
  local seconds=$1 out=$2 work=$3
  run_wrk_checked "$seconds" "$out" "${ROUTE[$work]} at $CONNECTIONS connections" \
    -t"$((CONNECTIONS < 2 ? CONNECTIONS : 2))" -c"$CONNECTIONS" -s "$WORK/key.lua" "$BASE${ROUTE[$work]}"
}

echo "build: $(build_desc); a sender with two receivers"
echo "each run: ${WARMUP}s warm-up, then ${DURATION}s measured"
echo "vessyn: wrk with $((CONNECTIONS < 2 ? CONNECTIONS : 2)) threads and $CONNECTIONS connections kept alive"
echo "limit: sync_http_bench direct, one started sender worker, $CONNECTIONS threads calling its method in a loop"
echo "order: vessyn first for both routes; the service is then stopped and the limit runs alone"

echo "measuring vessyn ..."
for work in "${WORKS[@]}"; do
  if [ "$WARMUP" -gt 0 ]; then run_wrk "$WARMUP" "$WORK/$work.wrk.warmup" "$work"; fi
  ticks=$(service_ticks)
  run_wrk "$DURATION" "$WORK/$work.wrk" "$work"
  ticks=$(($(service_ticks) - ticks))
  HTTP[$work]=$RATE
  HTTP_CPU[$work]=$(awk -v t="$ticks" -v hz="$CLOCK_TICKS" -v n="$REQUESTS" 'BEGIN {printf "%.2f", t / hz * 1e6 / n}')
done
if ! { get /api/repl/status && status_connected; }; then
  echo "bench_sync_http: vessyn lost its connection during the runs:" >&2
  cat "$WORK/answer.json" >&2
  tail -n 20 "$LOG" >&2
  exit 1
fi

# The service is stopped before the limit runs, so that each has the database
# server to itself.
stop_service

echo "measuring the limit ..."
run_bench $((2 * (WARMUP + DURATION) + 120)) "$WORK/direct.out" direct --ini "$INI" --threads "$CONNECTIONS" \
  --seconds "$DURATION" --warmup "$WARMUP" --log "$WORK/direct.log"
if [ "$RC" != 0 ]; then
  echo "bench_sync_http: invalid limit run (exit $RC):" >&2
  cat "$WORK/direct.out" >&2
  tail -n 20 "$WORK/direct.log" >&2 2>/dev/null || true
  exit 1
fi
for work in "${WORKS[@]}"; do
  DIRECT[$work]=$(sed -n "s/^${work}_calls_per_s //p" "$WORK/direct.out")
  DIRECT_CPU[$work]=$(sed -n "s/^${work}_cpu_us //p" "$WORK/direct.out")
  DIRECT_BYTES[$work]=$(sed -n "s/^${work}_bytes //p" "$WORK/direct.out")
  if [ -z "${DIRECT[$work]}" ]; then
    echo "bench_sync_http: the limit printed no rate for $work:" >&2
    cat "$WORK/direct.out" >&2
    exit 1
  fi
done

echo
printf '%-45s %13s %15s %7s %16s %16s\n' "work" "vessyn req/s" "limit calls/s" "ratio" "vessyn CPU/req" "limit CPU/call"
LOWEST=
for work in "${WORKS[@]}"; do
  ratio=$(awk -v h="${HTTP[$work]}" -v d="${DIRECT[$work]}" 'BEGIN {printf "%.2f", (d > 0) ? h / d : 0}')
  if [ -z "$LOWEST" ] || awk -v r="$ratio" -v l="$LOWEST" 'BEGIN {exit !(r < l)}'; then LOWEST=$ratio; fi
  printf '%-45s %13.2f %15.2f %7s %13s us %13.2f us\n' "${ROUTE[$work]}  ${METHOD[$work]}" "${HTTP[$work]}" \
    "${DIRECT[$work]}" "$ratio" "${HTTP_CPU[$work]}" "${DIRECT_CPU[$work]}"
done
echo "answer bodies: receivers ${HTTP_BYTES[receivers]} bytes over HTTP, ${DIRECT_BYTES[receivers]} direct;" \
  "status ${HTTP_BYTES[status]} bytes over HTTP, ${DIRECT_BYTES[status]} direct"
# Judged as printed.
verdict=$(awk -v r="$LOWEST" -v t="$TARGET" 'BEGIN {print (r >= t) ? "PASS" : "MISS"}')
echo "$verdict: http/direct = $LOWEST (target >= 0.5)"
exit 0
