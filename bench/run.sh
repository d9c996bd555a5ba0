#!/usr/bin/env bash
# vireod benchmark: measures the server against reference programs in the
# same run, prints a table with ratios and PASS/FAIL against the project's
# targets, and writes bench/results/ (CSV, summary, SVG plot).
# See bench/README.md. Everything talks to 127.0.0.1 only.
#
#   bench/run.sh [--pin|--no-pin] [--levels "1 16 64 256"] [-d SECONDS] [-w SECONDS]
#                [--repeat N] [--scenarios "small access rdap https big db db4 dbcache notfound notfound_db"]
#                [--no-refs] [--no-db] [--no-mem] [--idle N] [--growth N]
#                [--quiet-max PCT] [--keep] [--vireod PATH] [--out DIR]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)

levels="1 16 64 256"
duration=5
warmup=1
pin=0
repeat=1
scenarios="small access rdap https big db db4 dbcache notfound notfound_db"
with_refs=1
with_db=1
with_mem=1
idle_clients=15000
growth_requests=200000
quiet_max=30      # % of one CPU the rest of the machine may use during a step
quiet_wait=5      # seconds to wait for such a quiet moment before a step
retries=1         # extra tries of a step that was disturbed anyway
timeout=10
keep=0
vireod_bin=$root/build/vireod
out_dir=$here/results

usage() { sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
while [[ $# -gt 0 ]]; do
  case $1 in
    --pin) pin=1 ;;
    --no-pin) pin=0 ;;
    --levels) levels=$2; shift ;;
    -d|--duration) duration=$2; shift ;;
    -w|--warmup) warmup=$2; shift ;;
    --repeat) repeat=$2; shift ;;
    --scenarios) scenarios=$2; shift ;;
    --no-refs) with_refs=0 ;;
    --no-db) with_db=0 ;;
    --no-mem) with_mem=0 ;;
    --idle) idle_clients=$2; shift ;;
    --growth) growth_requests=$2; shift ;;
    --quiet-max) quiet_max=$2; shift ;;
    --quiet-wait) quiet_wait=$2; shift ;;
    --retries) retries=$2; shift ;;
    --timeout) timeout=$2; shift ;;
    --keep) keep=1 ;;
    --vireod) vireod_bin=$2; shift ;;
    --out) out_dir=$2; shift ;;
    -h|--help) usage ;;
    *) echo "run.sh: unknown option $1" >&2; usage ;;
  esac
  shift
done
if [[ $with_db == 0 ]]; then
  scenarios=$(tr ' ' '\n' <<<"$scenarios" | grep -v '^db\(4\|cache\)\{0,1\}$' | grep -v '^notfound_db$' | xargs || true)
fi
has_scenario() { [[ " $scenarios " == *" $1 "* ]]; }
needs_db=0
{ has_scenario db || has_scenario db4 || has_scenario dbcache || has_scenario notfound_db; } &&
  needs_db=1

prog=run.sh
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
bench_setup run "$needs_db"
raw=$scratch/raw.jsonl
: >"$raw"

# measure LABEL TARGET CONC QUERIES [loadgen check options...]
measure() {
  local label=$1 target=$2 conc=$3 queries=$4; shift 4
  local out=$scratch/step.json best="" best_other=100000 other try
  for ((try = 0; try <= retries; try++)); do
    wait_quiet "$quiet_max" "$quiet_wait"
    run_recorded "$out" "${pin_lg[@]}" "$bin/loadgen" -p "${PORT[$target]}" -c "$conc" \
      -d "$duration" -w "$warmup" -t "$timeout" -q "$queries" -P "${PID[$target]}" -l "$label" -j "$@" ||
      { echo "run.sh: loadgen failed, see $scratch/tools.err" >&2; exit 1; }
    other=$(sed -n 's/.*"other_cpu":\([0-9]*\).*/\1/p' "$out")
    if (( other < best_other )); then best=$(cat "$out"); best_other=$other; fi
    if (( other <= quiet_max )); then break; fi
  done
  echo "$best" >>"$raw"
  python3 "$here/report.py" --line "$best"
}

