#!/usr/bin/env bash
# Request rate of the vesrest program for four kinds of goods requests, under
# wrk over loopback, against "the limit": the same work done the best direct
# way on this machine by a plain client of libfbclient's object API, no code
# of the project's access layer (bench/rest_bench.cpp, mode limit --via plain:
# one attachment per thread, the statement prepared once per thread, values
# bound by position, reads in one read-only read-committed transaction kept
# open, writes in a transaction of their own per call), and their ratio:
#
#   get     GET /api/references/goods/{id}       random ids of the goods table
#   list    GET /api/references/goods?page=1&limit=100
#   create  POST /api/references/goods            {"NAME": ..., a new name each time}
#   update  PUT /api/references/goods/{id}        {"NAME": ...}
#
# Each at every level of CONNECTION_LEVELS: wrk keeps that many connections
# alive (with min(N, 2) wrk threads); the limit runs as many threads. Each
# measurement of vesrest is followed at once by the limit's of the same work
# (the service then idle), so that both meet the same load of this machine;
# the whole set is measured ROUNDS times. Each row prints the medians of the
# rates and of the rounds' ratios, with the ratio's target:
#   get            vesrest/limit >= 0.8 at every level, and vesrest at the
#                  highest level no slower than at 8 connections
#   create, update vesrest/limit >= 0.8 on one connection (forced writes off)
#   list, and the writes at more connections: for information
# With LAYER=1 the same work also runs through the project's access layer
# (mode limit --via layer) right after the plain client, and a table of the
# layer against the plain client follows (for information: what the layer
# costs per call).
# With BARE_HTTP=1 the same wrk runs also go to a bare HTTP server that does
# the plain client's call for every request (rest_bench serve: a thread and
# an attachment per connection, no JSON, no log, no routing), right after the
# plain client; a table of it against the plain client and of vesrest against
# it follows (what HTTP itself costs at each level, the ceiling of any HTTP
# service doing this work here). The targets then move there: vesrest/bare
# >= 0.9 for get, create and update at every level (the limit's table is for
# information), beside GET at the highest level against 8.
# The machine's processors and load averages are printed before, during and
# after the runs.
#
# Updates never touch one row from two clients at once (Firebird answers that
# with a lock conflict, which vesrest reports as an error): each wrk thread
# owns a slice of the ids and walks it so that an id comes back only after all
# the others of its slice; consecutive update runs of wrk use the two halves of
# the ids in turn, so requests still in the service when one run ends cannot
# meet the next run's. The limit's threads own slices likewise, in the half
# that the update run of wrk before it did not use.
#
# A fresh database with ROWS goods is created on the local Firebird server
# (scripts/setup.sh) with its forced writes off (WRITES=sync keeps them as the
# server gives them), and dropped at the end.
#
# Settings (environment):
#   BUILD_DIR          build folder (build)
#   ROWS               goods in the database, 1000 to 1000000 (20000)
#   DURATION           seconds of each measured run, 1 to 600 (5)
#   WARMUP             seconds of the run before each measurement, 0 to 60 (1)
#   ROUNDS             times the whole set is measured, 1 to 9 (3)
#   CONNECTION_LEVELS  connection counts to measure, each 1 to 256, at most 8
#                      of them ("1 8 32")
#   WRITES             async: forced writes off (the default); sync: as the
#                      server gives them (the targets are for forced writes off)
#   LAYER=1            also measure the access layer against the plain client
#   BARE_HTTP=1        also measure the bare HTTP server
#   NO_BUILD=1         use the binaries already built
#
# Exits 0 whether the target is met or not (PASS/MISS is printed); exits 1
# when the service does not start or a measurement is invalid (an answer
# other than 2xx, a socket error, a failed direct call).
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH_NAME=bench_rest
# shellcheck source=scripts/bench_lib.sh
. scripts/bench_lib.sh

