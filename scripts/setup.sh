#!/usr/bin/env bash
# Installs everything the build, the tests and the services need, and starts a
# local Firebird 3 server with a test user. Safe to run again: when all is in
# place it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libmicrohttpd-dev libcurl4-openssl-dev nlohmann-json3-dev libpcre2-dev
  firebird-dev libfbclient2 firebird3.0-server firebird3.0-utils
  libusb-1.0-0-dev zlib1g-dev libzip-dev libpugixml-dev libexpat1-dev libqrencode-dev
  libssl-dev uuid-dev
  googletest libgtest-dev libgmock-dev libzbar-dev
  python3 python3-openpyxl python3-xlwt python3-xlrd
  clang libclang-rt-14-dev
  wrk netcat-openbsd curl
)

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh must run as root (it installs packages and starts the database server)" >&2
  exit 1
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # The server package asks for a SYSDBA password; unattended it generates one
  # and writes it to /etc/firebird/3.0/SYSDBA.password.
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# --- Node.js tools for the tests (a standard OpenAPI validator) ------------
TOOLS_DIR=/opt/vesmer-tools
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "setup: installing Node.js"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends nodejs npm
fi
if [ ! -f "$TOOLS_DIR/node_modules/@apidevtools/swagger-parser/package.json" ]; then
  echo "setup: installing the OpenAPI validator into $TOOLS_DIR"
  mkdir -p "$TOOLS_DIR"
  npm install --no-audit --no-fund --prefix "$TOOLS_DIR" @apidevtools/swagger-parser@10.1.1 >/dev/null
fi

# --- Firebird server, started without a service manager -------------------
FB_PORT=3050
fb_up() { (exec 3<>/dev/tcp/127.0.0.1/$FB_PORT) 2>/dev/null; }

if ! fb_up; then
  install -d -o firebird -g firebird -m 0775 /run/firebird3.0
  install -d -o firebird -g firebird -m 0770 /var/lib/firebird/3.0/data
  echo "setup: starting the Firebird server"
  su -s /bin/sh firebird -c \
    "/usr/sbin/fbguard -pidfile /run/firebird3.0/default.pid -daemon -forever" \
    </dev/null >/dev/null 2>&1 || true
  for _ in $(seq 1 100); do
    fb_up && break
    sleep 0.1
  done
  if ! fb_up; then
    echo "setup: the Firebird server does not answer on port $FB_PORT" >&2
    exit 1
  fi
fi

# --- test user -----------------------------------------------------------
# Tests connect as this user; its password is made here once and kept outside
# the repository, readable by root only.
TEST_ENV_DIR=/etc/vesmer-test
TEST_ENV=$TEST_ENV_DIR/firebird.env
if [ ! -s "$TEST_ENV" ]; then
  install -d -m 0700 "$TEST_ENV_DIR"
  pw=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)
  umask 077
  printf 'VESMER_FB_HOST=127.0.0.1\nVESMER_FB_USER=VESMER_TEST\nVESMER_FB_PASSWORD=%s\nVESMER_FB_DIR=/var/lib/vesmer-test\n' "$pw" > "$TEST_ENV"
fi
# shellcheck disable=SC1090
. "$TEST_ENV"
install -d -o firebird -g firebird -m 0770 "$VESMER_FB_DIR"

sysdba_pw=$(sed -n 's/^ISC_PASSWORD="\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' /etc/firebird/3.0/SYSDBA.password)
marker=$TEST_ENV_DIR/user.ok
if [ ! -f "$marker" ] || [ "$(cat "$marker")" != "$(md5sum "$TEST_ENV" | cut -d' ' -f1)" ]; then
  echo "setup: creating the Firebird test user $VESMER_FB_USER"
  # The security database takes no remote connections; users are managed
  # through any other database, so keep a small one for that.
  admin_db=/var/lib/firebird/3.0/data/vesmer_admin.fdb
  if [ ! -f "$admin_db" ]; then
    echo "CREATE DATABASE '127.0.0.1:$admin_db';" |
      ISC_USER=SYSDBA ISC_PASSWORD="$sysdba_pw" isql-fb -q
  fi
  ISC_USER=SYSDBA ISC_PASSWORD="$sysdba_pw" isql-fb -q -bail "127.0.0.1:$admin_db" <<SQL
SET TERM ^;
EXECUTE BLOCK AS
BEGIN
  IF (EXISTS(SELECT 1 FROM SEC\$USERS WHERE SEC\$USER_NAME = '$VESMER_FB_USER')) THEN
    EXECUTE STATEMENT 'ALTER USER $VESMER_FB_USER PASSWORD ''$VESMER_FB_PASSWORD''';
  ELSE
    EXECUTE STATEMENT 'CREATE USER $VESMER_FB_USER PASSWORD ''$VESMER_FB_PASSWORD''';
END^
SET TERM ;^
COMMIT;
GRANT CREATE DATABASE TO USER $VESMER_FB_USER;
COMMIT;
SQL
  md5sum "$TEST_ENV" | cut -d' ' -f1 > "$marker"
fi
echo "setup: ready (Firebird on 127.0.0.1:$FB_PORT, test settings in $TEST_ENV)"
