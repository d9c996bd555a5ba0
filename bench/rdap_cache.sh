#!/usr/bin/env bash
# What the RDAP response cache costs, and that a client cannot make it cost
# more: vireod with the 10,000-domain file, a 256 KiB Disclaimer (a notice in
# every response) and the default RdapCacheSize (64 MiB). First 5,000
# requests, each with a Host header of its own (made-up names: answered,
# never kept); then every domain once under the server's own address (kept,
# least recently used first out; 1,000 domains, four times what the cache
# holds of responses this large). After each step: the server's RSS and the
# cache's bytes as the metrics report them.
#
#   bench/rdap_cache.sh [--no-pin] [--cache MIB] [--hosts N] [--keep] [--out DIR]
#
# Writes DIR/rdap-cache.txt (DIR: bench/results). Loopback only, bounded.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
pin=1
cache_mib=64
hosts=5000
keep=0
vireod_bin=$root/build/vireod
out_dir=$here/results
while [[ $# -gt 0 ]]; do
  case $1 in
    --no-pin) pin=0 ;;
    --cache) cache_mib=$2; shift ;;
    --hosts) hosts=$2; shift ;;
    --keep) keep=1 ;;
    --out) out_dir=$2; shift ;;
    *) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
  shift
done

prog=rdap_cache.sh
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
bench_setup rdap-cache 0
prepare_data 0
rdap_port=$(free_port)
metrics_port=$(free_port)
disclaimer=$(head -c $((256 * 1024)) /dev/zero | tr '\0' 'd')
{
  daemon_section 0 "" "RdapPort = $rdap_port
MetricsPort = $metrics_port
RdapCacheSize = $cache_mib
Disclaimer = $disclaimer"
  cat "$data/big.domains"
} >"$data/rdap-cache.conf"
start_vireod cache "$data/rdap-cache.conf"
wait_listen "$rdap_port" "${PID[cache]}" "vireod (RDAP)" || exit 1

mkdir -p "$out_dir"
report=$out_dir/rdap-cache.txt
sample() {  # LABEL
  local rss bytes
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/${PID[cache]}/status")
  bytes=$(curl -s "http://127.0.0.1:$metrics_port/metrics" | awk '$1 == "vireod_rdap_cache_bytes" {print $2}')
  awk -v label="$1" -v rss="$rss" -v bytes="$bytes" \
    'BEGIN { printf "%-48s RSS %7.1f MiB   cache %7.1f MiB\n", label, rss / 1024, bytes / 1048576 }' |
    tee -a "$report"
}
requests() {  # MODE (hosts | domains)
  "${pin_lg[@]}" python3 - "$rdap_port" "$1" "$hosts" "$data/big.queries" <<'PY'
import http.client, sys
port, mode, hosts, queries = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
if mode == "hosts":
    first = open(queries).readline().strip().lower()
    work = [("/domain/" + first, f"h{i}.example") for i in range(hosts)]
else:
    names = [line.strip().lower() for line in open(queries) if line.strip()][:1000]
    work = [("/domain/" + name, f"127.0.0.1:{port}") for name in names]
for path, host in work:
    conn.request("GET", path, headers={"Host": host})
    response = conn.getresponse()
    response.read()
    if response.status not in (200, 404):
        sys.exit(f"status {response.status} for {path}")
PY
}

echo "rdap_cache.sh, $(date -u '+%Y-%m-%d %H:%M UTC'), vireod $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?'), $([[ $pin == 1 ]] && echo pinned || echo unpinned)" | tee "$report"
echo "RdapCacheSize = $cache_mib MiB, Disclaimer 256 KiB, 10,000 domains" | tee -a "$report"
sample "started"
requests hosts
sample "after $hosts made-up Host values"
requests domains
sample "after 1,000 domains under the server's address"
requests domains
sample "after the same 1,000 again"