BUILD_DIR=${BUILD_DIR:-build}
ROWS=${ROWS:-20000}
DURATION=${DURATION:-5}
WARMUP=${WARMUP:-1}
ROUNDS=${ROUNDS:-3}
CONNECTION_LEVELS=${CONNECTION_LEVELS:-"1 8 32"}
TARGET=0.80
BARE_TARGET=0.90  # vesrest / the bare HTTP server, for get, create and update at every level
WRITES=${WRITES:-async}
case $WRITES in
  async) WRITE_ARGS=(--async-writes) ;;
  sync) WRITE_ARGS=() ;;
  *) echo "bench_rest: WRITES is async or sync, not \"$WRITES\"" >&2; exit 2 ;;
esac
API_KEY=bench-rest-key
DURATION=${DURATION%s}
WARMUP=${WARMUP%s}

whole_numbers ROWS DURATION WARMUP ROUNDS
if [ "$ROWS" -lt 1000 ] || [ "$ROWS" -gt 1000000 ] || [ "$DURATION" -lt 1 ] || [ "$DURATION" -gt 600 ] ||
  [ "$WARMUP" -gt 60 ] || [ "$ROUNDS" -lt 1 ] || [ "$ROUNDS" -gt 9 ]; then
  echo "bench_rest: 1000 <= ROWS <= 1000000, 1 <= DURATION <= 600, WARMUP <= 60 and 1 <= ROUNDS <= 9, please" >&2
  exit 2
fi
read -r -a LEVELS <<<"$CONNECTION_LEVELS"
if [ "${#LEVELS[@]}" -eq 0 ] || [ "${#LEVELS[@]}" -gt 8 ]; then
  echo "bench_rest: CONNECTION_LEVELS must list 1 to 8 connection counts, got \"$CONNECTION_LEVELS\"" >&2
  exit 2
fi
for n in "${LEVELS[@]}"; do
  if ! [[ $n =~ ^[0-9]+$ ]] || [ "$n" -lt 1 ] || [ "$n" -gt 256 ]; then
    echo "bench_rest: each of CONNECTION_LEVELS must be from 1 to 256, got \"$n\"" >&2
    exit 2
  fi
done
need_tools wrk curl python3

bench_build vesrest rest_bench
VESREST=$BUILD_DIR/rest/vesrest
BENCH=$BUILD_DIR/bench/rest_bench
need_binaries "$VESREST" "$BENCH"

WORK=$(mktemp -d /tmp/vesmer-bench-rest.XXXXXX)
INI=$WORK/local/Vesmer/vesrest.ini
LOG=$WORK/vesrest.log
SERVICE_PID=
CHILD_PID=
BARE_PID=
DB_MADE=0
# shellcheck disable=SC2317  # called through the EXIT trap
cleanup() {
  stop_child
  stop_service
  if [ -n "$BARE_PID" ]; then
    # It holds nothing that needs an orderly end, and the Firebird client
    # takes TERM for itself.
    kill -KILL "$BARE_PID" 2>/dev/null || true
    wait "$BARE_PID" 2>/dev/null || true
  fi
  drop_database
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$WORK/local/Vesmer"
PORT=$(free_port)

echo "preparing a database with $ROWS goods ..."
"$BENCH" prepare --ini "$INI" --port "$PORT" --key "$API_KEY" --log "$LOG" --rows "$ROWS" "${WRITE_ARGS[@]}" \
  >"$WORK/prepare.out"
DB_MADE=1
MIN_ID=$(sed -n 's/^MIN_ID //p' "$WORK/prepare.out")
MAX_ID=$(sed -n 's/^MAX_ID //p' "$WORK/prepare.out")
FORCED_WRITES=$(sed -n 's/^FORCED_WRITES //p' "$WORK/prepare.out")
if [ -z "$MIN_ID" ] || [ -z "$MAX_ID" ]; then
  echo "bench_rest: prepare printed no id range" >&2
  exit 1
fi
case "$FORCED_WRITES" in
  1) FORCED_WRITES=on ;;
  0) FORCED_WRITES=off ;;
  *) FORCED_WRITES=unknown ;;
