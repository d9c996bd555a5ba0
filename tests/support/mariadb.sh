#!/usr/bin/env bash
# A private MariaDB server for tests and benchmarks: its own data directory,
# socket and loopback port under DIR, never the system's server.
#
#   mariadb.sh init DIR    create a fresh data directory, start the server, create
#                          database whois (db/schema.sql) and user whois
#   mariadb.sh start DIR   start the server again on the existing data directory
#   mariadb.sh stop DIR    stop it (SIGTERM, then SIGKILL after 30 s)
#   mariadb.sh kill DIR    stop it with SIGKILL
#   mariadb.sh pause DIR   freeze it with SIGSTOP: connections are still
#                          accepted by the kernel but never answered
#   mariadb.sh resume DIR  let a frozen server go on (SIGCONT)
#   mariadb.sh sql DIR     run SQL from standard input as root in database whois
#
# DIR/port and DIR/socket tell clients where it listens; DIR/password holds
# the whois user's password. Only the process recorded in DIR/mysqld.pid is
# ever signalled.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
cmd=${1:?usage: mariadb.sh init|start|stop|kill|pause|resume|sql DIR}
dir=${2:?usage: mariadb.sh init|start|stop|kill|pause|resume|sql DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
user_args=()
[[ $(id -u) -eq 0 ]] && user_args=(--user=root)

# A stale pid file may name a PID that another process has by now.
is_server() { [[ -n $1 && $(cat "/proc/$1/comm" 2>/dev/null) == mariadbd ]]; }

server_pid() {
  local pid
  pid=$(cat "$dir/mysqld.pid" 2>/dev/null) || return 1
  is_server "$pid" && echo "$pid"
}

# shellcheck source=tests/support/ports.sh
source "$here/ports.sh"
free_port() {
  free_loopback_port || { echo "mariadb.sh: no free port found" >&2; return 1; }
}

root_sql() { mariadb --no-defaults -S "$dir/socket.sock" -uroot "$@"; }

start_server() {
  if server_pid >/dev/null; then return; fi
  local port
  port=$(cat "$dir/port")
  rm -f "$dir/socket.sock" "$dir/mysqld.pid"
  # setsid: the server must not take part in the test runner's process group.
  setsid mariadbd --no-defaults "${user_args[@]}" --datadir="$dir/data" \
    --socket="$dir/socket.sock" --port="$port" --bind-address=127.0.0.1 \
    --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" --skip-name-resolve \
    --skip-log-bin --innodb-buffer-pool-size=128M --innodb-log-file-size=48M \
    --max-connections=500 </dev/null >/dev/null 2>&1 &
  for _ in $(seq 600); do
    if [[ -S $dir/socket.sock ]] && root_sql -e 'SELECT 1' >/dev/null 2>&1; then return; fi
    sleep 0.1
  done
  echo "mariadb.sh: server did not start; see $dir/error.log" >&2
  tail -20 "$dir/error.log" >&2 || true
  return 1
}

stop_server() {
  local signal=$1 pid
  pid=$(server_pid) || return 0
  kill "-$signal" "$pid"
  kill -CONT "$pid" 2>/dev/null || true  # a frozen server must see the signal
  for _ in $(seq 300); do
    is_server "$pid" || { rm -f "$dir/mysqld.pid"; return 0; }
    sleep 0.1
  done
  if is_server "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -f "$dir/mysqld.pid"
}

case $cmd in
  init)
    stop_server TERM
    rm -rf "$dir/data"
    mariadb-install-db --no-defaults "${user_args[@]}" --datadir="$dir/data" \
      --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1 ||
      { cat "$dir/install.log" >&2; exit 1; }
    free_port >"$dir/port"
    echo "$dir/socket.sock" >"$dir/socket"
    echo "whois-test-$RANDOM$RANDOM" >"$dir/password"
    start_server
    password=$(cat "$dir/password")
    root_sql <<SQL
CREATE DATABASE whois CHARACTER SET utf8mb4;
CREATE USER 'whois'@'localhost' IDENTIFIED BY '$password';
CREATE USER 'whois'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT SELECT ON whois.* TO 'whois'@'localhost', 'whois'@'127.0.0.1';
SQL
    root_sql whois <"$root/db/schema.sql"
    ;;
  start) start_server ;;
  stop) stop_server TERM ;;
  kill) stop_server KILL ;;
  pause | resume)
    pid=$(server_pid) || { echo "mariadb.sh: server is not running" >&2; exit 1; }
    kill "-$([[ $cmd == pause ]] && echo STOP || echo CONT)" "$pid"
    ;;
  sql) root_sql whois ;;
  *) echo "mariadb.sh: unknown command $cmd" >&2; exit 2 ;;
esac
