# shellcheck shell=bash
# Shell functions the benchmark scripts share; sourced, not run. The script
# sets BENCH_NAME (the name its messages start with) before sourcing this.
#
# Variables the functions use: WORK (the run's temporary folder), BUILD_DIR,
# SERVICE_PID (the service under test, if one runs), CHILD_PID (the program
# the script waits for, if any), RC (that program's exit status), LOG (the
# service's log), RATE and REQUESTS (of the last wrk run), BENCH, INI and
# DB_MADE (the benchmark program with a drop mode, the configuration that
# names the run's database, and whether the run made that database), VESREST
# and PORT (the vesrest program and the port it serves on).

# whole_numbers NAME...: each variable named must hold a whole number, or the
# script ends with 2.
whole_numbers() {
  local v
  for v in "$@"; do
    if ! [[ ${!v} =~ ^[0-9]+$ ]]; then
      echo "$BENCH_NAME: $v must be a whole number, got \"${!v}\"" >&2
      exit 2
    fi
  done
}

# need_tools TOOL...: each must be on PATH, or the script ends with 2.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$BENCH_NAME: $tool is not installed" >&2; exit 2; }
  done
}

# need_binaries FILE...: each must be an executable file, or the script ends
# with 2.
need_binaries() {
  local bin
  for bin in "$@"; do
    [ -x "$bin" ] || { echo "$BENCH_NAME: $bin is missing" >&2; exit 2; }
  done
}

# bench_build [CMAKE-ARGUMENT... --] TARGET...: configures BUILD_DIR with the
# benchmarks on (and the arguments given) and builds the targets, unless
# NO_BUILD=1. What the build prints goes to $BUILD_DIR/bench-build.log; when
# configuring or building fails, the script prints the compiler's errors and
# why it stops, and ends with 1. Warnings are not made errors here: the
# folder keeps its own VESMER_WERROR (a compiler may warn falsely in one
# build type, and that is no reason to stop a benchmark).
bench_build() {
  local -a args=() targets
  if [[ " $* " == *" -- "* ]]; then
    while [ "$1" != -- ]; do args+=("$1"); shift; done
    shift
  fi
  targets=("$@")
  [ "${NO_BUILD:-0}" = 1 ] && return 0
  mkdir -p "$BUILD_DIR"
  local log=$BUILD_DIR/bench-build.log
  if ! cmake -S . -B "$BUILD_DIR" -G Ninja -DVESMER_BUILD_BENCH=ON "${args[@]}" >"$log" 2>&1; then
    echo "$BENCH_NAME: configuring $BUILD_DIR failed; stopping. cmake said:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
  if ! ninja -C "$BUILD_DIR" "${targets[@]}" >>"$log" 2>&1; then
    echo "$BENCH_NAME: building ${targets[*]} in $BUILD_DIR failed; stopping. The compiler said:" >&2
    # The errors, with a little of what led to them; the whole output is in the log.
    if grep -q -E 'error|FAILED' "$log"; then
      grep -E -B 3 -A 6 'error|FAILED' "$log" | head -n 80 >&2
    else
      tail -n 40 "$log" >&2
    fi
    echo "$BENCH_NAME: (the whole build output: $log)" >&2
    exit 1
  fi
}

# build_desc: the build folder and its build type, as the first line shows them.
build_desc() {
  local build_type
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$BUILD_DIR/CMakeCache.txt")
  echo "$BUILD_DIR (${build_type:-RelWithDebInfo, the project default})"
}

# free_port: a TCP port of loopback that is free now.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# wait_child: waits for the command just started in the background, so that a
# signal to the script is acted on at once; CHILD_PID names it meanwhile (for
# stop_child), RC gets its exit status.
wait_child() {
  CHILD_PID=$!
  RC=0
  wait "$CHILD_PID" || RC=$?
  CHILD_PID=
}

# stop_child: ends the program the script is waiting for, if any.
# shellcheck disable=SC2317  # called through the EXIT trap
stop_child() {
  if [ -n "${CHILD_PID:-}" ]; then
    kill -TERM "$CHILD_PID" 2>/dev/null || true
    wait "$CHILD_PID" 2>/dev/null || true
    CHILD_PID=
  fi
}

# start_service PROGRAM NAME: the service as a service manager starts it, its
# configuration in LOCALAPPDATA ($WORK/local), the log at the absolute path of
# the configuration; its output in $WORK/NAME.out and $WORK/NAME.err.
start_service() {
  env -u APPDATA -u ProgramData LOCALAPPDATA="$WORK/local" "$1" --run >"$WORK/$2.out" 2>"$WORK/$2.err" &
  SERVICE_PID=$!
}