# ------------------------------------------------------------------ data
prepare_data "$needs_db"

# ------------------------------------------------------------------ servers
echo "starting servers ($([[ $pin == 1 ]] && echo 'pinned: servers on CPU 1, load generator on CPU 0' || echo unpinned))"
start_vireod small "$data/small.conf"
if has_scenario access; then
  # The small file with the access log on, in the server's own directory.
  { daemon_section 0 "" "AccessLog = access.log"; cat "$data/small.domains"; } >"$data/access.conf"
  start_vireod access "$data/access.conf"
fi
{ has_scenario big; } && start_vireod big "$data/big.conf"
[[ $needs_db == 1 ]] && start_vireod db "$data/db.conf" "${db_env[@]}"
has_scenario db4 && start_vireod db4 "$data/db4.conf" "${db_env[@]}"
has_scenario dbcache && start_vireod dbcache "$data/dbcache.conf" "${db_env[@]}"
if has_scenario rdap; then
  # RDAP beside WHOIS on the small file; wrk keeps its connections alive.
  rdap_port=$(free_port)
  { daemon_section 0 "" "RdapPort = $rdap_port"; cat "$data/small.domains"; } >"$data/rdap.conf"
  start_vireod rdap "$data/rdap.conf"
  wait_listen "$rdap_port" "${PID[rdap]}" "vireod (RDAP)" || exit 1
fi
measure_http() {  # LABEL URL PID CONC [WRK OPTIONS...]
  local label=$1 url=$2 pid=$3 conc=$4 out=$scratch/step.json
  shift 4
  wait_quiet "$quiet_max" "$quiet_wait"
  # The server's CPU ticks (utime + stime) before the run, for its CPU share.
  local ticks
  ticks=$(awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$pid/stat")
  "${pin_lg[@]}" wrk -t1 -c"$conc" -d"$duration" --latency "$@" -s "$here/rdap_paths.lua" \
    "$url" -- $(xargs <"$data/small.queries") 2>>"$scratch/tools.err" |
    python3 "$here/wrk_json.py" "$label" "$conc" "$pid" "$ticks" "$duration" >"$out" ||
    { echo "run.sh: wrk failed, see $scratch/tools.err" >&2; exit 1; }
  cat "$out" >>"$raw"
  python3 "$here/report.py" --line "$(cat "$out")"
}
measure_rdap() { measure_http rdap "http://127.0.0.1:$rdap_port" "${PID[rdap]}" "$1"; }
measure_nginx() { measure_http nginx "http://127.0.0.1:$nginx_port" "${PID[nginx]}" "$1"; }

# nginx serving each RDAP response as a static file, the same bytes under the
# same paths: what a well-made HTTP server spends on the same exchange.
with_nginx=0
if has_scenario rdap && [[ $with_refs == 1 ]] && command -v nginx >/dev/null; then
  with_nginx=1
  nginx_port=$(free_port)
  nginx_root=$scratch/nginx
  mkdir -p "$nginx_root/www/domain" "$nginx_root/logs"
  while read -r name; do
    curl -s -H "Host: 127.0.0.1:$nginx_port" "http://127.0.0.1:$rdap_port/domain/$name" \
      >"$nginx_root/www/domain/$name"
  done <"$data/small.queries"
  cat >"$nginx_root/nginx.conf" <<NGINX
# One process, one worker thread: no master, no daemon.
daemon off;
master_process off;
worker_processes 1;
pid $nginx_root/nginx.pid;
error_log $nginx_root/logs/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  default_type application/rdap+json;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  client_body_temp_path $nginx_root/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $nginx_root/www;
    add_header Access-Control-Allow-Origin "*";
    add_header Access-Control-Expose-Headers "Retry-After";
  }
}
NGINX
  "${pin_srv[@]}" nginx -p "$nginx_root" -c "$nginx_root/nginx.conf" >"$nginx_root/stdout" 2>&1 </dev/null &
  PID[nginx]=$!
  pids+=("${PID[nginx]}")
  wait_listen "$nginx_port" "${PID[nginx]}" "nginx" || exit 1
fi

