#!/usr/bin/env bash
# Runs one of the services in the foreground over demo databases: sets up the
# machine, builds, creates the databases from db/ on first use, writes a
# configuration with a new API key into run/ and serves until Ctrl-C.
#
#   run.sh [vesrest]   the REST service over vesrest-demo.fdb
#   run.sh vessyn      the synchronisation service, sending the changes of
#                      vessyn-sender.fdb to vessyn-receiver.fdb
#   run.sh veshard     the hardware service with a test printer writing files
#                      and a serial scanner fed from a FIFO
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

usage() {
  echo "usage: $0 [vesrest|vessyn|veshard]" >&2
  echo "  vesrest  (default) the REST service over a demo database" >&2
  echo "  vessyn   the synchronisation service between two demo databases" >&2
  echo "  veshard  the hardware service with a test printer and a scanner" >&2
}
if [ $# -gt 1 ]; then
  usage
  exit 2
fi
SERVICE=${1:-vesrest}
case "$SERVICE" in
  vesrest | vessyn | veshard) ;;
  *)
    usage
    exit 2
    ;;
esac

if [ "$(id -u)" -eq 0 ]; then bash scripts/setup.sh; else sudo bash scripts/setup.sh; fi

BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DVESMER_WERROR=ON >/dev/null
cmake --build "$BUILD_DIR" --target "$SERVICE" -j "$(nproc)"

# --- veshard -------------------------------------------------------------

if [ "$SERVICE" = veshard ]; then
  DIR=${RUN_DIR:-$ROOT/run}/veshard
  mkdir -p "$DIR/Vesmer" "$DIR/prints"
  chmod 700 "$DIR"
  INI=$DIR/Vesmer/veshard.ini
  if [ ! -f "$INI" ]; then
    (
      umask 077
      cat >"$INI" <<INI
[main]
port=${PORT:-4601}
whitelist=127.0.0.1
logfile=$DIR/veshard.log
event_socket=1
event_socket_host=127.0.0.1
event_socket_port=${EVENT_PORT:-4651}

[device_printer]
name=printer
type=printer
subtype=dummy
target_dir=$DIR/prints
width=40

[device_scanner]
name=scanner
type=scaner
subtype=serial
device=$DIR/scanner
INI
    )
    chmod 600 "$INI"
  fi
  port=$(sed -n 's/^port=//p' "$INI")
  event_port=$(sed -n 's/^event_socket_port=//p' "$INI")

  python3 scripts/ptyscanner.py "$DIR/scanner" "$DIR/scanner-in" &
  helper=$!
  export LOCALAPPDATA=$DIR
  unset APPDATA ProgramData
  "$BUILD_DIR/hardware/veshard" --run &
  service=$!
  # shellcheck disable=SC2317  # called through the traps
  stop_all() {
    kill -TERM "$service" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
    kill -TERM "$helper" 2>/dev/null || true
    wait "$helper" 2>/dev/null || true
  }
  trap 'stop_all; exit 0' INT TERM
  trap stop_all EXIT

  base=http://127.0.0.1:$port
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    kill -0 "$service" 2>/dev/null || { echo "run: veshard ended; see $DIR/veshard.log" >&2; exit 1; }
    sleep 0.1
  done

  TOKEN_FILE=$DIR/admin-token
  if [ ! -s "$TOKEN_FILE" ]; then
    answer=$(curl -s "$base/api/admin/initialise")
    token=$(python3 -c 'import json, sys; print(json.load(sys.stdin).get("admin_token", ""))' <<<"$answer" || true)
    if [ -z "$token" ]; then
      echo "run: /api/admin/initialise gave no token: $answer" >&2
      echo "     (tokens.json exists already? remove $DIR/Vesmer/tokens.json to start afresh)" >&2
      exit 1
    fi
    (umask 077 && printf '%s\n' "$token" >"$TOKEN_FILE")
  fi
  token=$(cat "$TOKEN_FILE")
  receipt='{"meta":{"type":"receipt"},"header":{"title":"Demo receipt"},"content":[{"name":"Tea","amount":"2","price":10,"total":20}],"footer":{"total":"20.00","cash":"20.00"}}'
  content=$(printf '%s' "$receipt" | base64 -w0)

  cat <<MSG