# vesrest_ready LOG TRIES: waits (TRIES times 50 ms at most) until vesrest's
# log says it has loaded the table schemas and serves on PORT; fails when it
# does not, or the process ends first.
vesrest_ready() {
  local log=$1 tries=$2
  for _ in $(seq "$tries"); do
    if grep -q "Table schemas loaded" "$log" 2>/dev/null && grep -q "HTTP server active on port $PORT" "$log"; then
      return 0
    fi
    kill -0 "$SERVICE_PID" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# val FILE KEY: the value of "KEY=..." in a result file.
val() { sed -n "s/^$2=//p" "$1"; }

# start_vesrest: vesrest as a service manager starts it (start_service), its
# log in $WORK/vesrest.log; waits until it serves on PORT, or shows why not
# and ends the script with 1.
start_vesrest() {
  rm -f "$WORK/vesrest.log"
  start_service "$VESREST" vesrest
  if ! vesrest_ready "$WORK/vesrest.log" 400; then
    echo "$BENCH_NAME: vesrest did not start:" >&2
    cat "$WORK/vesrest.log" "$WORK/vesrest.out" "$WORK/vesrest.err" >&2 2>/dev/null || true
    exit 1
  fi
}

# Whether the last answer of vessyn's /api/repl/status ($WORK/answer.json)
# says "connected", or the last of /api/repl/receivers lists two receivers.
status_connected() {
  python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1])).get("status") != "connected")' \
    "$WORK/answer.json" 2>/dev/null
}
two_receivers() {
  python3 -c 'import json, sys; a = json.load(open(sys.argv[1])); sys.exit(not (isinstance(a, list) and len(a) == 2))' \
    "$WORK/answer.json" 2>/dev/null
}

# stop_service: ends the service (TERM; KILL when it has not ended within 20
# seconds), if one runs.
# shellcheck disable=SC2317  # called through the EXIT trap
stop_service() {
  if [ -n "${SERVICE_PID:-}" ]; then
    kill -TERM "$SERVICE_PID" 2>/dev/null || true
    # A service that does not end within 20 seconds is killed.
    for _ in $(seq 200); do kill -0 "$SERVICE_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$SERVICE_PID" 2>/dev/null || true
    wait "$SERVICE_PID" 2>/dev/null || true
    SERVICE_PID=
  fi
}

# drop_database: drops the run's database (BENCH drop --ini INI) if the run
# made one (DB_MADE=1), and notes that it is gone.
# shellcheck disable=SC2317  # called through the EXIT trap
drop_database() {
  if [ "${DB_MADE:-0}" = 1 ]; then
    DB_MADE=0
    # A server that has just stopped may still hold its attachments for a
    # moment (the drop then finds the database in use): tried three times.
    local try
    for try in 1 2 3; do
      "$BENCH" drop --ini "$INI" 2>"$WORK/drop.err" && return 0
      sleep 2
    done
    cat "$WORK/drop.err" >&2
    echo "$BENCH_NAME: the database could not be dropped" >&2
  fi
}

# ratio4 A B: A / B to four places; 0 when B is not above 0.
ratio4() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.4f", (b > 0) ? a / b : 0}'; }

# machine_load WHEN: one line with the machine's processors and load
# averages (1, 5 and 15 minutes), so that figures from two machines, or two
# runs under different loads, can be compared. WHEN says where in the run.
machine_load() {
  local load
  read -r -a load </proc/loadavg
  echo "machine $1: $(nproc) processors ($(getconf _NPROCESSORS_ONLN) online), load average ${load[0]} ${load[1]} ${load[2]}"
}

# median NUMBER...: prints the median of its arguments (the lower middle one
# of an even count).
median() {
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}

# run_wrk_checked SECONDS OUTFILE WHAT WRK-ARGS...: wrk for SECONDS in the
# background (see wait_child), its output in OUTFILE; sets RATE and REQUESTS.
# A run that failed, answered other than 2xx or 3xx or had socket errors ends
# the script with 1, showing the output and the end of LOG; WHAT names the run
# in that message.
run_wrk_checked() {
  local seconds=$1 out=$2 what=$3 bad errors
  shift 3
  timeout $((seconds + 30)) wrk -d"${seconds}s" "$@" >"$out" 2>&1 &
  wait_child
  RATE=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  REQUESTS=$(awk '/ requests in / {print $1}' "$out")
  bad=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' "$out")
  errors=$(sed -n 's/^ *Socket errors: *//p' "$out")
  if [ "$RC" != 0 ] || [ -z "$RATE" ] || [ -z "$REQUESTS" ] || [ -n "$bad" ] || [ -n "$errors" ]; then
    echo "$BENCH_NAME: invalid wrk run of $what (exit $RC):" >&2
    cat "$out" >&2
    tail -n 20 "$LOG" >&2 2>/dev/null || true
    exit 1
  fi
}
