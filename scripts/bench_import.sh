#!/usr/bin/env bash
# Imports through the vesrest program's HTTP routes, end to end, against "the
# limit": the same lines inserted the best direct way on this machine by a
# plain client of libfbclient's object API, no code of the project's access
# layer.
#
#   csv   an invoice (UTF-8, ";", decimal comma) uploaded to
#         POST /api/documents/invoices/import; lines into VW_INC_DELIVERYBODY
#         (NAME, QUANT, PRICE)
#   xlsx  a price list (openpyxl write-only) uploaded to
#         POST /api/documents/pricelists/import; lines into INC_PRICEBODY
#         (NAME, PRICE)
#
# vesrest: the file goes up as multipart form data with the block_id of a
# stored import configuration (bench/import_bench.cpp, mode upload), then
# GET .../import/{job_id} is asked every 10 ms until the job is "completed";
# the time runs from the start of the upload to that answer. Every import
# runs in a fresh vesrest process on a fresh database, at SMALL_ROWS and at
# ROWS lines for each kind; the peak memory of the process (VmHWM) is read
# from /proc once the job has completed.
#
# The limit (mode limit --via plain): a loop on an attachment of its own,
# through libfbclient's object API alone, that inserts the document header
# and then every line with the statement vesrest runs per line, prepared
# once, the values bound by position as vesrest binds them (the id as an
# integer, the cells as text), committed every 1,000 lines (vesrest commits
# its import blocks at 1,000 rows). The file is read before the clock
# starts. It runs on a fresh database of its own right after vesrest has
# been stopped, so each has the database server to itself. With LAYER=1 (the
# default) the same loop through the project's access layer (fb/, mode limit
# --via layer) follows, as a line of its own: what that layer costs.
#
# The configurations map columns only: no processing rules, so neither side
# looks goods up with IMPORT_GETITEM or creates them with IMPORT_SETITEM (the
# invoice view's trigger looks the goods up by name inside the server, the
# same for both). Every way must store the same lines (count and sums are
# compared).
#
# The whole set runs ROUNDS times (each round: every kind and size, vesrest
# and the limit back to back); the results are medians of the rounds, with
# PASS/MISS:
#   vesrest/limit at ROWS lines, for each kind     target >= 0.8
#   csv time at ROWS / csv time at SMALL_ROWS      target <= 1.2 x ROWS/SMALL_ROWS
#                                                  (12 at the defaults)
# the limit's own time ratio beside it (what the schema's triggers cost as an
# invoice grows), and vesrest's peak memory at each size.
#
# The machine's processors and load averages are printed before each round
# and after the runs.
#
# Databases are created on the local Firebird server (scripts/setup.sh) and
# dropped at the end, also when the run fails or is interrupted.
#
# Settings (environment):
#   BUILD_DIR    build folder (build)
#   ROWS         lines of the large files, 1000 to 1000000 (100000)
#   SMALL_ROWS   lines of the small files, 100 to ROWS (10000)
#   ROUNDS       times the whole set runs, 1 to 9 (3)
#   WRITES       sync: the databases' forced writes as the server gives them
#                (on, as in production); async: forced writes off (sync)
#   LAYER        1: also the access layer's loop (the default); 0: not
#   TIMEOUT      seconds any one import or limit run may take, 10 to 3600 (300)
#   DEADLINE     seconds the whole run may take after the build, 60 to 14400
#                (2400); a run that would go past it is stopped and the
#                benchmark fails
#   NO_BUILD=1   use the vesrest and import_bench binaries already built
#
# At the defaults a round takes two to three minutes.
#
# Exits 0 whether the targets are met or not; 1 when a run fails, an import
# does not take every row, or the ways store different lines; 2 on a bad
# setting or a missing tool.
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH_NAME=bench_import
# shellcheck source=scripts/bench_lib.sh
. scripts/bench_lib.sh

BUILD_DIR=${BUILD_DIR:-build}
ROWS=${ROWS:-100000}
SMALL_ROWS=${SMALL_ROWS:-10000}
WRITES=${WRITES:-sync}
TIMEOUT=${TIMEOUT:-300}
DEADLINE=${DEADLINE:-2400}
ROUNDS=${ROUNDS:-3}
LAYER=${LAYER:-1}
RATIO_TARGET=0.80
SCALING_SLACK=1.2  # the large import may take this much more per line than the small one
API_KEY=bench-import-key
# The system's Python, where python3-openpyxl lives (a python3 earlier on PATH
# may lack it).
PYTHON=/usr/bin/python3