esac

start_service "$VESREST" vesrest
if ! vesrest_ready "$LOG" 200; then
  echo "bench_rest: vesrest did not start:" >&2
  cat "$LOG" "$WORK/vesrest.out" "$WORK/vesrest.err" >&2 2>/dev/null || true
  exit 1
fi

BASE=http://127.0.0.1:$PORT
BARE_BASE=
if [ "${BARE_HTTP:-0}" = 1 ]; then
  "$BENCH" serve --ini "$INI" >"$WORK/bare.out" 2>"$WORK/bare.err" &
  BARE_PID=$!
  for _ in $(seq 200); do
    grep -q '^PORT ' "$WORK/bare.out" 2>/dev/null && break
    kill -0 "$BARE_PID" 2>/dev/null || break
    sleep 0.05
  done
  if ! grep -q '^PORT ' "$WORK/bare.out" 2>/dev/null; then
    echo "bench_rest: the bare HTTP server did not start:" >&2
    cat "$WORK/bare.err" >&2
    exit 1
  fi
  BARE_BASE=http://127.0.0.1:$(sed -n 's/^PORT //p' "$WORK/bare.out")
fi
# check METHOD PATH [BODY]: one request that must answer 200.
check() {
  local method=$1 path=$2 body=${3:-} code
  local -a data=()
  [ -n "$body" ] && data=(-H "Content-Type: application/json" --data-binary "$body")
  code=$(curl -s --noproxy '*' --max-time 5 -X "$method" -o "$WORK/check.json" -w '%{http_code}' \
    -H "X-API-KEY: $API_KEY" "${data[@]}" "$BASE$path") || true
  if [ "$code" != 200 ]; then
    echo "bench_rest: $method $path answers $code:" >&2
    cat "$WORK/check.json" >&2
    exit 1
  fi
}
check GET "/api/references/goods/$MIN_ID"
check GET "/api/references/goods?page=1&limit=100"
check POST /api/references/goods \
  '{"NAME": "Товар перевірка", "ARTICLE": "CHECK-1", "GROUP_ID": 1, "MEASURE_ID": 1, "PRICE_OUT": 19.99}'
check PUT "/api/references/goods/$MIN_ID" '{"NAME": "Товар тестовий №1"}'

# The wrk scripts. Arguments after "--": the run number, the wrk threads.
# Every wrk thread learns its number (1, 2, ...) from setup().
cat >"$WORK/common.lua" <<'EOF'
local counter = 0
function setup(thread)
  counter = counter + 1
  thread:set("tid", counter)
end
EOF
# Random ids over the goods table; every wrk thread has its own sequence.
cat "$WORK/common.lua" - >"$WORK/get.lua" <<EOF
function init(args)
  math.randomseed(tid * 7919 + tonumber(args[1]))
end
function request()
  return wrk.format("GET", "/api/references/goods/" .. math.random($MIN_ID, $MAX_ID))
end
EOF
cat "$WORK/common.lua" - >"$WORK/list.lua" <<'EOF'
function request()
  return wrk.format("GET", "/api/references/goods?page=1&limit=100")
end
EOF
# A name and an article no other request has: run, thread, count.
cat "$WORK/common.lua" - >"$WORK/create.lua" <<'EOF'
function init(args)
  run = args[1]
  n = 0
  wrk.headers["Content-Type"] = "application/json"
end
function request()
  n = n + 1
  local mark = run .. "-" .. tid .. "-" .. n
  local body = '{"NAME": "Товар REST ' .. mark .. '", "ARTICLE": "R-' .. mark ..
    '", "GROUP_ID": 1, "MEASURE_ID": 1, "PRICE_OUT": 19.99}'
  return wrk.format("POST", "/api/references/goods", nil, body)
end
EOF
# The ids are cut in two halves, used by update runs in turn, and each half in
# one slice per wrk thread. A thread steps through its slice with a stride
# prime to its size: every id once before any again, neighbours far apart.
cat "$WORK/common.lua" - >"$WORK/update.lua" <<EOF
local function gcd(a, b)
  while b ~= 0 do a, b = b, a % b end
  return a
