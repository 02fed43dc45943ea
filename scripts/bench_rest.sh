#!/usr/bin/env bash
# Request rate of the vesrest program for two reference-book reads, under wrk
# over loopback, against the same two queries called directly through the
# database worker (TDBWorkerThread::GetGood and ListGoods(0, 100)) from as many
# threads in one process, and their ratio:
#
#   GET /api/references/goods/{id}          (random ids of the goods table)
#   GET /api/references/goods?page=1&limit=100
#
# A fresh database with ROWS goods is created on the local Firebird server
# (scripts/setup.sh) and dropped at the end.
#
# Settings (environment):
#   BUILD_DIR    build folder (build)
#   ROWS         goods in the database (5000)
#   DURATION     seconds of each measured run (10)
#   WARMUP       seconds of the run before each measurement (2)
#   THREADS      wrk threads (2)
#   CONNECTIONS  wrk connections, kept alive; also the number of threads of the
#                direct measurement (8)
#   NO_BUILD=1   use the binaries already built
#
# Exits 0 whether the target is met or not (PASS/MISS is printed); exits 1
# when the service does not start or a measurement is invalid.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
ROWS=${ROWS:-5000}
DURATION=${DURATION:-10}
WARMUP=${WARMUP:-2}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-8}
TARGET=0.50
API_KEY=bench-rest-key
DURATION=${DURATION%s}
WARMUP=${WARMUP%s}

for v in ROWS DURATION WARMUP THREADS CONNECTIONS; do
  if ! [[ ${!v} =~ ^[0-9]+$ ]] || [ "${!v}" -eq 0 ]; then
    echo "bench_rest: $v must be a positive whole number, got \"${!v}\"" >&2
    exit 2
  fi
done
if [ "$DURATION" -gt 600 ] || [ "$WARMUP" -gt 60 ] || [ "$ROWS" -gt 1000000 ] || [ "$CONNECTIONS" -gt 256 ]; then
  echo "bench_rest: DURATION <= 600, WARMUP <= 60, ROWS <= 1000000 and CONNECTIONS <= 256, please" >&2
  exit 2
fi
command -v wrk >/dev/null || { echo "bench_rest: wrk is not installed" >&2; exit 2; }
command -v curl >/dev/null || { echo "bench_rest: curl is not installed" >&2; exit 2; }
command -v python3 >/dev/null || { echo "bench_rest: python3 is not installed" >&2; exit 2; }