whole_numbers ROWS SMALL_ROWS TIMEOUT DEADLINE ROUNDS
if [ "$ROWS" -lt 1000 ] || [ "$ROWS" -gt 1000000 ] || [ "$SMALL_ROWS" -lt 100 ] || [ "$SMALL_ROWS" -gt "$ROWS" ] ||
  [ "$TIMEOUT" -lt 10 ] || [ "$TIMEOUT" -gt 3600 ] || [ "$DEADLINE" -lt 60 ] || [ "$DEADLINE" -gt 14400 ] ||
  [ "$ROUNDS" -lt 1 ] || [ "$ROUNDS" -gt 9 ]; then
  echo "bench_import: 1000 <= ROWS <= 1000000, 100 <= SMALL_ROWS <= ROWS, 10 <= TIMEOUT <= 3600," \
    "60 <= DEADLINE <= 14400 and 1 <= ROUNDS <= 9, please" >&2
  exit 2
fi
case $LAYER in
  0 | 1) ;;
  *) echo "bench_import: LAYER is 0 or 1, not \"$LAYER\"" >&2; exit 2 ;;
esac
case $WRITES in
  sync) WRITE_ARGS=() ;;
  async) WRITE_ARGS=(--async-writes) ;;
  *) echo "bench_import: WRITES is sync or async, not \"$WRITES\"" >&2; exit 2 ;;
esac
[ -x "$PYTHON" ] || { echo "bench_import: $PYTHON is missing" >&2; exit 2; }
if ! "$PYTHON" -c 'import openpyxl' 2>/dev/null; then
  echo "bench_import: $PYTHON needs python3-openpyxl (scripts/setup.sh installs it)" >&2
  exit 2
fi

bench_build vesrest import_bench
VESREST=$BUILD_DIR/rest/vesrest
BENCH=$BUILD_DIR/bench/import_bench
need_binaries "$VESREST" "$BENCH"

SECONDS=0  # the deadline's clock
WORK=$(mktemp -d /tmp/vesmer-bench-import.XXXXXX)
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

# allowed SECONDS: sets ALLOWED to the seconds a run may take, at most
# SECONDS and what is left before the deadline; ends the run when nothing is.
allowed() {
  local left=$((DEADLINE - SECONDS))
  if [ "$left" -lt 5 ]; then
    echo "bench_import: the run has reached its DEADLINE of $DEADLINE s" >&2
    exit 1
  fi
  ALLOWED=$(($1 < left ? $1 : left))
}

# child NAME SECONDS command...: runs an import_bench mode in the background
# into $WORK/NAME.out and waits for it (so that a signal to this script is
# acted on at once), stopping it after SECONDS or at the deadline; a failure
# shows its output and ends the run.
child() {
  local name=$1 seconds
  allowed "$2"
  seconds=$ALLOWED
  shift 2
  timeout "$seconds" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  wait_child
  if [ "$RC" != 0 ]; then
    [ "$RC" = 124 ] && echo "bench_import: $name did not finish within $seconds s (TIMEOUT $TIMEOUT, DEADLINE $DEADLINE)" >&2
    echo "bench_import: $name failed (exit $RC):" >&2
    cat "$WORK/$name.out" "$WORK/$name.err" >&2
    [ -n "$SERVICE_PID" ] && tail -n 20 "$WORK/vesrest.log" >&2 2>/dev/null
    exit 1
  fi
}

# status_kib PID NAME: a figure of /proc/PID/status in KiB.
status_kib() { awk -v n="$2:" '$1 == n {print $2}' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
file_mib() { awk -v b="$1" 'BEGIN {printf "%.2f", b / 1048576}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}'; }

# prepare: a fresh database with the import configurations and vesrest.ini
# for it, on a free port; sets PORT, CSV_BLOCK, XLSX_BLOCK, FORCED_WRITES.
prepare() {
  PORT=$(free_port)
  DB_MADE=1  # the ini names the database before it is created
  child prepare 120 "$BENCH" prepare --ini "$INI" --port "$PORT" --key "$API_KEY" --log "$WORK/vesrest.log" \
    "${WRITE_ARGS[@]}"
  CSV_BLOCK=$(sed -n 's/^CSV_BLOCK //p' "$WORK/prepare.out")
  XLSX_BLOCK=$(sed -n 's/^XLSX_BLOCK //p' "$WORK/prepare.out")
  case $(sed -n 's/^FORCED_WRITES //p' "$WORK/prepare.out") in
    1) FORCED_WRITES=on ;;
    0) FORCED_WRITES=off ;;
    *) FORCED_WRITES=unknown ;;
  esac
}

# same A B: both runs stored the same lines.
same() {
  local key
  for key in stored_lines price_sum quant_sum summa_sum max_pos distinct_names documents header_summa; do
    if [ "$(val "$WORK/$1.out" "$key")" != "$(val "$WORK/$2.out" "$key")" ]; then
      echo "bench_import: $1 and $2 stored different lines ($key):" >&2
      cat "$WORK/$1.out" "$WORK/$2.out" >&2
      exit 1
    fi
  done
}