veshard serves $base/ (configuration: $INI, log: $DIR/veshard.log)
Admin token: $token
Print a receipt:
  curl -s -X POST -H 'X-API-KEY: $token' -H 'Content-Type: application/json' \\
       -d '{"content":"$content"}' $base/api/printer/printer/print
  Prints land in $DIR/prints
Scan: echo 4820000000001 > $DIR/scanner-in
Watch scans: nc 127.0.0.1 $event_port, then send {"type":"act"} and Enter
Stop: Ctrl-C

MSG
  wait "$service"
  exit $?
fi

# The test settings are readable by root only.
FB_ENV=/etc/vesmer-test/firebird.env
if [ -r "$FB_ENV" ]; then
  # shellcheck disable=SC1090
  . "$FB_ENV"
else
  # shellcheck disable=SC1090
  . <(sudo cat "$FB_ENV")
fi
RUN_DIR=${RUN_DIR:-$ROOT/run}
mkdir -p "$RUN_DIR/Vesmer"
chmod 700 "$RUN_DIR"

# --- helpers -------------------------------------------------------------

# isql-fb logged in as the test user.
fb_isql() {
  ISC_USER=$VESMER_FB_USER ISC_PASSWORD=$VESMER_FB_PASSWORD isql-fb "$@"
}

# Whether the server has the database at this path. The data folder belongs
# to the server, so ask the server rather than look at the file.
db_exists() {
  fb_isql -q "$VESMER_FB_HOST:$1" </dev/null >/dev/null 2>&1
}

# Creates a database at this path from the schema, the replication objects
# and the demo data.
create_demo_db() {
  local path=$1 script
  echo "run: creating the demo database $path"
  echo "CREATE DATABASE '$VESMER_FB_HOST:$path' DEFAULT CHARACTER SET WIN1251;" | fb_isql -q
  for script in schema replication demo; do
    fb_isql -q -bail -ch UTF8 -i "db/$script.sql" "$VESMER_FB_HOST:$path"
  done
}

# A text as an SQL string literal.
sql_str() {
  local q="'" qq="''"
  printf "'%s'" "${1//$q/$qq}"
}

# A text as one shell word, for the commands printed to paste: bare when
# that is safe, else in single quotes.
sh_word() {
  local q="'" esc="'\\''"
  if [[ $1 =~ ^[A-Za-z0-9_./:@=+-]+$ ]]; then
    printf '%s' "$1"
  else
    printf "'%s'" "${1//$q/$esc}"
  fi
}

# A text as one shell word in double quotes, which reads better around SQL
# with its single quotes.
sh_dq() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//\$/\\\$}
  s=${s//\`/\\\`}
  printf '"%s"' "$s"
}

new_key() {
  head -c 48 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 32
}

# Writes a service configuration unless it is there already: the sections
# "main" and "database" over the given database, then any extra lines.
# write_ini <file> <port> <log file> <database path> [extra lines]
write_ini() {
  local ini=$1 port=$2 log=$3 db=$4 extra=${5:-}
  [ -f "$ini" ] && return 0
  (
    umask 077
    cat >"$ini" <<INI
[main]
port=$port
apikey=$(new_key)
;whitelist=127.0.0.1;192.168.0.0/24;192.168.1.1-10
whitelist=127.0.0.1
;file can be full path, or just filename
logfile=$log

[database]
dsn=$VESMER_FB_HOST:$db
user=$VESMER_FB_USER
password=$VESMER_FB_PASSWORD
retryinterval=10
INI
    if [ -n "$extra" ]; then printf '\n%s\n' "$extra" >>"$ini"; fi
  )
  chmod 600 "$ini"
}

ini_value() {
  sed -n "s/^$2=//p" "$1"
}

# Runs a service binary with run/ as its local application data folder, where
# it reads Vesmer/<name>.ini.
run_service() {
  export LOCALAPPDATA=$RUN_DIR
  unset APPDATA ProgramData
  exec "$1" --run
}

# --- vesrest -------------------------------------------------------------

