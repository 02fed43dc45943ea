#!/usr/bin/env bash
# Import rate of the import worker (TImportWorkerThread::Run, the whole job:
# configuration, document header, counting pass, reading, mapping, one
# database worker statement and commit per line) against a plain loop of the
# same INSERT statements through the access layer (fb/fbdatabase.h: one
# connection, the statement prepared once, one transaction and commit per
# line), and the import's peak memory beside the file's size.
#
#   csv   an invoice (UTF-8, ";", decimal comma) into VW_INC_DELIVERYBODY,
#         mapping NAME, QUANT, PRICE
#   xlsx  a price list (openpyxl write-only) into INC_PRICEBODY, mapping NAME,
#         PRICE
#
# No processing rules and no goods look-ups: the import machinery against the
# database work it cannot avoid. Every import and every plain loop runs in a
# process of its own on a fresh database (db/schema.sql on the local Firebird
# server, scripts/setup.sh), dropped at the end. The import runs at SMALL_ROWS
# and at ROWS rows so that memory which grows with the file shows; the plain
# loop runs at both sizes too. Both ways must store the same lines (count and
# sums are compared).
#
# Peak memory is VmHWM of the import's process; "file" is the peak once the
# file is read into memory, before the import starts, and "growth" what the
# import added on top of it (the kernel's figures are exact to about 0.3 MiB).
#
# Settings (environment):
#   BUILD_DIR         build folder (build)
#   ROWS              data rows of the large files (100000)
#   SMALL_ROWS        data rows of the small files (25000)
#   KINDS             which imports, of "csv xlsx" (both)
#   WRITES            async: the benchmark databases have forced writes off,
#                     so that the disk's flush per commit does not hide the
#                     import's own cost; sync: the server's default (forced
#                     writes on, as a production database) (async)
#   PREPARE_EACH_ROW=1  one more plain loop that prepares the statement for
#                     every line, as the database worker does, to show what
#                     that costs
#   NO_BUILD=1        use the import_bench binary already built
#
# The invoice lines' triggers read every earlier line of the invoice for each
# new one (db/schema.sql: INC_DELIVERYBODY_BI, INC_DELIVERYBODY_AIUD), so the
# csv runs take time that grows with the square of ROWS: about an hour each
# at 100,000 rows.
#
# Exits 0 whether the target (import at least half the plain loop's rate at
# ROWS, for each kind) is met or not (PASS/MISS is printed); 1 when a run
# fails or the two ways store different lines; 2 on a bad setting or a
# missing tool.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
ROWS=${ROWS:-100000}
SMALL_ROWS=${SMALL_ROWS:-25000}
KINDS=${KINDS:-csv xlsx}
WRITES=${WRITES:-async}
TARGET=0.50
# The system's Python, where python3-openpyxl lives (a python3 earlier on PATH
# may lack it).
PYTHON=/usr/bin/python3

for v in ROWS SMALL_ROWS; do
  if ! [[ ${!v} =~ ^[0-9]+$ ]] || [ "${!v}" -eq 0 ]; then
    echo "bench_import: $v must be a positive whole number, got \"${!v}\"" >&2
    exit 2
  fi
done
if [ "$ROWS" -gt 1000000 ] || [ "$SMALL_ROWS" -gt "$ROWS" ]; then
  echo "bench_import: SMALL_ROWS <= ROWS <= 1000000, please" >&2
  exit 2
fi
for kind in $KINDS; do
  case $kind in
    csv | xlsx) ;;
    *) echo "bench_import: KINDS takes csv and xlsx, not \"$kind\"" >&2; exit 2 ;;
  esac
done
case $WRITES in
  async) WRITE_ARGS=(--async-writes) ;;
  sync) WRITE_ARGS=() ;;
  *) echo "bench_import: WRITES is async or sync, not \"$WRITES\"" >&2; exit 2 ;;
esac
if [[ " $KINDS " == *" xlsx "* ]] && ! "$PYTHON" -c 'import openpyxl' 2>/dev/null; then
  echo "bench_import: $PYTHON needs python3-openpyxl (scripts/setup.sh installs it)" >&2
  exit 2
fi

