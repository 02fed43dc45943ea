#!/usr/bin/env bash
# Reading rate of the database worker's QueryToJSON against a plain fetch loop
# of the same query through the access layer (fb/fbdatabase.h), in one run of
# bench/db_bench on a fresh database on the local Firebird server
# (scripts/setup.sh): a table of ROWS rows with INTEGER, SMALLINT, VARCHAR,
# NUMERIC, DOUBLE PRECISION, DATE, BIGINT and TIMESTAMP columns, all rows read
# by one SELECT. The plain loop opens the query, calls Next() and reads every
# field with the typed accessor of its kind, no JSON; a second loop reads every
# field with AsText. The fastest of ROUNDS runs of each counts.
#
# Settings (environment):
#   BUILD_DIR   build folder (build)
#   ROWS        rows of the table (100000)
#   ROUNDS      measured runs of each, alternating, after one warm-up run (5)
#   NO_BUILD=1  use the db_bench binary already built
#
# Exits 0 whether the target (QueryToJSON at least half the plain loop's rate)
# is met or not (PASS/MISS is printed); 1 when the benchmark fails; 2 on a bad
# setting or a missing binary.
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH_NAME=bench_db
# shellcheck source=scripts/bench_lib.sh
. scripts/bench_lib.sh

BUILD_DIR=${BUILD_DIR:-build}
ROWS=${ROWS:-100000}
ROUNDS=${ROUNDS:-5}
TARGET=0.50

for v in ROWS ROUNDS; do
  if ! [[ ${!v} =~ ^[0-9]+$ ]] || [ "${!v}" -eq 0 ]; then
    echo "bench_db: $v must be a positive whole number, got \"${!v}\"" >&2
    exit 2
  fi
done
if [ "$ROWS" -gt 10000000 ] || [ "$ROUNDS" -gt 50 ]; then
  echo "bench_db: ROWS <= 10000000 and ROUNDS <= 50, please" >&2
  exit 2
fi

bench_build db_bench
BENCH_BIN=$BUILD_DIR/bench/db_bench
[ -x "$BENCH_BIN" ] || { echo "bench_db: $BENCH_BIN is missing" >&2; exit 2; }

OUT=$(mktemp /tmp/vesmer-bench-db.XXXXXX)
trap 'rm -f "$OUT"' EXIT
trap 'exit 130' INT TERM

build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$BUILD_DIR/CMakeCache.txt")
echo "build: $BUILD_DIR (${build_type:-RelWithDebInfo, the project default}); $ROWS rows of 10 columns, $ROUNDS rounds"
echo "creating the database and filling the table ..."
if ! "$BENCH_BIN" --rows "$ROWS" --rounds "$ROUNDS" >"$OUT"; then
  echo "bench_db: db_bench failed" >&2
  exit 1
fi

val() { sed -n "s/^$1=//p" "$OUT"; }
for key in json_rows_per_s plain_rows_per_s text_rows_per_s; do
  if [ -z "$(val "$key")" ]; then
    echo "bench_db: db_bench printed no $key" >&2
    cat "$OUT" >&2
    exit 1
  fi
done

echo "table filled in $(val fill_seconds) s; first row as QueryToJSON gives it:"
echo "  $(val sample_row)"
row() {
  printf '%-44s %10.0f rows/s   best %.3f s, median %.3f s, CPU %.3f s\n' "$1" "$(val "$2_rows_per_s")" \
    "$(val "$2_best_seconds")" "$(val "$2_median_seconds")" "$(val "$2_cpu_seconds")"
}
row "QueryToJSON (JSON object per row)" json
row "plain loop (typed accessors)" plain
row "plain loop (AsText on every field)" text
echo "freeing one QueryToJSON result: $(val json_free_seconds) s (not counted)"

ratio=$(awk -v a="$(val json_rows_per_s)" -v b="$(val plain_rows_per_s)" 'BEGIN {printf "%.2f", a / b}')
ratio_text=$(awk -v a="$(val json_rows_per_s)" -v b="$(val text_rows_per_s)" 'BEGIN {printf "%.2f", a / b}')
verdict=$(awk -v r="$ratio" -v t="$TARGET" 'BEGIN {print (r >= t) ? "PASS" : "MISS"}')
echo "QueryToJSON/plain (typed) = $ratio, QueryToJSON/plain (AsText) = $ratio_text"
echo "$verdict: QueryToJSON/plain = $ratio (target >= $TARGET)"
exit 0
