#!/usr/bin/env bash
# What a full TLS handshake costs vireod's RDAP over HTTPS, beside nginx
# (OpenSSL) serving the same bytes with the same ECDSA P-256 certificate,
# both with session resumption off (a full handshake each):
#   1. user-space instructions per request under valgrind --tool=callgrind
#      (one curl per request, so each is a new connection; counted after a
#      warm-up), split by library and by the handshake's parts (key
#      exchange, signature, hashes);
#   2. CPU per request and context switches per request (perf stat) under
#      wrk with "Connection: close", pinned, c=16: these move with the
#      machine's noise, the instruction counts do not.
#
#   bench/tls_cost.sh [--vireod PATH] [-n 200] [--priorities STRING] [--keep] [--out FILE]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
requests=200
pin=1
keep=0
out=""
vireod_bin=$root/build/vireod
# The default policy, with tickets off: a full handshake each, as nginx.
priorities="$(sed -n 's/^;RdapTlsPriorities = //p' "$root/examples/vireod.conf"):%NO_TICKETS"
while [[ $# -gt 0 ]]; do
  case $1 in
    --vireod) vireod_bin=$2; shift ;;
    -n) requests=$2; shift ;;
    --priorities) priorities=$2; shift ;;
    --keep) keep=1 ;;
    --out) out=$2; shift ;;
    *) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
  shift
done
for tool in perf valgrind callgrind_control callgrind_annotate nginx openssl curl wrk; do
  command -v "$tool" >/dev/null || { echo "tls_cost.sh: $tool is missing" >&2; exit 1; }
done

prog=tls_cost.sh
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
bench_setup tls-cost 0
prepare_data 0
make_certificate
name=$(head -1 "$data/small.queries")

tls_conf() {  # PORT
  daemon_section 0 "" "RdapPort = $1
RdapCertificate = $tls_dir/cert.pem
RdapKey = $tls_dir/key.pem
RdapTlsPriorities = $priorities"
  cat "$data/small.domains"
}

callgrind_run() {  # NAME URL COMMAND...: instructions of N requests, each a new connection
  local name=$1 url=$2; shift 2
  local dir=$scratch/cg-$name
  mkdir -p "$dir"
  (cd "$dir" && exec "${pin_srv[@]}" valgrind --tool=callgrind --instr-atstart=no \
    --callgrind-out-file="$dir/callgrind.out" "$@") >"$dir/stdout" 2>&1 </dev/null &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 300); do
    curl -sk -o /dev/null "$url" && break
    sleep 0.1
  done
  for _ in $(seq 20); do curl -sk -o /dev/null "$url"; done
  callgrind_control -i on "$pid" >/dev/null
  for _ in $(seq "$requests"); do curl -sk -o /dev/null "$url"; done
  callgrind_control -d "$pid" >/dev/null
  stop_pid "$pid"
  grep -l '^desc: Trigger: dump' "$dir"/callgrind.out* | head -1
}

echo "vireod and nginx under callgrind ($requests requests, a new connection each)"
port=$(free_port)
mkdir -p "$scratch/vireod-cg"
tls_conf "$port" >"$scratch/vireod-cg/vireod.conf"
whois_port=$(free_port)
vireod_cg=$(callgrind_run vireod "https://127.0.0.1:$port/domain/$name" \
  "$vireod" -p "$whois_port" -c "$scratch/vireod-cg/vireod.conf" -l 1 -r)
nginx_port=$(free_port)
nginx_root=$scratch/nginx
mkdir -p "$nginx_root/www/domain" "$nginx_root/logs"
nginx_tls_conf "$nginx_root" "$nginx_port" >"$nginx_root/nginx.conf"
# The bytes vireod answers: fetched from a vireod serving the same file.
fetch_port=$(free_port)
tls_conf "$fetch_port" >"$scratch/fetch.conf"
start_vireod fetch_tls "$scratch/fetch.conf"
wait_listen "$fetch_port" "${PID[fetch_tls]}" "vireod (HTTPS)" || exit 1
curl -sk -H "Host: 127.0.0.1:$nginx_port" "https://127.0.0.1:$fetch_port/domain/$name" \
  >"$nginx_root/www/domain/$name"
nginx_cg=$(callgrind_run nginx "https://127.0.0.1:$nginx_port/domain/$name" \
  nginx -p "$nginx_root" -c "$nginx_root/nginx.conf")

echo "CPU per request under wrk (Connection: close, c=16, pinned)"
"${pin_srv[@]}" nginx -p "$nginx_root" -c "$nginx_root/nginx.conf" >"$nginx_root/stdout" 2>&1 </dev/null &
PID[nginx]=$!
pids+=("${PID[nginx]}")
wait_listen "$nginx_port" "${PID[nginx]}" "nginx" || exit 1
expect_resumption "$fetch_port" vireod New
expect_resumption "$nginx_port" nginx New
cpu_run() {  # NAME PORT PID
  perf stat -x, -e task-clock,context-switches -p "$3" -o "$scratch/stat-$1.csv" &
  local sp=$!
  pids+=("$sp")
  sleep 0.2
  "${pin_lg[@]}" wrk -t1 -c16 -d4s -H 'Connection: close' "https://127.0.0.1:$2/domain/$name" \
    >"$scratch/wrk-$1.txt" 2>&1
  kill -INT "$sp"
  wait "$sp" || true
}
cpu_run vireod "$fetch_port" "${PID[fetch_tls]}"
cpu_run nginx "$nginx_port" "${PID[nginx]}"

report() {
  echo "TLS handshake cost, RDAP over HTTPS, ECDSA P-256 certificate, a full handshake per request, $(date -u '+%Y-%m-%d %H:%M UTC'), vireod $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?') ($vireod_bin)"
  echo "vireod RdapTlsPriorities = $priorities"
  echo
  python3 "$here/tls_cost_report.py" "$requests" "$vireod_cg" "$nginx_cg" \
    "$scratch/stat-vireod.csv" "$scratch/wrk-vireod.txt" "$scratch/stat-nginx.csv" \
    "$scratch/wrk-nginx.txt"
}
if [[ -n $out ]]; then report | tee "$out"; else report; fi
