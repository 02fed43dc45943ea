#!/usr/bin/env bash
# Reading rate of the workbook readers against the Python readers on the same
# files: a 100,000-row, 10-column xlsx read by our xlsx reader and by
# python3-openpyxl (read_only=True, iterating values), and a 65,000-row,
# 10-column xls (one sheet: an xls sheet holds at most 65,536 rows) read by our
# xls reader and by python3-xlrd. Each reader goes row by row over every row;
# the time counts opening the file and reading all rows. Peak memory is the
# process's peak resident set (ru_maxrss); our program holds the whole file
# in memory as the service does.
#
# Settings (environment):
#   BUILD_DIR   build folder (build)
#   XLSX_ROWS   data rows of the xlsx file (100000)
#   XLS_ROWS    data rows of the xls file (65000, at most 65535)
#   ROUNDS      runs of each reader, alternating; the fastest run counts (3)
#   NO_BUILD=1  use the sheets_bench binary already built
#
# Exits 0 whether the target (ours at least 5 times as fast as each) is met or
# not (PASS/MISS is printed); 1 when a reader fails or the readers disagree on
# the number of rows; 2 on a bad setting or a missing tool.
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH_NAME=bench_sheets
# shellcheck source=scripts/bench_lib.sh
. scripts/bench_lib.sh

BUILD_DIR=${BUILD_DIR:-build}
XLSX_ROWS=${XLSX_ROWS:-100000}
XLS_ROWS=${XLS_ROWS:-65000}
ROUNDS=${ROUNDS:-3}
TARGET=5
# The system's Python, where the Debian packages python3-openpyxl, python3-xlwt
# and python3-xlrd live (a python3 earlier on PATH may lack them).
PYTHON=/usr/bin/python3

for v in XLSX_ROWS XLS_ROWS ROUNDS; do
  if ! [[ ${!v} =~ ^[0-9]+$ ]] || [ "${!v}" -eq 0 ]; then
    echo "bench_sheets: $v must be a positive whole number, got \"${!v}\"" >&2
    exit 2
  fi
done
if [ "$XLS_ROWS" -gt 65535 ] || [ "$ROUNDS" -gt 20 ] || [ "$XLSX_ROWS" -gt 1000000 ]; then
  echo "bench_sheets: XLS_ROWS <= 65535, XLSX_ROWS <= 1000000 and ROUNDS <= 20, please" >&2
  exit 2
fi
if ! "$PYTHON" -c 'import openpyxl, xlwt, xlrd' 2>/dev/null; then
  echo "bench_sheets: $PYTHON needs python3-openpyxl, python3-xlwt and python3-xlrd (scripts/setup.sh installs them)" >&2
  exit 2
fi

bench_build sheets_bench
BENCH_BIN=$BUILD_DIR/bench/sheets_bench
[ -x "$BENCH_BIN" ] || { echo "bench_sheets: $BENCH_BIN is missing" >&2; exit 2; }

WORK=$(mktemp -d /tmp/vesmer-bench-sheets.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
trap 'exit 130' INT TERM

echo "generating $XLSX_ROWS rows (xlsx, openpyxl write-only) and $XLS_ROWS rows (xls, xlwt), 10 columns ..."
"$PYTHON" bench/sheets_make.py "$WORK" "$XLSX_ROWS" "$XLS_ROWS"
printf 'files: bench.xlsx %s bytes, bench.xls %s bytes\n' "$(stat -c %s "$WORK/bench.xlsx")" \
  "$(stat -c %s "$WORK/bench.xls")"

# field LINE NAME: the value of NAME=... in a result line.
field() { sed -n "s/.*\\b$2=\\([^ ]*\\).*/\\1/p" <<<"$1"; }

# run NAME command...: one run; sets LINE (the result line) or exits.
run() {
  local name=$1
  shift
  if ! LINE=$("$@" 2>"$WORK/$name.err"); then
    echo "bench_sheets: $name failed:" >&2
    cat "$WORK/$name.err" >&2
    exit 1
  fi
}

declare -A BEST BEST_LINE
measure_pair() {
  local ours=$1 theirs=$2 type=$3 file=$4 library=$5 round name seconds
  for round in $(seq "$ROUNDS"); do
    local order=("$ours" "$theirs")
    if [ $((round % 2)) -eq 0 ]; then order=("$theirs" "$ours"); fi
    for name in "${order[@]}"; do
      if [ "$name" = "$ours" ]; then
        run "$name" "$BENCH_BIN" "$type" "$WORK/$file"
      else
        run "$name" "$PYTHON" bench/sheets_python.py "$library" "$WORK/$file"
      fi
      seconds=$(field "$LINE" seconds)
      printf '  round %d  %-14s %8.3f s  %s\n' "$round" "$name" "$seconds" "$LINE"
      if [ -z "${BEST[$name]:-}" ] || awk -v a="$seconds" -v b="${BEST[$name]}" 'BEGIN {exit !(a < b)}'; then
        BEST[$name]=$seconds
        BEST_LINE[$name]=$LINE
      fi
    done
  done
}

build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$BUILD_DIR/CMakeCache.txt")
echo "build: $BUILD_DIR (${build_type:-RelWithDebInfo, the project default}); $ROUNDS round(s), the fastest counts"
echo "xlsx:"
measure_pair ours_xlsx openpyxl xlsx bench.xlsx openpyxl
echo "xls:"
measure_pair ours_xls xlrd xls bench.xls xlrd

status=0
report() {
  local ours=$1 theirs=$2 label=$3
  local rows_ours rows_theirs ratio verdict
  rows_ours=$(field "${BEST_LINE[$ours]}" rows)
  rows_theirs=$(field "${BEST_LINE[$theirs]}" rows)
  if [ "$rows_ours" != "$rows_theirs" ]; then
    echo "bench_sheets: $ours read $rows_ours rows, $theirs $rows_theirs" >&2
    status=1
  fi
  ratio=$(awk -v a="${BEST[$theirs]}" -v b="${BEST[$ours]}" 'BEGIN {printf "%.1f", a / b}')
  verdict=$(awk -v r="$ratio" -v t="$TARGET" 'BEGIN {print (r >= t) ? "PASS" : "MISS"}')
  printf '%-5s ours %9s rows/s, peak %6s MiB | %-8s %9s rows/s, peak %6s MiB | ours/%s = %sx (target >= %sx)  %s\n' \
    "$label" "$(field "${BEST_LINE[$ours]}" rows_per_s)" "$(field "${BEST_LINE[$ours]}" peak_rss_mib)" \
    "$theirs" "$(field "${BEST_LINE[$theirs]}" rows_per_s)" "$(field "${BEST_LINE[$theirs]}" peak_rss_mib)" \
    "$theirs" "$ratio" "$TARGET" "$verdict"
}
echo
report ours_xlsx openpyxl xlsx
report ours_xls xlrd xls
exit $status
