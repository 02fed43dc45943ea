#!/usr/bin/env bash
# Builds every libFuzzer target of the project (CMake targets named fuzz_*)
# with clang, AddressSanitizer and UndefinedBehaviorSanitizer, and runs each
# for a while on a copy of its committed seed corpus, reporting crashes,
# leaks, time-outs and running out of memory.
#
#   scripts/fuzz.sh [SECONDS]      seconds per target (default 60)
#
# Seed corpus of target fuzz_NAME: the folder tests/<area>/<suite>/corpus/NAME/
# (found anywhere under tests/); a file corpus/NAME.dict beside it, when
# present, is passed as the fuzzer's dictionary. The committed corpus is never
# changed: each run works on a temporary copy. Inputs that fail are kept in
# $BUILD_DIR/fuzz-artifacts/<target>/.
#
# Settings (environment):
#   BUILD_DIR     build folder (build-fuzz)
#   FUZZ_TARGETS  extended regular expression: run only the matching targets
#   FUZZ_ARGS     more libFuzzer options for every run, e.g. "-max_len=65536"
#   JOBS          build jobs (nproc)
#
# Exit status: 0 when every target ran its time without a finding, 1 when any
# target failed, 2 for a usage or build problem.
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${1:-60}
BUILD_DIR=${BUILD_DIR:-build-fuzz}
JOBS=${JOBS:-$(nproc)}
if ! [[ $DURATION =~ ^[0-9]+$ ]] || [ "$DURATION" -eq 0 ]; then
  echo "usage: $0 [SECONDS]   (a positive whole number, got \"$DURATION\")" >&2
  exit 2
fi

# --- clang and its fuzzer runtime ---------------------------------------------
need=()
command -v clang >/dev/null 2>&1 || need+=(clang)
command -v clang++ >/dev/null 2>&1 || need+=(clang)
if ! dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null | grep -q 'install ok installed'; then
  need+=(libclang-rt-14-dev)
fi
if [ ${#need[@]} -gt 0 ]; then
  mapfile -t need < <(printf '%s\n' "${need[@]}" | sort -u)
  echo "fuzz: installing ${need[*]}"
  SUDO=()
  if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo); fi
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}"
fi

# --- configure and build ------------------------------------------------------
# Every library is instrumented for coverage and the sanitizers, not only the
# fuzz target's own source, so that the fuzzer sees into the code it drives.
if [ -f "$BUILD_DIR/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$BUILD_DIR/CMakeCache.txt"; then
  echo "fuzz: $BUILD_DIR was configured with another compiler; configuring it afresh"
  rm -rf "$BUILD_DIR"
fi
SAN_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DVESMER_FUZZ=ON -DVESMER_BUILD_TESTS=ON -DVESMER_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$SAN_FLAGS" -DCMAKE_CXX_FLAGS="$SAN_FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null \
  || { echo "fuzz: configuring $BUILD_DIR failed" >&2; exit 2; }

mapfile -t TARGETS < <(ninja -C "$BUILD_DIR" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): phony$/\1/p' | sort -u)
if [ -n "${FUZZ_TARGETS:-}" ]; then
  mapfile -t TARGETS < <(printf '%s\n' "${TARGETS[@]}" | grep -E -- "$FUZZ_TARGETS" || true)
fi
if [ ${#TARGETS[@]} -eq 0 ] || [ -z "${TARGETS[0]}" ]; then
  echo "fuzz: no fuzz_* targets found" >&2
  exit 2
fi
echo "fuzz: building ${TARGETS[*]}"
ninja -C "$BUILD_DIR" -j "$JOBS" "${TARGETS[@]}" >"$BUILD_DIR/fuzz-build.log" 2>&1 || {
  tail -n 40 "$BUILD_DIR/fuzz-build.log" >&2
  echo "fuzz: the build failed (log: $BUILD_DIR/fuzz-build.log)" >&2
  exit 2
}

# --- run ----------------------------------------------------------------------
WORK=$(mktemp -d /tmp/vesmer-fuzz.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
ARTIFACTS=$BUILD_DIR/fuzz-artifacts
read -r -a EXTRA <<<"${FUZZ_ARGS:-}"

failed=()
summary=()
for target in "${TARGETS[@]}"; do
  bin=$(find "$BUILD_DIR" -type f -name "$target" -perm -u+x | head -n 1)
  if [ -z "$bin" ]; then
    echo "fuzz: $target: no executable was built" >&2
    failed+=("$target")
    summary+=("$(printf '%-28s %s' "$target" "NOT BUILT")")
    continue
  fi
  name=${target#fuzz_}
  seeds=$(find tests -type d -path "*/corpus/$name" | head -n 1)
  corpus=$WORK/$target
  rm -rf "${ARTIFACTS:?}/$target"
  mkdir -p "$corpus" "$ARTIFACTS/$target"
  opts=(-max_total_time="$DURATION" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$ARTIFACTS/$target/")
  if [ -n "$seeds" ]; then
    cp -R "$seeds/." "$corpus/"
    [ -f "$seeds.dict" ] && opts+=(-dict="$seeds.dict")
  else
    echo "fuzz: $target: no seed corpus (tests/*/*/corpus/$name/); starting from nothing" >&2
  fi
  seeded=$(find "$corpus" -type f | wc -l)
  log=$ARTIFACTS/$target.log
  echo "fuzz: $target for ${DURATION}s ($seeded seeds${seeds:+ from $seeds})"
  rc=0
  "$bin" "${opts[@]}" "${EXTRA[@]}" "$corpus" >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  grown=$(find "$corpus" -type f | wc -l)
  if [ "$rc" -eq 0 ]; then
    result="ok"
  else
    result="FAILED (exit $rc)"
    failed+=("$target")
    echo "fuzz: $target failed; the end of its log ($log):" >&2
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|artifact_prefix|Test unit written)' "$log" | head -n 20 >&2 || true
    tail -n 15 "$log" >&2
    find "$ARTIFACTS/$target" -type f -printf 'fuzz: failing input: %p\n' >&2
  fi
  summary+=("$(printf '%-28s %-18s %10s runs  corpus %d -> %d' "$target" "$result" "${runs:-?}" "$seeded" "$grown")")
done

echo
echo "fuzz: ${DURATION}s per target"
printf '  %s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}; failing inputs are in $ARTIFACTS/<target>/" >&2
  exit 1
fi
echo "fuzz: no findings"
