#!/usr/bin/env bash
# A private MariaDB server for tests and benchmarks: its own data directory,
# socket and loopback port under DIR, never the system's server; and, for
# the tests of several servers, a replica of it under DIR/replica, fed by
# MariaDB's own replication over loopback.
#
#   mariadb.sh init DIR          create a fresh data directory, start the server with
#                                its binary log on (server-id 1, user repl may
#                                replicate), create database whois (db/schema.sql)
#                                and user whois; a replica of an earlier init goes
#   mariadb.sh init-replica DIR  create DIR/replica, a second server (server-id 2)
#                                seeded with the whois database of the one in DIR, its
#                                users whois with the same password, replicating from
#                                it by GTID; returns once it has caught up
#   mariadb.sh sync DIR          wait (at most 30 s) until DIR/replica has applied
#                                everything the server in DIR has written
#   mariadb.sh start DIR         start the server again on the existing data directory
#   mariadb.sh stop DIR          stop it (SIGTERM, then SIGKILL after 30 s)
#   mariadb.sh stop-all DIR      stop DIR/replica, if there is one, and DIR
#   mariadb.sh kill DIR          stop it with SIGKILL
#   mariadb.sh pause DIR         freeze it with SIGSTOP: connections are still
#                                accepted by the kernel but never answered
#   mariadb.sh resume DIR        let a frozen server go on (SIGCONT)
#   mariadb.sh sql DIR [ARG...]  run SQL from standard input as root in database
#                                whois (ARGs go to the mariadb client, e.g. -N -B)
#   mariadb.sh apply-stop DIR    stop the replica DIR applying what it receives
#                                (STOP SLAVE SQL_THREAD), also across a stop and
#                                start: it falls behind its primary
#   mariadb.sh apply-start DIR   let it apply again (START SLAVE SQL_THREAD)
#
# start, stop, kill, pause, resume and sql take DIR/replica as well.
# DIR/port and DIR/socket tell clients where a server listens; DIR/password
# holds the whois user's password. Only the process recorded in
# DIR/mysqld.pid is ever signalled.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
usage="usage: mariadb.sh init|init-replica|sync|start|stop|stop-all|kill|pause|resume|sql|apply-stop|apply-start DIR"
cmd=${1:?$usage}
dir=${2:?$usage}
shift 2
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
user_args=()
[[ $(id -u) -eq 0 ]] && user_args=(--user=root)

# A stale pid file may name a PID that another process has by now.
is_server() { [[ -n $1 && $(cat "/proc/$1/comm" 2>/dev/null) == mariadbd ]]; }

server_pid() {  # DIR
  local pid
  pid=$(cat "$1/mysqld.pid" 2>/dev/null) || return 1
  is_server "$pid" && echo "$pid"
}

# shellcheck source=tests/support/ports.sh
source "$here/ports.sh"
free_port() {
  free_loopback_port || { echo "mariadb.sh: no free port found" >&2; return 1; }
}

root_sql() {  # DIR [ARG...]
  local at=$1
  shift
  mariadb --no-defaults -S "$at/socket.sock" -uroot "$@"
}

start_server() {  # DIR
  local at=$1 port options=(--skip-log-bin)
  if server_pid "$at" >/dev/null; then return; fi
  port=$(cat "$at/port")
  # What init wrote for this server (its binary log or its relay log).
  [[ -f $at/options ]] && read -r -a options <"$at/options"
  # A replica that is not to apply starts with neither thread, then receives.
  [[ -f $at/apply-stopped ]] && options+=(--skip-slave-start)
  rm -f "$at/socket.sock" "$at/mysqld.pid"
  # setsid: the server must not take part in the test runner's process group.
  setsid mariadbd --no-defaults "${user_args[@]}" --datadir="$at/data" \
    --socket="$at/socket.sock" --port="$port" --bind-address=127.0.0.1 \
    --pid-file="$at/mysqld.pid" --log-error="$at/error.log" --skip-name-resolve \
    "${options[@]}" --innodb-buffer-pool-size=128M --innodb-log-file-size=48M \
    --max-connections=500 </dev/null >/dev/null 2>&1 &
  for _ in $(seq 600); do
    if [[ -S $at/socket.sock ]] && root_sql "$at" -e 'SELECT 1' >/dev/null 2>&1; then
      if [[ -f $at/apply-stopped ]]; then root_sql "$at" -e 'START SLAVE IO_THREAD'; fi
      return
    fi
    sleep 0.1
  done
  echo "mariadb.sh: server did not start; see $at/error.log" >&2
  tail -20 "$at/error.log" >&2 || true
  return 1
}

stop_server() {  # DIR SIGNAL
  local at=$1 signal=$2 pid
  pid=$(server_pid "$at") || return 0
  kill "-$signal" "$pid"
  kill -CONT "$pid" 2>/dev/null || true  # a frozen server must see the signal
  for _ in $(seq 300); do
    is_server "$pid" || { rm -f "$at/mysqld.pid"; return 0; }
    sleep 0.1
  done
  if is_server "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -f "$at/mysqld.pid"
}