end
function init(args)
  run = tonumber(args[1])
  local threads = tonumber(args[2])
  local half = math.floor(($MAX_ID - $MIN_ID + 1) / 2)
  size = math.floor(half / threads)
  first = $MIN_ID + (run % 2) * half + (tid - 1) * size
  stride = math.floor(size * 0.618) + 1
  while gcd(stride, size) ~= 1 do stride = stride + 1 end
  pos = (tid * 7919) % size
  n = 0
  wrk.headers["Content-Type"] = "application/json"
end
function request()
  pos = (pos + stride) % size
  n = n + 1
  local body = '{"NAME": "Товар змінений ' .. run .. "-" .. tid .. "-" .. n .. '"}'
  return wrk.format("PUT", "/api/references/goods/" .. (first + pos), nil, body)
end
EOF

RUNS=0
UPDATE_RUNS=0
LIMIT_RUNS=0
# run_wrk SECONDS OUTFILE CONNECTIONS WORK [BASE]: checks the answers and
# the sockets (run_wrk_checked); sets RATE. BASE: vesrest's by default.
run_wrk() {
  local seconds=$1 out=$2 conns=$3 work=$4 base=${5:-$BASE} threads run
  threads=$((conns < 2 ? conns : 2))
  RUNS=$((RUNS + 1))
  run=$RUNS
  if [ "$work" = update ]; then
    UPDATE_RUNS=$((UPDATE_RUNS + 1))
    run=$UPDATE_RUNS   # its parity chooses the half of the ids
  fi
  # A slow answer is a slow answer, not a socket error: wrk waits for each up to 30 s.
  run_wrk_checked "$seconds" "$out" "$work at $conns connections" -t"$threads" -c"$conns" --timeout 30s \
    -H "X-API-KEY: $API_KEY" -s "$WORK/$work.lua" "$base" -- "$run" "$threads"
}

# run_limit CONNECTIONS WORK [VIA]: warm-up and measurement in one run of the
# plain client (or of VIA: plain or layer); sets RATE. Updates take the half
# of the ids that the last update run of wrk left alone.
run_limit() {
  local conns=$1 work=$2 via=${3:-plain} out="$WORK/limit-$2-$1.out" first=$MIN_ID last=$MAX_ID half
  if [ "$work" = update ]; then
    half=$(((MAX_ID - MIN_ID + 1) / 2))
    first=$((MIN_ID + ((UPDATE_RUNS + 1) % 2) * half))
    last=$((first + half - 1))
  fi
  LIMIT_RUNS=$((LIMIT_RUNS + 1))
  timeout $((WARMUP + DURATION + 60)) "$BENCH" limit --ini "$INI" --work "$work" --threads "$conns" \
    --seconds "$DURATION" --warmup "$WARMUP" --min-id "$first" --max-id "$last" --tag "r$LIMIT_RUNS-c$conns" \
    --via "$via" >"$out" 2>&1 &
  wait_child
  RATE=$(sed -n 's/^calls_per_s //p' "$out")
  if [ "$RC" != 0 ] || [ -z "$RATE" ]; then
    echo "bench_rest: invalid $via limit run of $work at $conns connections (exit $RC):" >&2
    cat "$out" >&2
    exit 1
  fi
}

WORKS=(get list create update)
declare -A TITLE=(
  [get]="GET /api/references/goods/{id}"
  [list]="GET /api/references/goods?page=1&limit=100"
  [create]="POST /api/references/goods"
  [update]="PUT /api/references/goods/{id}"
)
declare -A HTTP LIMIT RATIO LAYER_RATE LAYER_RATIO BARE_RATE BARE_RATIO VS_BARE