if [ "$SERVICE" = vesrest ]; then
  DB_PATH=$VESMER_FB_DIR/vesrest-demo.fdb
  db_exists "$DB_PATH" || create_demo_db "$DB_PATH"

  INI=$RUN_DIR/Vesmer/vesrest.ini
  write_ini "$INI" "${PORT:-7003}" "$RUN_DIR/vesrest.log" "$DB_PATH"
  key=$(ini_value "$INI" apikey)
  port=$(ini_value "$INI" port)

  cat <<MSG

vesrest serves http://127.0.0.1:$port/ (configuration: $INI, log: $RUN_DIR/vesrest.log)
API key: $key
Try:     curl -s -H 'X-API-KEY: $key' 'http://127.0.0.1:$port/api/references/goods?page=1&limit=5'
Stop:    Ctrl-C

MSG
  run_service "$BUILD_DIR/rest/vesrest"
fi

# --- vessyn --------------------------------------------------------------

SENDER=$VESMER_FB_DIR/vessyn-sender.fdb
RECEIVER=$VESMER_FB_DIR/vessyn-receiver.fdb
RECEIVER_ALIAS=demo-receiver

created=0
for path in "$SENDER" "$RECEIVER"; do
  if ! db_exists "$path"; then
    create_demo_db "$path"
    created=1
  fi
done
if [ "$created" -eq 1 ]; then
  # Both start as copies of the demo data, so the receiver starts at the end
  # of the sender's log: RPL_DATABASES_BI puts it there when LAST_ID is left
  # out.
  echo "run: registering $RECEIVER as the receiver '$RECEIVER_ALIAS' of $SENDER"
  fb_isql -q -bail "$VESMER_FB_HOST:$SENDER" <<SQL
DELETE FROM RPL_DATABASES WHERE ALIAS = $(sql_str "$RECEIVER_ALIAS");
INSERT INTO RPL_DATABASES (ALIAS, DBNAME, DBUSER, DBPASS)
  VALUES ($(sql_str "$RECEIVER_ALIAS"), $(sql_str "$VESMER_FB_HOST:$RECEIVER"),
          $(sql_str "$VESMER_FB_USER"), $(sql_str "$VESMER_FB_PASSWORD"));
COMMIT;
SQL
fi

INI=$RUN_DIR/Vesmer/vessyn.ini
write_ini "$INI" "${PORT:-4602}" "$RUN_DIR/vessyn.log" "$SENDER" $'[remote]\nidletimeout=60'
key=$(ini_value "$INI" apikey)
port=$(ini_value "$INI" port)

# A new warehouse name each run, so the example can be pasted again next time.
warehouse="Склад на Подолі $(date +%H:%M:%S)"
login="ISC_USER=$(sh_word "$VESMER_FB_USER") ISC_PASSWORD=$(sh_word "$VESMER_FB_PASSWORD")"
insert_sql="INSERT INTO R_STORAGES (NAME, ADDRESS) VALUES ($(sql_str "$warehouse"), 'Київ, вул. Сагайдачного, 12'); COMMIT;"
select_sql="SELECT ID, NAME, ADDRESS FROM R_STORAGES WHERE NAME = $(sql_str "$warehouse");"

cat <<MSG

vessyn serves http://127.0.0.1:$port/ (configuration: $INI, log: $RUN_DIR/vessyn.log)
It sends the changes of $SENDER
to the receiver '$RECEIVER_ALIAS' ($RECEIVER).
API key: $key
Try, in another terminal:
  1. Set up the change logging on the sender:
     curl -s -X POST -H 'X-API-KEY: $key' http://127.0.0.1:$port/api/repl/initialize
  2. Add a warehouse on the sender:
     echo $(sh_dq "$insert_sql") | $login isql-fb -q -ch UTF8 $VESMER_FB_HOST:$SENDER
  3. See the receiver's progress and the warehouse on the receiver (after a few seconds):
     curl -s -H 'X-API-KEY: $key' http://127.0.0.1:$port/api/repl/receivers
     echo $(sh_dq "$select_sql") | $login isql-fb -q -ch UTF8 $VESMER_FB_HOST:$RECEIVER
Stop: Ctrl-C

MSG
run_service "$BUILD_DIR/sync/vessyn"