install_data() {  # DIR
  rm -rf "$1/data"
  mariadb-install-db --no-defaults "${user_args[@]}" --datadir="$1/data" \
    --auth-root-authentication-method=normal --skip-test-db >"$1/install.log" 2>&1 ||
    { cat "$1/install.log" >&2; exit 1; }
}

# Users whois@localhost and whois@127.0.0.1 with the password in DIR/password.
whois_users_sql() {  # DIR
  local password
  password=$(cat "$1/password")
  cat <<SQL
CREATE USER 'whois'@'localhost' IDENTIFIED BY '$password';
CREATE USER 'whois'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT SELECT ON whois.* TO 'whois'@'localhost', 'whois'@'127.0.0.1';
SQL
}

# Waits until the replica has applied the primary's whole binary log.
sync_replica() {  # DIR
  local replica=$1/replica position applied
  position=$(root_sql "$1" -N -B -e 'SELECT @@GLOBAL.gtid_binlog_pos')
  applied=$(root_sql "$replica" -N -B -e "SELECT MASTER_GTID_WAIT('$position', 30)") || applied=-1
  if [[ $applied != 0 ]]; then
    echo "mariadb.sh: the replica has not applied $position:" >&2
    root_sql "$replica" -e 'SHOW SLAVE STATUS\G' 2>&1 |
      grep -E 'Running:|Last_(IO|SQL)_Error:|Gtid_IO_Pos:' >&2 || true
    return 1
  fi
}

case $cmd in
  init)
    if [[ -d $dir/replica ]]; then
      stop_server "$dir/replica" TERM
      rm -rf "$dir/replica"
    fi
    stop_server "$dir" TERM
    install_data "$dir"
    free_port >"$dir/port"
    echo "$dir/socket.sock" >"$dir/socket"
    echo "whois-test-$RANDOM$RANDOM" >"$dir/password"
    echo "repl-test-$RANDOM$RANDOM" >"$dir/replication-password"
    # Row-based, so that a replica applies exactly the rows written here.
    echo "--log-bin=binlog --server-id=1 --binlog-format=ROW" >"$dir/options"
    start_server "$dir"
    root_sql "$dir" <<SQL
CREATE DATABASE whois CHARACTER SET utf8mb4;
$(whois_users_sql "$dir")
CREATE USER 'repl'@'127.0.0.1' IDENTIFIED BY '$(cat "$dir/replication-password")';
GRANT REPLICATION SLAVE ON *.* TO 'repl'@'127.0.0.1';
SQL
    root_sql "$dir" whois <"$root/db/schema.sql"
    ;;
  init-replica)
    replica=$dir/replica
    mkdir -p "$replica"
    stop_server "$replica" TERM
    rm -f "$replica/apply-stopped"
    install_data "$replica"
    free_port >"$replica/port"
    echo "$replica/socket.sock" >"$replica/socket"
    cp "$dir/password" "$replica/password"
    echo "--skip-log-bin --server-id=2 --relay-log=relay-bin" >"$replica/options"
    start_server "$replica"
    # The whois database as the primary has it, with the GTID position it
    # stands at (SET GLOBAL gtid_slave_pos), from one consistent snapshot.
    mariadb-dump --no-defaults -S "$dir/socket.sock" -uroot --single-transaction --gtid \
      --master-data=1 --databases whois >"$replica/seed.sql"
    root_sql "$replica" <"$replica/seed.sql"
    # Retry a lost primary every second: tests stop and kill it.
    root_sql "$replica" <<SQL
$(whois_users_sql "$replica")
CHANGE MASTER TO MASTER_HOST='127.0.0.1', MASTER_PORT=$(cat "$dir/port"),
  MASTER_USER='repl', MASTER_PASSWORD='$(cat "$dir/replication-password")',
  MASTER_USE_GTID=slave_pos, MASTER_CONNECT_RETRY=1;
START SLAVE;
SQL
    sync_replica "$dir"
    ;;
  sync) sync_replica "$dir" ;;
  start) start_server "$dir" ;;
  stop) stop_server "$dir" TERM ;;
  stop-all)
    [[ -d $dir/replica ]] && stop_server "$dir/replica" TERM
    stop_server "$dir" TERM
    ;;
  kill) stop_server "$dir" KILL ;;
  pause | resume)
    pid=$(server_pid "$dir") || { echo "mariadb.sh: server is not running" >&2; exit 1; }
    kill "-$([[ $cmd == pause ]] && echo STOP || echo CONT)" "$pid"
    ;;
  sql) root_sql "$dir" whois "$@" ;;
  apply-stop)
    touch "$dir/apply-stopped"
    root_sql "$dir" -e 'STOP SLAVE SQL_THREAD'
    ;;
  apply-start)
    rm -f "$dir/apply-stopped"
    root_sql "$dir" -e 'START SLAVE SQL_THREAD'
    ;;
  *) echo "mariadb.sh: unknown command $cmd" >&2; exit 2 ;;
esac
