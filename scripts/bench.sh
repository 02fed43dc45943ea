#!/usr/bin/env bash
# Request rate of GET /api/ping through the API thread's dispatch against a
# plain libmicrohttpd program in the same server mode (epoll, a pool of as
# many threads), both under wrk over loopback, and their ratio. Then the
# dispatch server's rate with IDLE kept-alive idle connections held open
# against its rate with none (two fresh server processes), with the peak
# thread count and peak resident memory of each run. Last, in one server
# process, the rate while HUNG clients wait on a route whose outside resource
# has hung (GET /api/hung, behind its resource gate) against the rate with
# none, in HUNG_ROUNDS rounds; the median of the rounds' ratios is the figure.
#
# Settings (environment):
#   BUILD_DIR    build folder (build)
#   DURATION     seconds of each measured wrk run (10)
#   WARMUP       seconds of the wrk run before measuring each server (2)
#   ROUNDS       measured runs per server, alternating the order; the rates
#                are averaged (1)
#   THREADS      wrk threads (2)
#   CONNECTIONS  wrk connections, kept alive (32)
#   POOL         threads of both servers' pools (32, the framework's default)
#   IDLE         idle connections held open in the second part (2000)
#   HUNG         clients waiting on the hung resource in the last part (100)
#   HUNG_ROUNDS  rounds of the last part, each a run without and one with
#                them (3)
#   SERVER_CPUS  CPU list for the servers (taskset -c), unset: no pinning
#   WRK_CPUS     CPU list for wrk (taskset -c), unset: no pinning
#   DISPATCH_LOG absolute log file path for the dispatch server; unset: its
#                logger stays disabled and log calls cost nothing
#   NO_BUILD=1   use the binaries already built
#
# Exits 0 whether the target is met or not (PASS/MISS is printed); exits 1
# when a server does not start or a measurement is invalid (errors, non-2xx).
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH_NAME=bench
# shellcheck source=scripts/bench_lib.sh
. scripts/bench_lib.sh

BUILD_DIR=${BUILD_DIR:-build}
DURATION=${DURATION:-10}
WARMUP=${WARMUP:-2}
ROUNDS=${ROUNDS:-1}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-32}
POOL=${POOL:-32}
IDLE=${IDLE:-2000}
HUNG=${HUNG:-100}
HUNG_ROUNDS=${HUNG_ROUNDS:-3}
TARGET=0.70
IDLE_TARGET=0.80
HUNG_TARGET=0.80
API_KEY=bench-key
DURATION=${DURATION%s}
WARMUP=${WARMUP%s}

for v in DURATION WARMUP ROUNDS THREADS CONNECTIONS POOL IDLE HUNG HUNG_ROUNDS; do
  if ! [[ ${!v} =~ ^[0-9]+$ ]] || [ "${!v}" -eq 0 ]; then
    echo "bench: $v must be a positive whole number, got \"${!v}\"" >&2
    exit 2
  fi
done
if [ "$DURATION" -gt 40 ] || [ "$WARMUP" -gt 10 ] || [ "$ROUNDS" -gt 20 ] || [ "$POOL" -gt 64 ] ||
  [ "$IDLE" -gt 10000 ] || [ "$HUNG" -gt 1000 ] || [ "$HUNG_ROUNDS" -gt 20 ]; then
  # Held connections must outlive a warm-up and a run (the idle limit is 60 s).
  echo "bench: DURATION <= 40, WARMUP <= 10, ROUNDS <= 20, POOL <= 64, IDLE <= 10000, HUNG <= 1000 and HUNG_ROUNDS <= 20, please" >&2
  exit 2
fi
command -v wrk >/dev/null || { echo "bench: wrk is not installed" >&2; exit 2; }

bench_build bench_dispatch_server bench_bare_mhd_server
DISPATCH_BIN=$BUILD_DIR/bench/bench_dispatch_server
BARE_BIN=$BUILD_DIR/bench/bench_bare_mhd_server
for bin in "$DISPATCH_BIN" "$BARE_BIN"; do
  [ -x "$bin" ] || { echo "bench: $bin is missing" >&2; exit 2; }
done