echo "build: $(build_desc); $ROWS goods (ids $MIN_ID-$MAX_ID); forced writes $FORCED_WRITES"
echo "each run: ${WARMUP}s warm-up, then ${DURATION}s measured; connections: ${LEVELS[*]}; rounds: $ROUNDS"
echo "vesrest: wrk with min(N, 2) threads and N connections kept alive"
echo "limit: rest_bench limit --via plain, a plain libfbclient client: N threads with an attachment each,"
echo "       the statement prepared once per thread, values bound by position"
echo "order: each vesrest run is followed by the limit's of the same work (the service idle meanwhile)"
[ "${LAYER:-0}" = 1 ] && echo "       then the access layer's run of the same work (rest_bench limit --via layer)"
[ -n "$BARE_BASE" ] && echo "       then wrk's run of the same work on the bare HTTP server (rest_bench serve)"

machine_load "before the runs"
for round in $(seq "$ROUNDS"); do
  echo "round $round of $ROUNDS ... ($(machine_load "now"))"
  for work in "${WORKS[@]}"; do
    for n in "${LEVELS[@]}"; do
      if [ "$WARMUP" -gt 0 ]; then run_wrk "$WARMUP" "$WORK/$work-$n.wrk.warmup" "$n" "$work"; fi
      run_wrk "$DURATION" "$WORK/$work-$n.wrk" "$n" "$work"
      http=$RATE
      run_limit "$n" "$work"
      HTTP[$work.$n]="${HTTP[$work.$n]:-} $http"
      LIMIT[$work.$n]="${LIMIT[$work.$n]:-} $RATE"
      ratio=$(ratio4 "$http" "$RATE")
      RATIO[$work.$n]="${RATIO[$work.$n]:-} $ratio"
      printf '  %-7s %3s conns: vesrest %10.2f req/s, limit %10.2f calls/s, ratio %.2f\n' "$work" "$n" "$http" "$RATE" \
        "$ratio"
      if [ "${LAYER:-0}" = 1 ]; then
        plain=$RATE
        run_limit "$n" "$work" layer
        LAYER_RATE[$work.$n]="${LAYER_RATE[$work.$n]:-} $RATE"
        ratio=$(ratio4 "$RATE" "$plain")
        LAYER_RATIO[$work.$n]="${LAYER_RATIO[$work.$n]:-} $ratio"
        printf '  %-7s %3s conns: access layer %10.2f calls/s, layer/limit %.2f\n' "$work" "$n" "$RATE" "$ratio"
      fi
      if [ -n "$BARE_BASE" ]; then
        limit=${LIMIT[$work.$n]##* }
        if [ "$WARMUP" -gt 0 ]; then run_wrk "$WARMUP" "$WORK/$work-$n.bare.warmup" "$n" "$work" "$BARE_BASE"; fi
        run_wrk "$DURATION" "$WORK/$work-$n.bare" "$n" "$work" "$BARE_BASE"
        BARE_RATE[$work.$n]="${BARE_RATE[$work.$n]:-} $RATE"
        ratio=$(ratio4 "$RATE" "$limit")
        BARE_RATIO[$work.$n]="${BARE_RATIO[$work.$n]:-} $ratio"
        VS_BARE[$work.$n]="${VS_BARE[$work.$n]:-} $(ratio4 "$http" "$RATE")"
        printf '  %-7s %3s conns: bare HTTP %10.2f req/s, bare/limit %.2f\n' "$work" "$n" "$RATE" "$ratio"
      fi
    done
  done
done
stop_service

# target WORK CONNECTIONS: the row's target, or empty when it has none. With
# the bare HTTP server measured, the targets are against it (below): HTTP's
# own round trip keeps any HTTP service below the plain client on this work.
target() {
  [ -n "$BARE_BASE" ] && return 0
  case $1 in
    get) echo "$TARGET" ;;
    create | update) [ "$2" = 1 ] && echo "$TARGET" ;;
  esac
  return 0
}

