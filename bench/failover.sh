#!/usr/bin/env bash
# Failover between database servers: two vireod instances with
# MySQLDB = <replica>, <primary> (MariaDB's own replication on loopback)
# under a steady load of rows that exist, while the replica is stopped
# cleanly, started again, killed (SIGKILL) and started again. Reports, for
# each outage, the time from the stop to the first lookup the primary
# answers, the time from the restart to the first lookup the replica answers
# again and to the last the primary answers, and the replies lost (anything
# but the row: NOT FOUND, SERVICE UNAVAILABLE, errors). Writes
# bench/results/failover.txt. Loopback only.
#
#   bench/failover.sh [--pin|--no-pin] [--phase SECONDS] [--keep] [--vireod PATH] [--out DIR]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
pin=0
phase=6        # seconds between two events
keep=0
vireod_bin=$root/build/vireod
out_dir=$here/results

usage() { sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
while [[ $# -gt 0 ]]; do
  case $1 in
    --pin) pin=1 ;;
    --no-pin) pin=0 ;;
    --phase) phase=$2; shift ;;
    --keep) keep=1 ;;
    --vireod) vireod_bin=$2; shift ;;
    --out) out_dir=$2; shift ;;
    -h|--help) usage ;;
    *) echo "failover.sh: unknown option $1" >&2; usage ;;
  esac
  shift
done

prog=failover.sh
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
bench_setup failover 1
db=$root/tests/support/mariadb.sh
now_ms() { date +%s%3N; }

echo "generating data"
data=$scratch/data
python3 "$here/gen_data.py" "$data"
echo "starting the primary and loading $(grep -c '^(' "$data/db.sql") rows"
db_dir=$scratch/mariadb
"$db" init "$db_dir" >/dev/null
"$db" sql "$db_dir" <"$data/db.sql" >/dev/null
echo "starting the replica"
"$db" init-replica "$db_dir" >/dev/null
replica=$db_dir/replica

for instance in a b; do
  mkdir -p "$scratch/$instance"
  cat >"$scratch/$instance.conf" <<CONF
[Daemon]
Bind = 127.0.0.1
UseMySQL = 1
MySQLDB = 127.0.0.1:$(cat "$replica/port"), 127.0.0.1:$(cat "$db_dir/port")
MySQLScheme = whois
MySQLUser = whois
MySQLPwd = $(cat "$db_dir/password")
MySQLConnections = 4
ListenQueue = 4096
MaxConnectionsPerIP = 0
CONF
  start_vireod "$instance" "$scratch/$instance.conf"
done

# Both servers' executed statements, every 5 ms, for the whole run.
total=$((phase * 5))
"$bin/dbwatch" "$(cat "$db_dir/socket")" 5 "$((total + 5))" >"$scratch/primary.watch" &
pids+=("$!")
"$bin/dbwatch" "$(cat "$replica/socket")" 5 "$((total + 5))" >"$scratch/replica.watch" &
pids+=("$!")

echo "load: 2 instances x 8 connections for ${total} s; replica stopped at ${phase} s, started at $((2 * phase)) s, killed at $((3 * phase)) s, started at $((4 * phase)) s"
checks=(-L 46 -m -e "Domain Name: ")
load_pids=()
for instance in a b; do
  "${pin_lg[@]}" "$bin/loadgen" -p "${PORT[$instance]}" -c 8 -d "$total" -w 0 -t 10 \
    -q "$data/db.queries" -P "${PID[$instance]}" -l "failover-$instance" -j "${checks[@]}" \
    >"$scratch/load-$instance.json" 2>>"$scratch/tools.err" &
  pids+=("$!")
  load_pids+=("$!")
done
events=$scratch/events
: >"$events"
# Each event's time is taken before its command, which returns only once
# the server has stopped or answers.
for event in stop start kill start; do
  sleep "$phase"
  echo "$event $(now_ms)" >>"$events"
  "$db" "$event" "$replica" >/dev/null
done
for pid in "${load_pids[@]}"; do wait "$pid"; done

mkdir -p "$out_dir"
python3 "$here/failover_report.py" "$events" "$scratch/primary.watch" "$scratch/replica.watch" \
  "$scratch/load-a.json" "$scratch/load-b.json" \
  --info "$(date -u '+%Y-%m-%d %H:%M UTC'), vireod $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?'), $(nproc) CPUs, $([[ $pin == 1 ]] && echo pinned || echo unpinned)" |
  tee "$out_dir/failover.txt"
