# shellcheck shell=bash
# A server with the panel installed, in a temporary directory, for scripts/demo and scripts/bench-app
# (sourced, not run). The machine root, the panel with the PHP stand-in scripts of tests/app/php
# under Debian's PHP, the utilities' and the command interpreter's stand-ins of tools/, a private
# database server with a panel database, the panel service's stand-in and an HTTPS receiver.
#
#   sandbox_build              the programs of the Linux build (build/linux, made when absent), or
#                              with SANDBOX_BUILD=bench those of the optimised build without
#                              sanitizers that the benchmarks use (build/bench)
#   sandbox_create             the directory tree, registry, program, panel and stand-ins
#   sandbox_database SQL       the private server and the panel database `kvz` with SQL run in it
#   sandbox_receiver           the report receiver; sets report_url
#   sandbox_service            the panel service's stand-in on its pipe
#   sandbox_run ARGS...        the program as the service starts it; its exit code
#   sandbox_teardown           stops everything and removes the directory (SANDBOX_KEEP=1 keeps it)
#
# Paths after sandbox_create: $sandbox $machine $panel $data $home $program_dir $record $status_file.

repo=${repo:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
bin=$repo/build/${SANDBOX_BUILD:-linux}
sandbox=""
stub_pid=""
receiver_pid=""
report_url=""

sandbox_build() {
  (
    cd "$repo" || exit 1
    bash scripts/setup --linux >/dev/null
    export CCACHE_DIR="${CCACHE_DIR:-$repo/build/ccache}"
    local targets=(torvelstartuphandler panel_service_stub shell_stub torvelstartup https_receiver)
    if [ "${SANDBOX_BUILD:-linux}" = linux ]; then
      [ -f build/linux/build.ninja ] || cmake --preset linux >/dev/null
      cmake --build --preset linux -j "${SANDBOX_JOBS:-3}" --target "${targets[@]}" >/dev/null
    else
      [ -f build/bench/build.ninja ] || cmake --preset bench >/dev/null
      cmake --build --preset bench -j "${SANDBOX_JOBS:-3}" --target "${targets[@]}" >/dev/null
    fi
  )
}

# The product sees the Linux root as the drive Z:.
winpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }
# A registry string value: backslashes and quotes escaped.
regstr() { local s=${1//\\/\\\\}; printf '"%s"' "${s//\"/\\\"}"; }

sandbox_create() {
  sandbox=$(mktemp -d /tmp/torvel-sandbox.XXXXXX)
  machine=$sandbox/machine
  panel=$sandbox/panel
  data=$sandbox/data
  home=$sandbox/home
  program_dir="$sandbox/Program Files/Torvel"
  record=$sandbox/panel-actions.log
  status_file=$data/var/maintenance/status.json
  pipe=torvel-sandbox-$$
  mkdir -p "$machine/drive_c/Windows/system32" "$panel/admin/"{logs,engine,bin,bin64,repository/keys} \
    "$panel/admin/qorm/"{scripts,DailyMaintainance} "$data/var/maintenance" "$program_dir"
  export WINAPI_ROOT=$machine

  # The machine's registry: where the panel lies, its service's pipe, the installer's home.
  cat >"$machine/registry.reg" <<EOF
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Torvel\\KVZ Config\\Config]
"PRODUCT_ROOT_D"=$(regstr "$(winpath "$panel")")
"kvzpipe"="$pipe"
"Debug"=dword:00000001

[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\TORVEL\\Installer\\TorvelCP]
"INSTALLDIR"="C:\\\\Panel"

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Torvel\\Installer]
"HOMEDIR"=$(regstr "$(winpath "$home")")
EOF

  # The program as installed, the service wrapper beside it, the command interpreter's stand-in.
  cp "$bin/src/app/torvelstartuphandler" "$program_dir/torvelstartuphandler"
  cp "$bin/tools/torvelstartup" "$program_dir/torvelstartup.exe"
  cp "$bin/tools/shell_stub" "$machine/drive_c/Windows/system32/cmd.exe"

  # The panel: PHP engine and scripts, which record each run; the database helper; the repository.
  local php_dir=$repo/tests/app/php d
  cp "$php_dir/php.exe" "$panel/admin/engine/php.exe"
  cp "$php_dir/cloning_actions.php" "$php_dir/stand_in.php" "$panel/admin/qorm/scripts/"
  cp "$php_dir/update_script.php" "$panel/admin/qorm/DailyMaintainance/script.php"
  cp "$php_dir/stand_in.php" "$panel/admin/qorm/DailyMaintainance/"
  for d in scripts DailyMaintainance; do
    printf 'record = "%s"\nstatus = "%s"\n' "$record" "$status_file" >"$panel/admin/qorm/$d/stand-in.ini"
  done
  sandbox_utility bin/quillmar_adm.exe ""
  echo "3f2a-repository" >"$panel/admin/repository/id"
  echo "key" >"$panel/admin/repository/keys/one.key"
}