# RDAP over HTTPS: vireod and nginx with one ECDSA P-256 certificate, the
# same suites and groups. "Connection: close" makes every request a new
# connection; with resumption off on both sides (vireod's %NO_TICKETS,
# nginx's ssl_session_tickets off) each is a full handshake, which is
# checked before the load: wrk resumes a session whenever the server lets
# it. The *_resume rows run both as they come (tickets on), where wrk does.
with_https=0
if has_scenario https; then
  with_https=1
  make_certificate
  policy=$(sed -n 's/^;RdapTlsPriorities = //p' "$root/examples/vireod.conf")
  [[ -n $policy ]] || { echo "run.sh: no RdapTlsPriorities in examples/vireod.conf" >&2; exit 1; }
  for name in rdaps rdaps_full; do
    port=$(free_port)
    PORT[${name}_tls]=$port
    extra=""
    [[ $name == rdaps_full ]] && extra="RdapTlsPriorities = $policy:%NO_TICKETS"
    { daemon_section 0 "" "RdapPort = $port
RdapCertificate = $tls_dir/cert.pem
RdapKey = $tls_dir/key.pem
$extra"; cat "$data/small.domains"; } >"$data/$name.conf"
    start_vireod "$name" "$data/$name.conf"
    wait_listen "$port" "${PID[$name]}" "vireod (RDAP over HTTPS)" || exit 1
  done
  if [[ $with_refs == 1 ]] && command -v nginx >/dev/null; then
    nginxs_port=$(free_port)
    nginxs_resume_port=$(free_port)
    nginxs_root=$scratch/nginx-tls
    mkdir -p "$nginxs_root/www/domain" "$nginxs_root/logs"
    while read -r name; do
      curl -sk -H "Host: 127.0.0.1:$nginxs_port" "https://127.0.0.1:${PORT[rdaps_tls]}/domain/$name" \
        >"$nginxs_root/www/domain/$name"
    done <"$data/small.queries"
    nginx_tls_conf "$nginxs_root" "$nginxs_port" "$nginxs_resume_port" >"$nginxs_root/nginx.conf"
    "${pin_srv[@]}" nginx -p "$nginxs_root" -c "$nginxs_root/nginx.conf" \
      >"$nginxs_root/stdout" 2>&1 </dev/null &
    PID[nginxs]=$!
    pids+=("${PID[nginxs]}")
    wait_listen "$nginxs_port" "${PID[nginxs]}" "nginx (HTTPS)" || exit 1
    expect_resumption "$nginxs_port" nginx New
    expect_resumption "$nginxs_resume_port" "nginx, tickets on" Reused
  else
    with_https=2  # vireod alone
  fi
  expect_resumption "${PORT[rdaps_full_tls]}" "vireod, %NO_TICKETS" New
  expect_resumption "${PORT[rdaps_tls]}" vireod Reused
fi
measure_https() {  # CONC: keep-alive, a full handshake per request, and resumed
  local c=$1 close=(-H 'Connection: close') v=${PORT[rdaps_tls]} f=${PORT[rdaps_full_tls]}
  measure_http rdaps "https://127.0.0.1:$v" "${PID[rdaps]}" "$c"
  [[ $with_https == 1 ]] &&
    measure_http nginxs "https://127.0.0.1:$nginxs_port" "${PID[nginxs]}" "$c"
  measure_http rdaps_close "https://127.0.0.1:$f" "${PID[rdaps_full]}" "$c" "${close[@]}"
  [[ $with_https == 1 ]] &&
    measure_http nginxs_close "https://127.0.0.1:$nginxs_port" "${PID[nginxs]}" "$c" "${close[@]}"
  measure_http rdaps_resume "https://127.0.0.1:$v" "${PID[rdaps]}" "$c" "${close[@]}"
  [[ $with_https == 1 ]] &&
    measure_http nginxs_resume "https://127.0.0.1:$nginxs_resume_port" "${PID[nginxs]}" "$c" \
      "${close[@]}"
  return 0
}

first_small=$(head -1 "$data/small.queries")
fetch_reply "${PORT[small]}" "$first_small" >"$data/reply-small.txt"
fetch_reply "${PORT[small]}" "no-such-domain.invalid" >"$data/reply-notfound.txt"
[[ $(grep -c '' "$data/reply-small.txt") == 56 ]] ||
  { echo "run.sh: vireod did not answer $first_small with a 56-line record" >&2; exit 1; }
[[ $(cat "$data/reply-notfound.txt") == "NOT FOUND" ]] ||
  { echo "run.sh: vireod did not answer NOT FOUND for a missing name" >&2; exit 1; }

if [[ $with_refs == 1 ]]; then
  start_ref ref_epoll ref_epoll "$data/reply-small.txt"
  start_ref ref_threads ref_threads "$data/reply-small.txt"
  if has_scenario notfound || has_scenario notfound_db; then
    start_ref ref_epoll_nf ref_epoll "$data/reply-notfound.txt"
    start_ref ref_threads_nf ref_threads "$data/reply-notfound.txt"
  fi
fi

# ------------------------------------------------------------------ load
# Each level runs every target back to back, so a disturbance of the machine
# hits the references and vireod alike and the ratios survive it.
small_checks=(-L 56 -m -e "Domain Name: ")
nf_checks=(-x "$data/reply-notfound.txt")
python3 "$here/report.py" --header
for ((round = 1; round <= repeat; round++)); do
  for c in $levels; do
    if [[ $with_refs == 1 ]]; then
      measure ref_epoll ref_epoll "$c" "$data/small.queries" -x "$data/reply-small.txt"
      measure ref_threads ref_threads "$c" "$data/small.queries" -x "$data/reply-small.txt"
    fi
    has_scenario small && measure small small "$c" "$data/small.queries" "${small_checks[@]}"
    has_scenario access && measure access access "$c" "$data/small.queries" "${small_checks[@]}"
    has_scenario rdap && measure_rdap "$c"
    [[ $with_nginx == 1 ]] && measure_nginx "$c"
    [[ $with_https != 0 ]] && measure_https "$c"
    has_scenario big && measure big big "$c" "$data/big.queries" "${small_checks[@]}"
    has_scenario db && measure db db "$c" "$data/db.queries" -L 46 -m -e "Domain Name: "
    has_scenario db4 && measure db4 db4 "$c" "$data/db.queries" -L 46 -m -e "Domain Name: "
    has_scenario dbcache && measure dbcache dbcache "$c" "$data/dbzipf.queries" -L 46 -m -e "Domain Name: "
    if has_scenario notfound || has_scenario notfound_db; then
      if [[ $with_refs == 1 ]]; then
        measure ref_epoll_nf ref_epoll_nf "$c" "$data/notfound.queries" "${nf_checks[@]}"
        measure ref_threads_nf ref_threads_nf "$c" "$data/notfound.queries" "${nf_checks[@]}"
      fi
      has_scenario notfound && measure notfound small "$c" "$data/notfound.queries" "${nf_checks[@]}"
      has_scenario notfound_db && measure notfound_db db "$c" "$data/notfound.queries" "${nf_checks[@]}"
    fi
  done
  if has_scenario db; then
    # The bare client sits where vireod sits (CPU 1 when pinned); MariaDB is
    # not pinned in either case. The SELECT alone as vireod runs it (a
    # prepared statement), as an escaped literal, and with a ping before it.
    for mode in prepared select ping; do
      wait_quiet "$quiet_max" "$quiet_wait"
      run_recorded "$scratch/dbclient.json" "${pin_srv[@]}" "$bin/ref_dbclient" -H 127.0.0.1 \
        -P "$(cat "$db_dir/port")" -u whois -p "$db_dir/password" -D whois -q "$data/db.queries" \
        -m "$mode" -l "ref_dbclient_$mode" -d "$duration" -w "$warmup" ||
        { echo "run.sh: ref_dbclient failed" >&2; exit 1; }
      cat "$scratch/dbclient.json" >>"$raw"
      python3 "$here/report.py" --line "$(cat "$scratch/dbclient.json")"
    done
  fi
done

# ------------------------------------------------------------------ memory
proc_sample() {  # PID LABEL: one JSON line with RSS, threads, descriptors
  local rss threads fds
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$1/status")
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$1/status")
  fds=$(find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l)
  echo "{\"mode\":\"mem\",\"label\":\"$2\",\"rss_kb\":$rss,\"threads\":$threads,\"fds\":$fds}"
}
settle() {  # PID THREADS: wait (bounded) until connection threads have ended
  for _ in $(seq 200); do
    [[ $(awk '/^Threads:/ {print $2}' "/proc/$1/status") -le $2 ]] && break
    sleep 0.05
  done
  sleep 0.5
}
run_requests() {  # LABEL TARGET COUNT QUERIES CHECKS...
  local label=$1 target=$2 count=$3 queries=$4; shift 4
  run_recorded "$scratch/mem-step.json" "${pin_lg[@]}" "$bin/loadgen" -p "${PORT[$target]}" -c 64 \
    -n "$count" -w 0 -t "$timeout" -q "$queries" -P "${PID[$target]}" -l "$label" -j "$@"
  cat "$scratch/mem-step.json" >>"$raw"
}
if [[ $with_mem == 1 ]]; then
  echo
  echo "memory: a fresh vireod (small file), $idle_clients idle clients, then $growth_requests requests"
  start_vireod mem "$data/small.conf"
  mp=${PID[mem]}
  base_threads=$(awk '/^Threads:/ {print $2}' "/proc/$mp/status")
  proc_sample "$mp" start >>"$raw"
  # The idle crowd is held for a while; once the server has a descriptor for
  # each, queries at c=16 run beside it.
  base_fds=$(find "/proc/$mp/fd" -mindepth 1 -maxdepth 1 | wc -l)
  "${pin_lg[@]}" "$bin/loadgen" -p "${PORT[mem]}" -I "$idle_clients" -s 127.0.0.2 -d 6 -P "$mp" -l idle -j \
    >"$scratch/idle.json" 2>>"$scratch/tools.err" &
  idle_pid=$!
  pids+=("$idle_pid")
  for _ in $(seq 200); do
    (( $(find "/proc/$mp/fd" -mindepth 1 -maxdepth 1 | wc -l) >= base_fds + idle_clients )) && break
    sleep 0.05
  done
  run_recorded "$scratch/mem-step.json" "${pin_lg[@]}" "$bin/loadgen" -p "${PORT[mem]}" -c 16 \
    -d 3 -w 0.5 -t "$timeout" -q "$data/small.queries" -P "$mp" -F -l idle-queries -j "${small_checks[@]}"
  cat "$scratch/mem-step.json" >>"$raw"
  wait "$idle_pid"
  cat "$scratch/idle.json" >>"$raw"
  settle "$mp" "$base_threads"
  proc_sample "$mp" after-idle >>"$raw"
  # Warm-up first, so the allocator's per-thread arenas exist before the
  # "before" sample; then two halves, so a steady climb shows apart from
  # a one-time step.
  run_requests requests-warmup mem 20000 "$data/small.queries" "${small_checks[@]}"
  settle "$mp" "$base_threads"
  proc_sample "$mp" before >>"$raw"
  half=$((growth_requests / 2))
  run_requests requests-first-half mem "$half" "$data/small.queries" "${small_checks[@]}"
  settle "$mp" "$base_threads"
  proc_sample "$mp" middle >>"$raw"
  run_requests requests-second-half mem "$((growth_requests - half))" "$data/small.queries" "${small_checks[@]}"
  settle "$mp" "$base_threads"
  proc_sample "$mp" after >>"$raw"
fi

# ------------------------------------------------------------------ report
echo
mkdir -p "$out_dir"
info="$(date -u '+%Y-%m-%d %H:%M UTC'), vireod $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?'), $(nproc) CPUs, $([[ $pin == 1 ]] && echo pinned || echo unpinned), ${duration} s + ${warmup} s warm-up per step, $repeat round(s)"
python3 "$here/report.py" --raw "$raw" --out "$out_dir" --info "$info" --levels "$levels" \
  --growth "$growth_requests" --idle "$idle_clients"