echo "build: $(build_desc); lines: $SMALL_ROWS and $ROWS; writes: $WRITES; rounds: $ROUNDS"
echo "limit: import_bench limit --via plain, a plain libfbclient client (statement prepared once, values bound by position)"
[ "$LAYER" = 1 ] && echo "       then the same loop through the access layer (import_bench limit --via layer)"

KINDS=(csv xlsx)
SIZES=("$SMALL_ROWS")
[ "$ROWS" != "$SMALL_ROWS" ] && SIZES+=("$ROWS")
# Per kind and size, the figures of every round, blank-separated.
declare -A BYTES SECS RATE LSECS LRATE YSECS YRATE RATIO YRATIO IDLE PEAK
for kind in "${KINDS[@]}"; do
  for rows in "${SIZES[@]}"; do
    "$PYTHON" bench/import_make.py "$kind" "$WORK/$kind-$rows.$kind" "$rows"
    BYTES[$kind.$rows]=$(stat -c %s "$WORK/$kind-$rows.$kind")
  done
done

# limit_run VIA KIND ROWS FILE: the limit's loop on a fresh database, vesrest
# stopped; checks that it stored what vesrest stored; sets L_SECS, L_RATE.
limit_run() {
  local via=$1 kind=$2 rows=$3 file=$4 out
  prepare
  child "$via-$kind-$rows" "$TIMEOUT" "$BENCH" limit --ini "$INI" --kind "$kind" --file "$file" --rows "$rows" \
    --via "$via"
  drop_database
  out=$WORK/$via-$kind-$rows.out
  L_SECS=$(val "$out" seconds)
  L_RATE=$(val "$out" rows_per_s)
  same "vesrest-$kind-$rows-stored" "$via-$kind-$rows"
}

machine_load "before the runs"
for round in $(seq "$ROUNDS"); do
  machine_load "at round $round"
  for kind in "${KINDS[@]}"; do
    for rows in "${SIZES[@]}"; do
      file=$WORK/$kind-$rows.$kind
      echo "== round $round of $ROUNDS: $kind, $rows lines, $(file_mib "${BYTES[$kind.$rows]}") MiB"
      # vesrest: a fresh database and a fresh process.
      prepare
      start_vesrest
      block=$CSV_BLOCK
      [ "$kind" = xlsx ] && block=$XLSX_BLOCK
      idle=$(status_kib "$SERVICE_PID" VmRSS)
      allowed "$TIMEOUT"  # the upload stops polling on its own a little before it is stopped
      child "vesrest-$kind-$rows" "$((ALLOWED + 5))" "$BENCH" upload --url "http://127.0.0.1:$PORT" --key "$API_KEY" \
        --kind "$kind" --file "$file" --block-id "$block" --rows "$rows" --timeout "$ALLOWED"
      peak=$(status_kib "$SERVICE_PID" VmHWM)
      stop_service
      child "vesrest-$kind-$rows-stored" 120 "$BENCH" stored --ini "$INI" --kind "$kind" --rows "$rows"
      drop_database
      out=$WORK/vesrest-$kind-$rows.out
      secs=$(val "$out" seconds)
      rate=$(val "$out" rows_per_s)
      SECS[$kind.$rows]+=" $secs"
      RATE[$kind.$rows]+=" $rate"
      IDLE[$kind.$rows]+=" $idle"
      PEAK[$kind.$rows]+=" $peak"
      printf 'vesrest  %9.1f lines/s  %8.3f s (accepted after %s s); peak RSS %s MiB (%s MiB before the upload)\n' \
        "$rate" "$secs" "$(val "$out" accepted_seconds)" "$(mib "$peak")" "$(mib "$idle")"

      # The limit, right after: a fresh database, vesrest stopped.
      limit_run plain "$kind" "$rows" "$file"
      LSECS[$kind.$rows]+=" $L_SECS"
      LRATE[$kind.$rows]+=" $L_RATE"
      RATIO[$kind.$rows]+=" $(ratio4 "$rate" "$L_RATE")"
      printf 'limit    %9.1f lines/s  %8.3f s   vesrest/limit %s\n' "$L_RATE" "$L_SECS" "$(ratio "$rate" "$L_RATE")"
      if [ "$LAYER" = 1 ]; then
        plain=$L_RATE
        limit_run layer "$kind" "$rows" "$file"
        YSECS[$kind.$rows]+=" $L_SECS"
        YRATE[$kind.$rows]+=" $L_RATE"
        YRATIO[$kind.$rows]+=" $(ratio4 "$L_RATE" "$plain")"
        printf 'layer    %9.1f lines/s  %8.3f s   layer/limit %s\n' "$L_RATE" "$L_SECS" "$(ratio "$L_RATE" "$plain")"
      fi
      echo "all stored $(val "$WORK/plain-$kind-$rows.out" stored_lines) lines, same sums (forced writes $FORCED_WRITES)"
    done
  done