# sandbox_utility FOLDER/NAME SETTINGS: a panel utility (the stand-in of tools/) that records its runs.
sandbox_utility() {
  cp "$bin/tools/torvelstartup" "$panel/admin/$1"
  printf 'record %s\n%s' "$record.$(basename "$1")" "$2" >"$panel/admin/$1.cfg"
}

# More lines for the PHP stand-ins' stand-in.ini.
sandbox_script_settings() {
  local d
  for d in scripts DailyMaintainance; do printf '%s\n' "$1" >>"$panel/admin/qorm/$d/stand-in.ini"; done
}

db=kvz
sql() {
  mariadb --no-defaults -h "$TORVEL_DB_HOST" -P "$TORVEL_DB_PORT" -u "$TORVEL_DB_LOGIN" -p"$TORVEL_DB_PASSWD" "$@"
}

sandbox_database() {
  eval "$("$repo/scripts/mariadb" start "$sandbox/mariadb")"
  sql -e "CREATE DATABASE $db CHARACTER SET utf8mb4"
  sql "$db" <<EOF
CREATE TABLE misc (param VARCHAR(255) PRIMARY KEY, val TEXT) CHARACTER SET utf8;
CREATE TABLE clients (id INT AUTO_INCREMENT PRIMARY KEY, type VARCHAR(32) NOT NULL, guid VARCHAR(64) NULL);
CREATE TABLE IP_Addresses (id INT AUTO_INCREMENT PRIMARY KEY, ip_address VARCHAR(64) NULL,
                           public_ip_address VARCHAR(64) NULL, status VARCHAR(32) NULL);
CREATE TABLE ms_jet_counter (table_name VARCHAR(64) PRIMARY KEY, counter INT NOT NULL);
INSERT INTO clients (type, guid) VALUES ('admin', '5a0c-admin-guid');
INSERT INTO IP_Addresses (ip_address, public_ip_address, status) VALUES ('192.168.7.5', '203.0.113.40', '0');
$1
EOF
}

sandbox_receiver() {
  local ca=$sandbox/ca
  mkdir -p "$ca" "$sandbox/receiver"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Torvel sandbox authority" -keyout "$ca/ca.key" \
    -out "$ca/ca.pem" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$ca/localhost.key" -out "$ca/localhost.csr" \
    2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$ca/ext"
  openssl x509 -req -in "$ca/localhost.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -CAcreateserial -days 2 \
    -extfile "$ca/ext" -out "$ca/localhost.pem" 2>/dev/null
  "$bin/tools/https_receiver" --cert "$ca/localhost.pem" --key "$ca/localhost.key" --dir "$sandbox/receiver" \
    --status 200 --body '{"id":1}' --content-type application/json &
  receiver_pid=$!
  for _ in $(seq 1 500); do [ -s "$sandbox/receiver/port" ] && break; sleep 0.02; done
  report_url="https://localhost:$(cat "$sandbox/receiver/port")"
}

sandbox_service() {
  cat >"$sandbox/panel-answers" <<EOF
getPassword TORVEL_DATABASE_PASSWORD * text:$TORVEL_DB_PASSWD
getPassword mysql_kvz_root_pwd * text:sandbox-root-password
getString TORVEL_DATABASE_PROVIDER_NAME * text:MySQL
getString MySQL_DB_HOST * text:127.0.0.1
getString MySQL_DB_PORT * text:$TORVEL_DB_PORT
getString mySQLDBName * text:$db
getString TORVEL_DATABASE_LOGIN * text:$TORVEL_DB_LOGIN
getString PRODUCT_ROOT_D * text:$(winpath "$panel")
getString PRODUCT_DATA_D * text:$(winpath "$data")
recreateLockManagerMutex - * hex:
componentInfo kvz:1 * text:18.0.61
getVirtualization - * int:5
EOF
  "$bin/tools/panel_service_stub" "$sandbox/panel-answers" "$sandbox/panel-requests" &
  stub_pid=$!
  # The substitute keeps a pipe under its name in capitals, as pipe names know no case.
  for _ in $(seq 1 500); do [ -S "$machine/pipes/${pipe^^}" ] && break; sleep 0.02; done
}

# The service starts the program with the machine's environment: the panel database is found
# through the panel service alone.
sandbox_run() {
  (
    unset TORVEL_DB_HOST TORVEL_DB_PORT TORVEL_DB_SOCK TORVEL_DB_LOGIN TORVEL_DB_PASSWD
    cd "$sandbox" || exit 1
    export TORVEL_REPORT_UPDATE_URL=$report_url SSL_CERT_FILE=$sandbox/ca/ca.pem SSL_CERT_DIR=$sandbox/ca
    "$program_dir/torvelstartuphandler" "$@" >"$sandbox/console.out" 2>"$sandbox/console.err"
  )
}

sandbox_teardown() {
  local pid
  for pid in "$stub_pid" "$receiver_pid"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null || true
  done
  [ -n "$sandbox" ] || return 0
  "$repo/scripts/mariadb" stop "$sandbox/mariadb" >/dev/null 2>&1 || true
  if [ "${SANDBOX_KEEP:-0}" = 1 ]; then
    echo "sandbox kept: $sandbox"
  else
    rm -rf "$sandbox"
  fi
  return 0
}