WORK=$(mktemp -d /tmp/vesmer-bench.XXXXXX)
SERVER_PIDS=()
WRK_PID=
HOLDER_PID=
SAMPLER_PID=
# shellcheck disable=SC2317  # called through the EXIT trap
cleanup() {
  local pid
  for pid in "$HOLDER_PID" "$SAMPLER_PID"; do
    if [ -n "$pid" ]; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  if [ -n "$WRK_PID" ]; then
    kill -TERM "$WRK_PID" 2>/dev/null || true
    wait "$WRK_PID" 2>/dev/null || true
  fi
  for pid in "${SERVER_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${SERVER_PIDS[@]}"; do
    # A server that does not end within 5 seconds is killed.
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start_server NAME command... : starts it on a free loopback port, sets PORT.
start_server() {
  local name=$1
  shift
  local cmd=("$@")
  if [ -n "${SERVER_CPUS:-}" ]; then cmd=(taskset -c "$SERVER_CPUS" "$@"); fi
  "${cmd[@]}" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  local pid=$!
  SERVER_PIDS+=("$pid")
  SERVER_PID=$pid
  PORT=
  for _ in $(seq 100); do
    PORT=$(sed -n 's/^PORT \([0-9][0-9]*\)$/\1/p' "$WORK/$name.out")
    [ -n "$PORT" ] && break
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  if [ -z "$PORT" ]; then
    echo "bench: $name server did not start:" >&2
    cat "$WORK/$name.err" >&2
    exit 1
  fi
}

# check_answer NAME PORT: the route must answer 200 with the ping body.
check_answer() {
  local name=$1 port=$2 got
  got=$(curl -s --noproxy '*' --max-time 5 -H "X-API-KEY: $API_KEY" \
    -w '|%{http_code}|%{content_type}' "http://127.0.0.1:$port/api/ping") || true
  if [ "$got" != '{"status":"ok","value":42}|200|application/json' ]; then
    echo "bench: $name server answers \"$got\"" >&2
    exit 1
  fi
}

# run_wrk SECONDS PORT OUTFILE
# wrk runs in the background and the shell waits for it, so that a signal to
# this script is acted on at once rather than when wrk ends.
run_wrk() {
  local seconds=$1 port=$2 out=$3 rc=0
  local cmd=(timeout $((seconds + 30)))
  if [ -n "${WRK_CPUS:-}" ]; then cmd+=(taskset -c "$WRK_CPUS"); fi
  "${cmd[@]}" wrk -t"$THREADS" -c"$CONNECTIONS" -d"${seconds}s" -H "X-API-KEY: $API_KEY" \
    "http://127.0.0.1:$port/api/ping" >"$out" 2>&1 &
  WRK_PID=$!
  wait "$WRK_PID" || rc=$?
  WRK_PID=
  return "$rc"
}

# measure NAME PORT: one measured run; sets RATE.
measure() {
  local name=$1 port=$2 out bad errors
  out="$WORK/$name.wrk.$RANDOM"
  if ! run_wrk "$DURATION" "$port" "$out"; then
    echo "bench: wrk failed against the $name server:" >&2
    cat "$out" >&2
    exit 1
  fi
  RATE=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  bad=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' "$out")
  errors=$(sed -n 's/^ *Socket errors: *//p' "$out")
  if [ -z "$RATE" ] || [ -n "$bad" ]; then
    echo "bench: invalid measurement of the $name server:" >&2
    cat "$out" >&2
    exit 1
  fi
  if [ -n "$errors" ]; then
    echo "bench: note: $name socket errors: $errors" >&2
  fi
}

DISPATCH_ARGS=(--port 0 --key "$API_KEY" --threads "$POOL")
if [ -n "${DISPATCH_LOG:-}" ]; then DISPATCH_ARGS+=(--log "$DISPATCH_LOG"); fi

start_server bare "$BARE_BIN" --port 0 --threads "$POOL"
BARE_PORT=$PORT
start_server dispatch "$DISPATCH_BIN" "${DISPATCH_ARGS[@]}"
DISPATCH_PORT=$PORT
check_answer bare "$BARE_PORT"
check_answer dispatch "$DISPATCH_PORT"

build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$BUILD_DIR/CMakeCache.txt")
echo "build: $BUILD_DIR (${build_type:-RelWithDebInfo, the project default}); wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s, warm-up ${WARMUP}s, $ROUNDS round(s); pools of $POOL threads"
echo "dispatch logging: ${DISPATCH_LOG:-off (logger not created)}"

for name in bare dispatch; do
  port_var=${name^^}_PORT
  run_wrk "$WARMUP" "${!port_var}" "$WORK/$name.warmup" || { cat "$WORK/$name.warmup" >&2; exit 1; }
done

bare_sum=0
dispatch_sum=0
for round in $(seq "$ROUNDS"); do
  if [ $((round % 2)) -eq 1 ]; then order="bare dispatch"; else order="dispatch bare"; fi
  for name in $order; do
    port_var=${name^^}_PORT
    measure "$name" "${!port_var}"
    rate=$RATE
    printf '  round %d  %-8s %12.2f req/s\n' "$round" "$name" "$rate"
    if [ "$name" = bare ]; then
      bare_sum=$(awk -v a="$bare_sum" -v b="$rate" 'BEGIN {printf "%.4f", a + b}')
    else
      dispatch_sum=$(awk -v a="$dispatch_sum" -v b="$rate" 'BEGIN {printf "%.4f", a + b}')
    fi
  done
done

bare_rate=$(awk -v s="$bare_sum" -v n="$ROUNDS" 'BEGIN {printf "%.2f", s / n}')
dispatch_rate=$(awk -v s="$dispatch_sum" -v n="$ROUNDS" 'BEGIN {printf "%.2f", s / n}')
ratio=$(awk -v d="$dispatch_rate" -v b="$bare_rate" 'BEGIN {printf "%.2f", d / b}')
verdict=$(awk -v d="$dispatch_rate" -v b="$bare_rate" -v t="$TARGET" 'BEGIN {print (d / b >= t) ? "PASS" : "MISS"}')

echo "bare libmicrohttpd: $bare_rate req/s"
echo "TBaseApiThread:     $dispatch_rate req/s"
echo "dispatch/bare = $ratio (target >= $TARGET)  $verdict"

# ---- the same route with idle connections held open ---------------------------

# sample_threads PID OUTFILE: the highest thread count seen, every 0.1 s.
sample_threads() {
  local pid=$1 out=$2 peak=0 n
  while kill -0 "$pid" 2>/dev/null; do
    n=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    if [ -n "$n" ] && [ "$n" -gt "$peak" ]; then peak=$n; echo "$peak" >"$out"; fi
    sleep 0.1
  done
}

# start_holder OUT WORD COUNT WHAT SCRIPT ARGS...: runs the python client SCRIPT
# in the background (HOLDER_PID) and waits up to a minute for its line
# "WORD COUNT" in OUT; exits with WHAT when it does not come.
start_holder() {
  local out=$1 word=$2 count=$3 what=$4
  shift 4
  python3 "$@" >"$out" 2>&1 &
  HOLDER_PID=$!
  for _ in $(seq 600); do
    grep -q "^$word" "$out" && break
    kill -0 "$HOLDER_PID" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q "^$word $count\$" "$out"; then
    echo "bench: $what:" >&2
    cat "$out" >&2
    exit 1
  fi
}

# idle_run NAME HELD: a fresh dispatch server, HELD idle connections, a
# warm-up and one measured run; sets RATE, PEAK_THREADS, PEAK_RSS.
idle_run() {
  local name=$1 held=$2 pid
  start_server "$name" "$DISPATCH_BIN" "${DISPATCH_ARGS[@]}"
  pid=$SERVER_PID
  check_answer "$name" "$PORT"
  sample_threads "$pid" "$WORK/$name.threads" &
  SAMPLER_PID=$!
  if [ "$held" -gt 0 ]; then
    start_holder "$WORK/$name.holder" HELD "$held" "could not hold $held connections" \
      bench/idle_holder.py "$PORT" "$held" "$API_KEY"
  fi
  run_wrk "$WARMUP" "$PORT" "$WORK/$name.warmup" || { cat "$WORK/$name.warmup" >&2; exit 1; }
  measure "$name" "$PORT"
  PEAK_THREADS=$(cat "$WORK/$name.threads" 2>/dev/null || echo "?")
  PEAK_RSS=$(awk '/^VmHWM:/ {printf "%.1f MiB", $2 / 1024}' "/proc/$pid/status")
  STILL_OPEN=-
  if [ -n "$HOLDER_PID" ]; then
    kill -TERM "$HOLDER_PID" 2>/dev/null || true
    wait "$HOLDER_PID" 2>/dev/null || true
    HOLDER_PID=
    STILL_OPEN=$(sed -n 's/^STILL OPEN //p' "$WORK/$name.holder")
  fi
  kill -TERM "$SAMPLER_PID" 2>/dev/null || true
  wait "$SAMPLER_PID" 2>/dev/null || true
  SAMPLER_PID=
}

idle_run none 0
none_rate=$RATE none_threads=$PEAK_THREADS none_rss=$PEAK_RSS
idle_run held "$IDLE"
held_rate=$RATE held_threads=$PEAK_THREADS held_rss=$PEAK_RSS held_open=$STILL_OPEN
idle_ratio=$(awk -v h="$held_rate" -v n="$none_rate" 'BEGIN {printf "%.2f", h / n}')
idle_verdict=$(awk -v h="$held_rate" -v n="$none_rate" -v t="$IDLE_TARGET" 'BEGIN {print (h / n >= t) ? "PASS" : "MISS"}')

printf 'no idle connections:    %10.2f req/s, peak %s threads, peak RSS %s\n' "$none_rate" "$none_threads" "$none_rss"
printf '%5d idle connections: %10.2f req/s, peak %s threads, peak RSS %s (%s still open at the end)\n' \
  "$IDLE" "$held_rate" "$held_threads" "$held_rss" "$held_open"
echo "idle/none = $idle_ratio (target >= $IDLE_TARGET)  $idle_verdict"

# ---- the same route while clients wait on a hung resource ----------------------

start_server hungserver "$DISPATCH_BIN" "${DISPATCH_ARGS[@]}"
HUNG_PORT=$PORT
check_answer hungserver "$HUNG_PORT"
run_wrk "$WARMUP" "$HUNG_PORT" "$WORK/hung.warmup" || { cat "$WORK/hung.warmup" >&2; exit 1; }
ratios=()
# held_run ROUND: the rate while the clients wait on the hung resource; sets held.
held_run() {
  # Every one of the clients has asked before the measurement begins.
  start_holder "$WORK/round$1.hung" ASKING "$HUNG" "$HUNG clients could not ask the hung route" \
    bench/hung_clients.py "$HUNG_PORT" "$HUNG" "$API_KEY"
  # The resource's holders hang and its queue fills before the measurement.
  sleep 1
  measure "hung-held" "$HUNG_PORT"
  held=$RATE
  kill -TERM "$HOLDER_PID" 2>/dev/null || true
  wait "$HOLDER_PID" 2>/dev/null || true
  HOLDER_PID=
  curl -s --noproxy '*' --max-time 5 -X POST -H "X-API-KEY: $API_KEY" \
    "http://127.0.0.1:$HUNG_PORT/api/hung/release" >/dev/null || true
  sleep 0.5
}
for round in $(seq "$HUNG_ROUNDS"); do
  # The order alternates, so that a drift of the machine's speed does not
  # favour one side.
  if [ $((round % 2)) -eq 1 ]; then
    measure "hung-none" "$HUNG_PORT"
    none=$RATE
    held_run "$round"
  else
    held_run "$round"
    measure "hung-none" "$HUNG_PORT"
    none=$RATE
  fi
  ratio=$(awk -v h="$held" -v n="$none" 'BEGIN {printf "%.3f", h / n}')
  ratios+=("$ratio")
  printf '  round %d  none %12.2f req/s  with %d waiting on the hung resource %12.2f req/s  ratio %s  (%s; %s)\n' \
    "$round" "$none" "$HUNG" "$held" "$ratio" "$(sed -n 's/^ANSWERS //p' "$WORK/round$round.hung")" \
    "$(sed -n 's/^UNANSWERED \(.*\)/\1 closed unanswered/p' "$WORK/round$round.hung")"
done
hung_ratio=$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{v[NR] = $1} END {m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f", m}')
hung_verdict=$(awk -v r="$hung_ratio" -v t="$HUNG_TARGET" 'BEGIN {print (r >= t) ? "PASS" : "FAIL"}')
echo "hung/none = $hung_ratio (target >= $HUNG_TARGET)  $hung_verdict"
exit 0
