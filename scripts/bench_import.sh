#!/usr/bin/env bash
# Imports through the vesrest program's HTTP routes, end to end, against "the
# limit": the same lines inserted the best direct way on this machine.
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
# The limit (mode limit): a loop on an attachment of its own, through the
# access layer (fb/fbdatabase.h), that inserts the document header and then
# every line with the statement vesrest runs per line, prepared once, the
# values bound as vesrest binds them, committed every 1,000 lines (vesrest
# commits its import blocks at 1,000 rows). The file is read before the
# clock starts. It runs on a fresh database of its own after vesrest has
# been stopped, so each has the database server to itself.
#
# The configurations map columns only: no processing rules, so neither side
# looks goods up with IMPORT_GETITEM or creates them with IMPORT_SETITEM (the
# invoice view's trigger looks the goods up by name inside the server, the
# same for both). Both ways must store the same lines (count and sums are
# compared).
#
# Results, with PASS/MISS:
#   vesrest/limit at ROWS lines, for each kind     target >= 0.7
#   csv time at ROWS / csv time at SMALL_ROWS      target <= 1.2 x ROWS/SMALL_ROWS
#                                                  (12 at the defaults)
# the limit's own time ratio beside it (what the schema's triggers cost as an
# invoice grows), and vesrest's peak memory at each size.
#
# Databases are created on the local Firebird server (scripts/setup.sh) and
# dropped at the end, also when the run fails or is interrupted.
#
# Settings (environment):
#   BUILD_DIR    build folder (build)
#   ROWS         lines of the large files, 1000 to 1000000 (100000)
#   SMALL_ROWS   lines of the small files, 100 to ROWS (10000)
#   WRITES       sync: the databases' forced writes as the server gives them
#                (on, as in production); async: forced writes off (sync)
#   TIMEOUT      seconds any one import or limit run may take, 10 to 3600 (300)
#   DEADLINE     seconds the whole run may take after the build, 60 to 7200
#                (540); a run that would go past it is stopped and the
#                benchmark fails
#   NO_BUILD=1   use the vesrest and import_bench binaries already built
#
# At the defaults the whole run takes about four minutes.
#
# Exits 0 whether the targets are met or not; 1 when a run fails, an import
# does not take every row, or the two ways store different lines; 2 on a bad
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
DEADLINE=${DEADLINE:-540}
RATIO_TARGET=0.70
SCALING_SLACK=1.2  # the large import may take this much more per line than the small one
API_KEY=bench-import-key
# The system's Python, where python3-openpyxl lives (a python3 earlier on PATH
# may lack it).
PYTHON=/usr/bin/python3

whole_numbers ROWS SMALL_ROWS TIMEOUT DEADLINE
if [ "$ROWS" -lt 1000 ] || [ "$ROWS" -gt 1000000 ] || [ "$SMALL_ROWS" -lt 100 ] || [ "$SMALL_ROWS" -gt "$ROWS" ] ||
  [ "$TIMEOUT" -lt 10 ] || [ "$TIMEOUT" -gt 3600 ] || [ "$DEADLINE" -lt 60 ] || [ "$DEADLINE" -gt 7200 ]; then
  echo "bench_import: 1000 <= ROWS <= 1000000, 100 <= SMALL_ROWS <= ROWS, 10 <= TIMEOUT <= 3600" \
    "and 60 <= DEADLINE <= 7200, please" >&2
  exit 2
fi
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

