#!/usr/bin/env bash
# What a large configuration file costs when its parsed copy is not cached:
# vireod with the 10,000-domain file gets c=64 clients at once right after it
# starts (cold cache), then again once warm; then the file is touched (a new
# modification time, the same content) and the load goes on in 3-second
# slices, each printing req/s, latency and the server's peak RSS.
#
#   bench/config_edit.sh [--no-pin] [-c CONC] [--slices N] [--keep] [--out DIR]
#
# Writes DIR/config-edit.txt (DIR: bench/results).
#
# Loopback only; bounded (N slices of 3 s, 60 s timeout per connection).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
pin=1
conc=64
slices=6
keep=0
vireod_bin=$root/build/vireod
out_dir=$here/results
while [[ $# -gt 0 ]]; do
  case $1 in
    --no-pin) pin=0 ;;
    -c) conc=$2; shift ;;
    --slices) slices=$2; shift ;;
    --keep) keep=1 ;;
    --out) out_dir=$2; shift ;;
    *) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
  shift
done

prog=config_edit.sh
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
bench_setup config-edit 0
prepare_data 0
start_vireod big "$data/big.conf"
conf=$scratch/big/vireod.conf
sleep 2  # the file must be older than vireod's 1 s "recently changed" window

slice() {  # LABEL
  run_recorded "$scratch/slice.json" "${pin_lg[@]}" "$bin/loadgen" -p "${PORT[big]}" -c "$conc" \
    -d 3 -w 0 -t 60 -q "$data/big.queries" -L 56 -m -P "${PID[big]}" -j
  python3 - "$1" "$scratch/slice.json" <<'PY' | tee -a "$report"
import json, sys
r = json.load(open(sys.argv[2]))
print(f"{sys.argv[1]:<16}{r['rps']:>8.0f} req/s  p50 {r['p50_us'] / 1000:>8.1f} ms  "
      f"max {r['max_us'] / 1000:>8.1f} ms  errors {r['errors']:>4}  "
      f"peak RSS {r['srv_rss_kb'] / 1024:>7.0f} MiB  threads {r['srv_threads']}")
PY
}

mkdir -p "$out_dir"
report=$out_dir/config-edit.txt
echo "config_edit.sh, $(date -u '+%Y-%m-%d %H:%M UTC'), vireod $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?'), $([[ $pin == 1 ]] && echo pinned || echo unpinned)" | tee "$report"
echo "c=$conc, 10,000-domain file ($(stat -c %s "$conf") bytes)" | tee -a "$report"
slice "cold start"
slice "warm"
slice "warm"
touch "$conf"
for ((i = 1; i <= slices; i++)); do slice "after, ${i}x3 s"; done
echo "RSS now: $(awk '/^VmRSS:/ {print $2}' "/proc/${PID[big]}/status") kB" | tee -a "$report"
