#!/usr/bin/env bash
# Runs vesrest in the foreground over a demo database: sets up the machine,
# builds, creates the database from db/ on first use, writes a configuration
# with a new API key into run/ and serves until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

if [ "$(id -u)" -eq 0 ]; then bash scripts/setup.sh; else sudo bash scripts/setup.sh; fi

BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DVESMER_WERROR=ON >/dev/null
cmake --build "$BUILD_DIR" --target vesrest -j "$(nproc)"

# shellcheck disable=SC1091
. /etc/vesmer-test/firebird.env
RUN_DIR=${RUN_DIR:-$ROOT/run}
PORT=${PORT:-7003}
DB_PATH=$VESMER_FB_DIR/vesrest-demo.fdb
mkdir -p "$RUN_DIR/Vesmer"
chmod 700 "$RUN_DIR"

if [ ! -f "$DB_PATH" ]; then
  echo "run: creating the demo database $DB_PATH"
  echo "CREATE DATABASE '$VESMER_FB_HOST:$DB_PATH' DEFAULT CHARACTER SET WIN1251;" |
    ISC_USER=$VESMER_FB_USER ISC_PASSWORD=$VESMER_FB_PASSWORD isql-fb -q
  for script in schema replication demo; do
    ISC_USER=$VESMER_FB_USER ISC_PASSWORD=$VESMER_FB_PASSWORD \
      isql-fb -q -bail -ch UTF8 -i "db/$script.sql" "$VESMER_FB_HOST:$DB_PATH"
  done
fi

INI=$RUN_DIR/Vesmer/vesrest.ini
if [ ! -f "$INI" ]; then
  key=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 32)
  umask 077
  cat > "$INI" <<INI
[main]
port=$PORT
apikey=$key
;whitelist=127.0.0.1;192.168.0.0/24;192.168.1.1-10
whitelist=127.0.0.1
;file can be full path, or just filename
logfile=$RUN_DIR/vesrest.log

[database]
dsn=$VESMER_FB_HOST:$DB_PATH
user=$VESMER_FB_USER
password=$VESMER_FB_PASSWORD
retryinterval=10
INI
fi
key=$(sed -n 's/^apikey=//p' "$INI")
port=$(sed -n 's/^port=//p' "$INI")

cat <<MSG

vesrest serves http://127.0.0.1:$port/ (configuration: $INI, log: $RUN_DIR/vesrest.log)
API key: $key
Try:     curl -s -H 'X-API-KEY: $key' 'http://127.0.0.1:$port/api/references/goods?page=1&limit=5'
Stop:    Ctrl-C

MSG

export LOCALAPPDATA=$RUN_DIR
unset APPDATA ProgramData
exec "$BUILD_DIR/rest/vesrest" --run