done

# med KIND.ROWS ARRAY-NAME: the median of that entry's figures.
med() {
  local -n figures=$2
  # shellcheck disable=SC2086  # blank-separated numbers
  median ${figures[$1]}
}

echo
echo "== results: medians of $ROUNDS rounds (writes: $WRITES, forced writes $FORCED_WRITES)"
echo "limit statements, prepared once, committed every $(val "$WORK/plain-csv-$ROWS.out" block_rows) lines:"
for kind in "${KINDS[@]}"; do
  echo "  $kind: $(val "$WORK/plain-$kind-$ROWS.out" statement)"
done
printf '%-5s %8s %9s %13s %10s %13s %10s %8s %14s\n' kind lines "file MiB" "vesrest l/s" "vesrest s" \
  "limit l/s" "limit s" ratio "peak RSS MiB"
for kind in "${KINDS[@]}"; do
  for rows in "${SIZES[@]}"; do
    printf '%-5s %8s %9s %13.1f %10.3f %13.1f %10.3f %8.2f %14s\n' "$kind" "$rows" \
      "$(file_mib "${BYTES[$kind.$rows]}")" "$(med "$kind.$rows" RATE)" "$(med "$kind.$rows" SECS)" \
      "$(med "$kind.$rows" LRATE)" "$(med "$kind.$rows" LSECS)" "$(med "$kind.$rows" RATIO)" \
      "$(mib "$(med "$kind.$rows" PEAK)")"
  done
done
if [ "$LAYER" = 1 ]; then
  echo "the access layer's loop against the plain client (for information):"
  for kind in "${KINDS[@]}"; do
    for rows in "${SIZES[@]}"; do
      printf '  %-5s %8s lines: layer %10.1f lines/s %9.3f s, layer/limit %.2f\n' "$kind" "$rows" \
        "$(med "$kind.$rows" YRATE)" "$(med "$kind.$rows" YSECS)" "$(med "$kind.$rows" YRATIO)"
    done
  done
fi
echo
for kind in "${KINDS[@]}"; do
  r=$(awk -v r="$(med "$kind.$ROWS" RATIO)" 'BEGIN {printf "%.2f", r}')
  verdict=$(awk -v r="$r" -v t="$RATIO_TARGET" 'BEGIN {print (r >= t) ? "PASS" : "MISS"}')
  echo "$verdict  $kind vesrest/limit at $ROWS lines: $r (target >= $RATIO_TARGET; rounds:${RATIO[$kind.$ROWS]})"
done
bound=$(awk -v a="$ROWS" -v b="$SMALL_ROWS" -v s="$SCALING_SLACK" 'BEGIN {printf "%.1f", s * a / b}')
# The time ratio of each round, then their median.
scales=()
read -r -a big <<<"${SECS[csv.$ROWS]}"
read -r -a small <<<"${SECS[csv.$SMALL_ROWS]}"
for i in "${!big[@]}"; do scales+=("$(ratio4 "${big[$i]}" "${small[$i]}")"); done
scale=$(awk -v r="$(median "${scales[@]}")" 'BEGIN {printf "%.2f", r}')
verdict=$(awk -v r="$scale" -v t="$bound" 'BEGIN {print (r <= t) ? "PASS" : "MISS"}')
echo "$verdict  csv time at $ROWS / at $SMALL_ROWS lines, vesrest: $scale (target <= $bound); the limit's: $(ratio "$(med "csv.$ROWS" LSECS)" "$(med "csv.$SMALL_ROWS" LSECS)")"
echo "      xlsx, for information: vesrest $(ratio "$(med "xlsx.$ROWS" SECS)" "$(med "xlsx.$SMALL_ROWS" SECS)"), the limit $(ratio "$(med "xlsx.$ROWS" LSECS)" "$(med "xlsx.$SMALL_ROWS" LSECS)")"
for kind in "${KINDS[@]}"; do
  for rows in "${SIZES[@]}"; do
    echo "peak RSS of vesrest, $kind $rows lines: $(mib "$(med "$kind.$rows" PEAK)") MiB (VmHWM; $(mib "$(med "$kind.$rows" IDLE)") MiB before the upload, file $(file_mib "${BYTES[$kind.$rows]}") MiB)"
  done
done
machine_load "after the runs"
exit 0
