#!/usr/bin/env bash
# Receipt rendering of veshard's printers against its floor, in one run of
# bench/printer_bench:
#   render  a receipt job of ITEMS items rendered to ESC/POS bytes (with a
#           raster QR code) and to the test printer's text, each including
#           its JSON parse, against nlohmann::json parsing the same job alone;
#   raster  the raster image block of a 300-byte QR code against libqrencode
#           encoding the same value alone.
# The best of ROUNDS timings counts. The last two lines are the verdicts:
#   PASS: parse/render = R (target >= 0.5)    (the slower rendering)
#   PASS: encode/raster = R (target >= 0.8)   (or MISS: ...)
#
# Settings (environment):
#   BUILD_DIR   build folder (build)
#   ITEMS       receipt items, 1 to 100000 (1000)
#   ROUNDS      timings of each, 1 to 100 (7)
#   NO_BUILD=1  use the printer_bench binary already built
#
# Exits 0 whether the targets are met or not; 1 when the benchmark fails; 2 on
# a bad setting or a missing binary.
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH_NAME=bench_printer
# shellcheck source=scripts/bench_lib.sh
. scripts/bench_lib.sh

BUILD_DIR=${BUILD_DIR:-build}
ITEMS=${ITEMS:-1000}
ROUNDS=${ROUNDS:-7}
whole_numbers ITEMS ROUNDS

bench_build printer_bench
BENCH_BIN=$BUILD_DIR/bench/printer_bench
need_binaries "$BENCH_BIN"

echo "build: $(build_desc)"
if ! out=$("$BENCH_BIN" run --items "$ITEMS" --rounds "$ROUNDS" 2>&1); then
  echo "bench_printer: printer_bench failed:" >&2
  echo "$out" >&2
  exit 1
fi
if ! tail -n 2 <<<"$out" | head -n 1 | grep -Eq '^(PASS|MISS): parse/render = [0-9]+\.[0-9]{2} \(target >= 0\.5\)$' ||
  ! tail -n 1 <<<"$out" | grep -Eq '^(PASS|MISS): encode/raster = [0-9]+\.[0-9]{2} \(target >= 0\.8\)$'; then
  echo "bench_printer: no verdict:" >&2
  echo "$out" >&2
  exit 1
fi
echo "$out"