if [ "${NO_BUILD:-0}" != 1 ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DVESMER_WERROR=ON -DVESMER_BUILD_BENCH=ON >/dev/null
  ninja -C "$BUILD_DIR" vesrest import_bench >/dev/null
fi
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
# shellcheck disable=SC2317
drop_database() {
  if [ "$DB_MADE" = 1 ]; then
    DB_MADE=0
    "$BENCH" drop --ini "$INI" || echo "bench_import: the database could not be dropped" >&2
  fi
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

# val FILE KEY: the value of "KEY=..." in a result file.
val() { sed -n "s/^$2=//p" "$1"; }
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

# start_vesrest: vesrest as a service manager starts it (start_service);
# waits until it serves on PORT.
start_vesrest() {
  rm -f "$WORK/vesrest.log"
  start_service "$VESREST" vesrest
  if ! vesrest_ready "$WORK/vesrest.log" 400; then
    echo "bench_import: vesrest did not start:" >&2
    cat "$WORK/vesrest.log" "$WORK/vesrest.out" "$WORK/vesrest.err" >&2 2>/dev/null || true
    exit 1
  fi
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

echo "build: $(build_desc); lines: $SMALL_ROWS and $ROWS; writes: $WRITES"

KINDS=(csv xlsx)
SIZES=("$SMALL_ROWS")
[ "$ROWS" != "$SMALL_ROWS" ] && SIZES+=("$ROWS")
declare -A BYTES SECS RATE LSECS LRATE IDLE PEAK
for kind in "${KINDS[@]}"; do
  for rows in "${SIZES[@]}"; do
    "$PYTHON" bench/import_make.py "$kind" "$WORK/$kind-$rows.$kind" "$rows"
    BYTES[$kind.$rows]=$(stat -c %s "$WORK/$kind-$rows.$kind")
  done
done

for kind in "${KINDS[@]}"; do
  for rows in "${SIZES[@]}"; do
    file=$WORK/$kind-$rows.$kind
    echo "== $kind, $rows lines, $(file_mib "${BYTES[$kind.$rows]}") MiB"
    # vesrest: a fresh database and a fresh process.
    prepare
    start_vesrest
    block=$CSV_BLOCK
    [ "$kind" = xlsx ] && block=$XLSX_BLOCK
    IDLE[$kind.$rows]=$(status_kib "$SERVICE_PID" VmRSS)
    allowed "$TIMEOUT"  # the upload stops polling on its own a little before it is stopped
    child "vesrest-$kind-$rows" "$((ALLOWED + 5))" "$BENCH" upload --url "http://127.0.0.1:$PORT" --key "$API_KEY" \
      --kind "$kind" --file "$file" --block-id "$block" --rows "$rows" --timeout "$ALLOWED"
    PEAK[$kind.$rows]=$(status_kib "$SERVICE_PID" VmHWM)
    stop_service
    child "vesrest-$kind-$rows-stored" 120 "$BENCH" stored --ini "$INI" --kind "$kind" --rows "$rows"
    drop_database
    out=$WORK/vesrest-$kind-$rows.out
    SECS[$kind.$rows]=$(val "$out" seconds)
    RATE[$kind.$rows]=$(val "$out" rows_per_s)
    printf 'vesrest  %9.1f lines/s  %8.3f s (accepted after %s s); peak RSS %s MiB (%s MiB before the upload)\n' \
      "${RATE[$kind.$rows]}" "${SECS[$kind.$rows]}" "$(val "$out" accepted_seconds)" \
      "$(mib "${PEAK[$kind.$rows]}")" "$(mib "${IDLE[$kind.$rows]}")"

    # The limit: a fresh database, vesrest stopped.
    prepare
    child "limit-$kind-$rows" "$TIMEOUT" "$BENCH" limit --ini "$INI" --kind "$kind" --file "$file" --rows "$rows"
    drop_database
    out=$WORK/limit-$kind-$rows.out
    LSECS[$kind.$rows]=$(val "$out" seconds)
    LRATE[$kind.$rows]=$(val "$out" rows_per_s)
    same "vesrest-$kind-$rows-stored" "limit-$kind-$rows"
    printf 'limit    %9.1f lines/s  %8.3f s\n' "${LRATE[$kind.$rows]}" "${LSECS[$kind.$rows]}"
    printf 'vesrest/limit %s; both stored %s lines, same sums (forced writes %s)\n' \
      "$(ratio "${RATE[$kind.$rows]}" "${LRATE[$kind.$rows]}")" "$(val "$out" stored_lines)" "$FORCED_WRITES"
  done
done

echo
echo "== results (writes: $WRITES, forced writes $FORCED_WRITES)"
echo "limit statements, prepared once, committed every $(val "$WORK/limit-csv-$ROWS.out" block_rows) lines:"
for kind in "${KINDS[@]}"; do
  echo "  $kind: $(val "$WORK/limit-$kind-$ROWS.out" statement)"
done
printf '%-5s %8s %11s %13s %10s %13s %10s %8s %14s\n' kind lines "file MiB" "vesrest l/s" "vesrest s" \
  "limit l/s" "limit s" ratio "peak RSS MiB"
for kind in "${KINDS[@]}"; do
  for rows in "${SIZES[@]}"; do
    printf '%-5s %8s %11s %13.1f %10.3f %13.1f %10.3f %8s %14s\n' "$kind" "$rows" \
      "$(file_mib "${BYTES[$kind.$rows]}")" "${RATE[$kind.$rows]}" "${SECS[$kind.$rows]}" \
      "${LRATE[$kind.$rows]}" "${LSECS[$kind.$rows]}" "$(ratio "${RATE[$kind.$rows]}" "${LRATE[$kind.$rows]}")" \
      "$(mib "${PEAK[$kind.$rows]}")"
  done
done
echo
for kind in "${KINDS[@]}"; do
  r=$(ratio "${RATE[$kind.$ROWS]}" "${LRATE[$kind.$ROWS]}")
  verdict=$(awk -v r="$r" -v t="$RATIO_TARGET" 'BEGIN {print (r >= t) ? "PASS" : "MISS"}')
  echo "$verdict  $kind vesrest/limit at $ROWS lines: $r (target >= $RATIO_TARGET)"
done
bound=$(awk -v a="$ROWS" -v b="$SMALL_ROWS" -v s="$SCALING_SLACK" 'BEGIN {printf "%.1f", s * a / b}')
scale=$(ratio "${SECS[csv.$ROWS]}" "${SECS[csv.$SMALL_ROWS]}")
verdict=$(awk -v r="$scale" -v t="$bound" 'BEGIN {print (r <= t) ? "PASS" : "MISS"}')
echo "$verdict  csv time at $ROWS / at $SMALL_ROWS lines, vesrest: $scale (target <= $bound); the limit's: $(ratio "${LSECS[csv.$ROWS]}" "${LSECS[csv.$SMALL_ROWS]}")"
echo "      xlsx, for information: vesrest $(ratio "${SECS[xlsx.$ROWS]}" "${SECS[xlsx.$SMALL_ROWS]}"), the limit $(ratio "${LSECS[xlsx.$ROWS]}" "${LSECS[xlsx.$SMALL_ROWS]}")"
for kind in "${KINDS[@]}"; do
  for rows in "${SIZES[@]}"; do
    echo "peak RSS of vesrest, $kind $rows lines: $(mib "${PEAK[$kind.$rows]}") MiB (VmHWM; $(mib "${IDLE[$kind.$rows]}") MiB before the upload, file $(file_mib "${BYTES[$kind.$rows]}") MiB)"
  done
done
exit 0