if [ "${NO_BUILD:-0}" != 1 ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DVESMER_WERROR=ON -DVESMER_BUILD_BENCH=ON >/dev/null
  ninja -C "$BUILD_DIR" vesrest rest_bench
fi
VESREST=$BUILD_DIR/rest/vesrest
BENCH=$BUILD_DIR/bench/rest_bench
for bin in "$VESREST" "$BENCH"; do
  [ -x "$bin" ] || { echo "bench_rest: $bin is missing" >&2; exit 2; }
done

WORK=$(mktemp -d /tmp/vesmer-bench-rest.XXXXXX)
INI=$WORK/local/Vesmer/vesrest.ini
LOG=$WORK/vesrest.log
SERVICE_PID=
WRK_PID=
DB_MADE=0
# shellcheck disable=SC2317  # called through the EXIT trap
cleanup() {
  if [ -n "$WRK_PID" ]; then
    kill -TERM "$WRK_PID" 2>/dev/null || true
    wait "$WRK_PID" 2>/dev/null || true
  fi
  stop_service
  if [ "$DB_MADE" = 1 ]; then
    "$BENCH" drop --ini "$INI" || echo "bench_rest: the database could not be dropped" >&2
  fi
  rm -rf "$WORK"
}
# shellcheck disable=SC2317
stop_service() {
  if [ -n "$SERVICE_PID" ]; then
    kill -TERM "$SERVICE_PID" 2>/dev/null || true
    # A service that does not end within 20 seconds is killed.
    for _ in $(seq 200); do kill -0 "$SERVICE_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$SERVICE_PID" 2>/dev/null || true
    wait "$SERVICE_PID" 2>/dev/null || true
    SERVICE_PID=
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$WORK/local/Vesmer"
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')

echo "preparing a database with $ROWS goods ..."
"$BENCH" prepare --ini "$INI" --port "$PORT" --key "$API_KEY" --log "$LOG" --rows "$ROWS" >"$WORK/prepare.out"
DB_MADE=1
MIN_ID=$(sed -n 's/^MIN_ID //p' "$WORK/prepare.out")
MAX_ID=$(sed -n 's/^MAX_ID //p' "$WORK/prepare.out")
if [ -z "$MIN_ID" ] || [ -z "$MAX_ID" ]; then
  echo "bench_rest: prepare printed no id range" >&2
  exit 1
fi

# The service as a service manager starts it: its configuration in
# LOCALAPPDATA, the log at the absolute path of the configuration.
env -u APPDATA -u ProgramData LOCALAPPDATA="$WORK/local" "$VESREST" --run >"$WORK/vesrest.out" 2>"$WORK/vesrest.err" &
SERVICE_PID=$!
ready=0
for _ in $(seq 200); do
  if grep -q "Table schemas loaded" "$LOG" 2>/dev/null && grep -q "HTTP server active on port $PORT" "$LOG"; then
    ready=1
    break
  fi
  kill -0 "$SERVICE_PID" 2>/dev/null || break
  sleep 0.05
done
if [ "$ready" != 1 ]; then
  echo "bench_rest: vesrest did not start:" >&2
  cat "$LOG" "$WORK/vesrest.out" "$WORK/vesrest.err" >&2 2>/dev/null || true
  exit 1
fi

BASE=http://127.0.0.1:$PORT
GET_URL=$BASE/api/references/goods/$MIN_ID
LIST_URL="$BASE/api/references/goods?page=1&limit=100"
for url in "$GET_URL" "$LIST_URL"; do
  code=$(curl -s --noproxy '*' --max-time 5 -o "$WORK/check.json" -w '%{http_code}' -H "X-API-KEY: $API_KEY" "$url") || true
  if [ "$code" != 200 ]; then
    echo "bench_rest: $url answers $code:" >&2
    cat "$WORK/check.json" >&2
    exit 1
  fi
done

# Random ids over the goods table; every wrk thread has its own sequence.
cat >"$WORK/get.lua" <<EOF
local counter = 0
function setup(thread)
  counter = counter + 1
  thread:set("seed", counter)
end
function init(args)
  math.randomseed(seed * 7919)
end
function request()
  return wrk.format("GET", "/api/references/goods/" .. math.random($MIN_ID, $MAX_ID))
end
EOF

# run_wrk SECONDS OUTFILE URL [wrk options]
# wrk runs in the background and the shell waits for it, so that a signal to
# this script is acted on at once.
run_wrk() {
  local seconds=$1 out=$2 url=$3 rc=0
  shift 3
  timeout $((seconds + 30)) wrk -t"$THREADS" -c"$CONNECTIONS" -d"${seconds}s" -H "X-API-KEY: $API_KEY" "$@" "$url" \
    >"$out" 2>&1 &
  WRK_PID=$!
  wait "$WRK_PID" || rc=$?
  WRK_PID=
  return "$rc"
}

# measure NAME URL [wrk options]: warm-up, then one measured run; sets RATE.
measure() {
  local name=$1 url=$2 out bad errors
  shift 2
  out="$WORK/$name.wrk"
  run_wrk "$WARMUP" "$out.warmup" "$url" "$@" || { cat "$out.warmup" >&2; exit 1; }
  if ! run_wrk "$DURATION" "$out" "$url" "$@"; then
    echo "bench_rest: wrk failed on $name:" >&2
    cat "$out" >&2
    exit 1
  fi
  RATE=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  bad=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' "$out")
  errors=$(sed -n 's/^ *Socket errors: *//p' "$out")
  if [ -z "$RATE" ] || [ -n "$bad" ]; then
    echo "bench_rest: invalid measurement of $name:" >&2
    cat "$out" >&2
    exit 1
  fi
  if [ -n "$errors" ]; then
    echo "bench_rest: note: $name socket errors: $errors" >&2
  fi
}

build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$BUILD_DIR/CMakeCache.txt")
echo "build: $BUILD_DIR (${build_type:-RelWithDebInfo, the project default}); $ROWS goods (ids $MIN_ID-$MAX_ID)"
echo "HTTP: wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s after ${WARMUP}s warm-up; direct: $CONNECTIONS threads, ${DURATION}s after ${WARMUP}s warm-up"

measure get "$BASE" -s "$WORK/get.lua"
HTTP_GET=$RATE
measure list "$LIST_URL"
HTTP_LIST=$RATE

# The service is stopped before the direct run, so that both have the
# database server to themselves.
stop_service

"$BENCH" direct --ini "$INI" --threads "$CONNECTIONS" --seconds "$DURATION" --warmup "$WARMUP" >"$WORK/direct.out"
DIRECT_GET=$(sed -n 's/^direct_get //p' "$WORK/direct.out")
DIRECT_LIST=$(sed -n 's/^direct_list //p' "$WORK/direct.out")
if [ -z "$DIRECT_GET" ] || [ -z "$DIRECT_LIST" ]; then
  echo "bench_rest: the direct run printed no rates" >&2
  exit 1
fi

report() {
  local name=$1 http=$2 direct=$3 ratio verdict
  ratio=$(awk -v h="$http" -v d="$direct" 'BEGIN {printf "%.2f", h / d}')
  verdict=$(awk -v h="$http" -v d="$direct" -v t="$TARGET" 'BEGIN {print (h / d >= t) ? "PASS" : "MISS"}')
  printf '%-42s HTTP %10.2f req/s   direct %10.2f calls/s   HTTP/direct = %s (target >= %s)  %s\n' \
    "$name" "$http" "$direct" "$ratio" "$TARGET" "$verdict"
}
report "GET /api/references/goods/{id}" "$HTTP_GET" "$DIRECT_GET"
report "GET /api/references/goods?page=1&limit=100" "$HTTP_LIST" "$DIRECT_LIST"
exit 0