echo
echo "medians of $ROUNDS rounds (the ratio is the median of the rounds' ratios)"
printf '%-50s %5s %15s %15s %7s  %s\n' "work" "conns" "vesrest req/s" "limit calls/s" "ratio" "target"
for work in "${WORKS[@]}"; do
  for n in "${LEVELS[@]}"; do
    # shellcheck disable=SC2086  # the lists are numbers split by blanks
    http=$(median ${HTTP[$work.$n]})
    # shellcheck disable=SC2086
    limit=$(median ${LIMIT[$work.$n]})
    # shellcheck disable=SC2086
    ratio=$(awk -v r="$(median ${RATIO[$work.$n]})" 'BEGIN {printf "%.2f", r}')
    t=$(target "$work" "$n")
    if [ -n "$t" ]; then
      verdict=">= $t $(awk -v r="$ratio" -v t="$t" 'BEGIN {print (r >= t) ? "PASS" : "MISS"}')"
    else
      verdict="(information)"
    fi
    printf '%-50s %5s %15.2f %15.2f %7s  %s\n' "$work  ${TITLE[$work]}" "$n" "$http" "$limit" "$ratio" "$verdict"
  done
done
# GET by id: the most connections measured never fall below 8 (the median
# of the rounds' ratios of the two).
top=${LEVELS[${#LEVELS[@]}-1]}
if [ -n "${HTTP[get.8]:-}" ] && [ "$top" -gt 8 ]; then
  read -r -a at_top <<<"${HTTP[get.$top]}"
  read -r -a at_8 <<<"${HTTP[get.8]}"
  ratios=()
  for i in "${!at_top[@]}"; do
    ratios+=("$(ratio4 "${at_top[$i]}" "${at_8[$i]}")")
  done
  ratio=$(awk -v r="$(median "${ratios[@]}")" 'BEGIN {printf "%.2f", r}')
  verdict=$(awk -v r="$ratio" 'BEGIN {print (r >= 1.0) ? "PASS" : "MISS"}')
  printf 'get  vesrest at %s connections / at 8: %s  >= 1.00 %s\n' "$top" "$ratio" "$verdict"
fi
if [ "${LAYER:-0}" = 1 ]; then
  echo
  echo "the access layer against the plain client, same work (for information; medians of $ROUNDS rounds)"
  printf '%-50s %5s %15s %11s\n' "work" "conns" "layer calls/s" "layer/limit"
  for work in "${WORKS[@]}"; do
    for n in "${LEVELS[@]}"; do
      # shellcheck disable=SC2086
      printf '%-50s %5s %15.2f %11.2f\n' "$work  ${TITLE[$work]}" "$n" "$(median ${LAYER_RATE[$work.$n]})" \
        "$(median ${LAYER_RATIO[$work.$n]})"
    done
  done
fi
if [ -n "$BARE_BASE" ]; then
  echo
  echo "the bare HTTP server against the plain client, and vesrest against it (medians of $ROUNDS rounds)"
  printf '%-50s %5s %15s %10s %12s  %s\n' "work" "conns" "bare req/s" "bare/limit" "vesrest/bare" "target"
  for work in "${WORKS[@]}"; do
    for n in "${LEVELS[@]}"; do
      # shellcheck disable=SC2086
      vs=$(awk -v r="$(median ${VS_BARE[$work.$n]})" 'BEGIN {printf "%.2f", r}')
      case $work in
        get | create | update)
          verdict=">= $BARE_TARGET $(awk -v r="$vs" -v t="$BARE_TARGET" 'BEGIN {print (r >= t) ? "PASS" : "MISS"}')" ;;
        *) verdict="(information)" ;;
      esac
      # shellcheck disable=SC2086
      printf '%-50s %5s %15.2f %10.2f %12s  %s (rounds:%s)\n' "$work  ${TITLE[$work]}" "$n" \
        "$(median ${BARE_RATE[$work.$n]})" "$(median ${BARE_RATIO[$work.$n]})" "$vs" "$verdict" "${VS_BARE[$work.$n]}"
    done
  done
fi
echo "forced writes: $FORCED_WRITES"
machine_load "after the runs"
exit 0
