#!/usr/bin/env bash
# veshard's token check under load: wrk GET /api/events (a small answer, so
# the request's authorisation is most of its cost) against a service whose
# token store holds TOKENS tokens, against the same with a store of one token,
# in one run. Two services run side by side, each with its own folder and
# port; rounds alternate between them and their rates are averaged.
#
# The last line is the verdict:
#   PASS: many/one = R (target >= 0.8)   (or MISS: ...)
# with R the rate with TOKENS tokens over the rate with one.
#
# Settings (environment):
#   BUILD_DIR    build folder (build)
#   TOKENS       tokens in the large store, 2 to 1000000 (10000)
#   DURATION     seconds of each measured wrk run (5)
#   ROUNDS       measured runs per service (2)
#   THREADS      wrk threads (2)
#   CONNECTIONS  wrk connections (16)
#   NO_BUILD=1   use the veshard binary already built
#
# Exits 0 whether the target is met or not; 1 when a service does not start
# or a run is invalid; 2 on a bad setting or a missing binary.
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH_NAME=bench_events
# shellcheck source=scripts/bench_lib.sh
. scripts/bench_lib.sh

BUILD_DIR=${BUILD_DIR:-build}
TOKENS=${TOKENS:-10000}
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-2}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-16}
TARGET=0.8
whole_numbers TOKENS DURATION ROUNDS THREADS CONNECTIONS
if [ "$TOKENS" -lt 2 ] || [ "$TOKENS" -gt 1000000 ]; then
  echo "bench_events: 2 <= TOKENS <= 1000000, please" >&2
  exit 2
fi

bench_build veshard
BIN=$BUILD_DIR/hardware/veshard
need_binaries "$BIN"

WORK=$(mktemp -d /tmp/vesmer-bench-events.XXXXXX)
PIDS=()
# shellcheck disable=SC2317  # called through the EXIT trap
cleanup() {
  stop_child
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# setup NAME COUNT: a folder with veshard.ini and a token store of COUNT
# tokens, the first of which is the one the requests carry; sets PORT_<NAME>.
setup() {
  local name=$1 count=$2 dir=$WORK/$1 port
  port=$(free_port)
  mkdir -p "$dir/Vesmer"
  cat >"$dir/Vesmer/veshard.ini" <<INI
[main]
port=$port
whitelist=127.0.0.1
logfile=$dir/veshard.log
event_socket=1
event_socket_host=127.0.0.1
event_socket_port=$(free_port)
INI
  python3 - "$dir/Vesmer/tokens.json" "$count" <<'PY'
import sys, uuid
path, count = sys.argv[1], int(sys.argv[2])
entries = []
for i in range(count):
    token = "00000000-0000-4000-8000-000000000000" if i == 0 else str(uuid.uuid4()).upper()
    entries.append('"%s" : { "role" : "worker", "description" : "bench %d", "created" : "2026-01-01", "expires" : 0 }' % (token, i))
with open(path, "w") as f:
    f.write('{ "tokens" : { ' + ", ".join(entries) + " } }\n")
PY
  chmod 600 "$dir/Vesmer/tokens.json"
  env -u APPDATA -u ProgramData LOCALAPPDATA="$dir" "$BIN" --run >"$dir/out" 2>"$dir/err" &
  PIDS+=($!)
  for _ in $(seq 200); do
    grep -q "HTTP server active on port $port" "$dir/veshard.log" 2>/dev/null && break
    sleep 0.05
  done
  if ! grep -q "HTTP server active on port $port" "$dir/veshard.log" 2>/dev/null; then
    echo "bench_events: veshard ($name) did not start:" >&2
    cat "$dir/veshard.log" "$dir/err" >&2 2>/dev/null || true
    exit 1
  fi
  printf -v "PORT_$name" '%s' "$port"
}

echo "build: $(build_desc); $TOKENS tokens against 1, wrk -t$THREADS -c$CONNECTIONS, $ROUNDS x ${DURATION}s each"
setup one 1
setup many "$TOKENS"
KEY="X-API-KEY: 00000000-0000-4000-8000-000000000000"
# One warm-up request each: the store is read on the first look-up.
# shellcheck disable=SC2154  # set by setup through printf -v
for port in "$PORT_one" "$PORT_many"; do
  curl -s -f -o /dev/null -H "$KEY" "http://127.0.0.1:$port/api/events"
done

sum_one=0
sum_many=0
for round in $(seq "$ROUNDS"); do
  for name in one many; do
    port_var=PORT_$name
    LOG=$WORK/$name/veshard.log
    run_wrk_checked "$DURATION" "$WORK/wrk-$name-$round.txt" "$name, round $round" \
      -t"$THREADS" -c"$CONNECTIONS" -H "$KEY" "http://127.0.0.1:${!port_var}/api/events"
    echo "round $round, $name: $RATE requests/s"
    if [ "$name" = one ]; then
      sum_one=$(awk -v a="$sum_one" -v b="$RATE" 'BEGIN { print a + b }')
    else
      sum_many=$(awk -v a="$sum_many" -v b="$RATE" 'BEGIN { print a + b }')
    fi
  done
done
awk -v many="$sum_many" -v one="$sum_one" -v target="$TARGET" 'BEGIN {
  ratio = many / one
  printf "%s: many/one = %.2f (target >= %s)\n", (ratio >= target ? "PASS" : "MISS"), ratio, target
}'