if [ "${NO_BUILD:-0}" != 1 ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DVESMER_WERROR=ON -DVESMER_BUILD_BENCH=ON >/dev/null
  ninja -C "$BUILD_DIR" import_bench >/dev/null
fi
BENCH_BIN=$BUILD_DIR/bench/import_bench
[ -x "$BENCH_BIN" ] || { echo "bench_import: $BENCH_BIN is missing" >&2; exit 2; }

WORK=$(mktemp -d /tmp/vesmer-bench-import.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
trap 'exit 130' INT TERM

build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$BUILD_DIR/CMakeCache.txt")
echo "build: $BUILD_DIR (${build_type:-RelWithDebInfo, the project default}); writes: $WRITES; rows: $SMALL_ROWS and $ROWS"

# val FILE KEY: the value of KEY=... in a result file.
val() { sed -n "s/^$2=//p" "$1"; }

# run NAME args...: one import_bench run into $WORK/NAME.out, or exit 1.
run() {
  local name=$1
  shift
  if ! "$BENCH_BIN" "$@" "${WRITE_ARGS[@]}" >"$WORK/$name.out" 2>"$WORK/$name.err"; then
    echo "bench_import: $name failed:" >&2
    cat "$WORK/$name.err" >&2
    exit 1
  fi
}

# same A B: both runs stored the same lines.
same() {
  local key
  for key in stored_lines price_sum quant_sum distinct_names; do
    if [ "$(val "$WORK/$1.out" "$key")" != "$(val "$WORK/$2.out" "$key")" ]; then
      echo "bench_import: $1 and $2 stored different lines ($key):" >&2
      cat "$WORK/$1.out" "$WORK/$2.out" >&2
      exit 1
    fi
  done
}

mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

SIZES=$SMALL_ROWS
[ "$ROWS" != "$SMALL_ROWS" ] && SIZES="$SIZES $ROWS"
VERDICTS=()
SUMMARY=()
for kind in $KINDS; do
  for rows in $SIZES; do
    file=$WORK/$kind-$rows.$kind
    echo "== $kind, $rows rows"
    "$PYTHON" bench/import_make.py "$kind" "$file" "$rows"
    bytes=$(stat -c %s "$file")
    start=$(date +%s)
    run "import-$kind-$rows" import --kind "$kind" --file "$file" --rows "$rows"
    run "plain-$kind-$rows" plain --kind "$kind" --file "$file" --rows "$rows"
    same "import-$kind-$rows" "plain-$kind-$rows"
    if [ "${PREPARE_EACH_ROW:-0}" = 1 ]; then
      run "each-$kind-$rows" plain --kind "$kind" --file "$file" --rows "$rows" --prepare-each-row
      same "import-$kind-$rows" "each-$kind-$rows"
    fi
    imp=$WORK/import-$kind-$rows.out
    pln=$WORK/plain-$kind-$rows.out
    ratio=$(awk -v a="$(val "$imp" rows_per_s)" -v b="$(val "$pln" rows_per_s)" 'BEGIN {printf "%.2f", a / b}')
    rss=$(val "$imp" rss_start_kib)
    with_file=$(val "$imp" hwm_file_kib)
    peak=$(val "$imp" hwm_kib)
    growth=$((peak - with_file))
    # Below the figures' precision a drop is no drop.
    [ "$growth" -lt 0 ] && growth=0
    printf 'file            %s bytes (%s MiB)\n' "$bytes" "$(mib $((bytes / 1024)))"
    printf 'import          %10.1f rows/s  (%s s)\n' "$(val "$imp" rows_per_s)" "$(val "$imp" seconds)"
    printf 'plain loop      %10.1f rows/s  (%s s)\n' "$(val "$pln" rows_per_s)" "$(val "$pln" seconds)"
    if [ "${PREPARE_EACH_ROW:-0}" = 1 ]; then
      each=$WORK/each-$kind-$rows.out
      printf 'plain, prepared for every line %10.1f rows/s  (%s s); import/this = %s\n' \
        "$(val "$each" rows_per_s)" "$(val "$each" seconds)" \
        "$(awk -v a="$(val "$imp" rows_per_s)" -v b="$(val "$each" rows_per_s)" 'BEGIN {printf "%.2f", a / b}')"
    fi
    printf 'import/plain    %s\n' "$ratio"
    printf 'reader          %s s for one pass over the file (the import makes two; not in the plain time)\n' \
      "$(val "$pln" read_seconds)"
    printf 'import memory   peak %s MiB; before the file %s MiB, with the file %s MiB; growth in the import %s MiB = %s x the file, %s bytes per row\n' \
      "$(mib "$peak")" "$(mib "$rss")" "$(mib "$with_file")" "$(mib "$growth")" \
      "$(awk -v g="$growth" -v b="$bytes" 'BEGIN {printf "%.1f", g * 1024 / b}')" \
      "$(awk -v g="$growth" -v r="$rows" 'BEGIN {printf "%.0f", g * 1024 / r}')"
    echo "stored          $(val "$imp" stored_lines) lines by each, same sums; $(( $(date +%s) - start )) s for both runs"
    SUMMARY+=("$(printf '%-5s %8s rows %10s bytes  import %9.1f rows/s  plain %9.1f rows/s  import/plain %s  peak %7s MiB (+%s MiB)' \
      "$kind" "$rows" "$bytes" "$(val "$imp" rows_per_s)" "$(val "$pln" rows_per_s)" "$ratio" "$(mib "$peak")" \
      "$(mib "$growth")")")
    if [ "$rows" = "$ROWS" ]; then
      VERDICTS+=("$kind $(awk -v r="$ratio" -v t="$TARGET" 'BEGIN {print (r >= t) ? "PASS" : "MISS"}') ($ratio)")
    fi
  done
done

echo "== summary (writes: $WRITES)"
printf '%s\n' "${SUMMARY[@]}"
overall=PASS
for v in "${VERDICTS[@]}"; do
  [[ $v == *MISS* ]] && overall=MISS
done
echo "$overall: import/plain at $ROWS rows (target >= $TARGET): ${VERDICTS[*]}"
exit 0
