#!/usr/bin/env bash
# What one WHOIS request costs vireod (the small file, no database), in
# numbers that do not move with this machine's noise:
#   1. system calls per request (perf stat on the syscalls: tracepoints),
#      for vireod and for ref_epoll, the least the exchange needs;
#   2. user-space instructions per request (valgrind --tool=callgrind,
#      counted over N requests after a warm-up, the start left out), and
#      the functions they go to.
#
#   bench/request_cost.sh [--vireod PATH] [-n 5000] [-c 16] [--keep] [--out FILE]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
requests=5000
conc=16
pin=1
keep=0
out=""
vireod_bin=$root/build/vireod
while [[ $# -gt 0 ]]; do
  case $1 in
    --vireod) vireod_bin=$2; shift ;;
    -n) requests=$2; shift ;;
    -c) conc=$2; shift ;;
    --keep) keep=1 ;;
    --out) out=$2; shift ;;
    *) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
  shift
done
for tool in perf valgrind callgrind_control callgrind_annotate; do
  command -v "$tool" >/dev/null || { echo "request_cost.sh: $tool is missing" >&2; exit 1; }
done

prog=request_cost.sh
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
bench_setup cost 0
prepare_data 0

start_vireod vireod "$data/small.conf"
fetch_reply "${PORT[vireod]}" "$(head -1 "$data/small.queries")" >"$data/reply-small.txt"
start_ref ref_epoll ref_epoll "$data/reply-small.txt"

load() {  # TARGET REQUESTS OUTPUT [loadgen checks]
  local target=$1 n=$2 o=$3; shift 3
  run_recorded "$o" "${pin_lg[@]}" "$bin/loadgen" -p "${PORT[$target]}" -c "$conc" -n "$n" -w 0 \
    -q "$data/small.queries" -P "${PID[$target]}" -l "$target" -j "$@"
}
count_syscalls() {  # TARGET CHECKS...
  local target=$1; shift
  load "$target" 2000 "$scratch/warm-$target.json" "$@"
  perf stat -x, -o "$scratch/stat-$target.csv" -e 'syscalls:sys_enter_*' \
    -e context-switches -p "${PID[$target]}" &
  local sp=$!
  pids+=("$sp")
  sleep 1
  load "$target" "$requests" "$scratch/count-$target.json" "$@"
  kill -INT "$sp"
  wait "$sp" || true
}
echo "counting system calls ($requests requests at c=$conc each)"
count_syscalls vireod -L 56 -m
count_syscalls ref_epoll -x "$data/reply-small.txt"

# Under callgrind: counted from after the warm-up to after the measured
# requests, so the start and the stop are left out.
echo "counting instructions under callgrind ($requests requests at c=$conc)"
cg_dir=$scratch/callgrind
mkdir -p "$cg_dir"
cp "$data/small.conf" "$cg_dir/vireod.conf"
port=$(free_port)
(cd "$cg_dir" && exec "${pin_srv[@]}" valgrind --tool=callgrind --instr-atstart=no \
  --callgrind-out-file="$cg_dir/callgrind.out" "$vireod" -p "$port" -c "$cg_dir/vireod.conf" -l 2 -r) \
  >"$cg_dir/stdout" 2>&1 </dev/null &
PID[cg]=$!
PORT[cg]=$port
pids+=("${PID[cg]}")
wait_listen "$port" "${PID[cg]}" "vireod under callgrind" || exit 1
load cg 1000 "$scratch/cg-warm.json" -L 56 -m
callgrind_control -i on "${PID[cg]}" >/dev/null
load cg "$requests" "$scratch/cg-run.json" -L 56 -m
callgrind_control -d "${PID[cg]}" >/dev/null
stop_pid "${PID[cg]}"
cg_file=$(grep -l '^desc: Trigger: dump' "$cg_dir"/callgrind.out* | head -1)

report() {
  echo "request cost, small file, c=$conc, $requests requests, $(date -u '+%Y-%m-%d %H:%M UTC'), vireod $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')"
  echo
  echo "system calls per request (perf stat):"
  python3 - "$requests" "$scratch/stat-vireod.csv" "$scratch/stat-ref_epoll.csv" \
    "$scratch/count-vireod.json" "$scratch/count-ref_epoll.json" <<'PY'
import json, sys
n = int(sys.argv[1])
def load(path):
    d = {}
    for line in open(path):
        f = line.strip().split(",")
        if len(f) < 3 or not f[0] or f[0].startswith("<"):
            continue
        try:
            d[f[2].replace("syscalls:sys_enter_", "")] = float(f[0])
        except ValueError:
            pass
    return d
v, e = load(sys.argv[2]), load(sys.argv[3])
for path in sys.argv[4:]:
    r = json.load(open(path))
    if r["errors"]:
        print(f"  ({r['label']}: {r['errors']} errors in the counted run)")
total = lambda d: sum(x for k, x in d.items() if k != "context-switches")
print(f"  {'':<22}{'vireod':>10}{'ref_epoll':>11}")
print(f"  {'total':<22}{total(v) / n:>10.2f}{total(e) / n:>11.2f}")
for k in sorted(set(v) | set(e), key=lambda k: (-v.get(k, 0), k)):
    a, b = v.get(k, 0) / n, e.get(k, 0) / n
    if max(a, b) > 0.005:
        print(f"  {k:<22}{a:>10.2f}{b:>11.2f}")
PY
  echo
  python3 - "$requests" "$cg_file" <<'PY'
import re, sys
n = int(sys.argv[1])
total = None
for line in open(sys.argv[2]):
    m = re.match(r"^(?:summary|totals):\s+(\d+)", line)
    if m:
        total = int(m.group(1))
print(f"user-space instructions per request (callgrind): {total / n:,.0f}" if total else
      "callgrind: no totals")
PY
  echo
  echo "where they go (callgrind_annotate, inclusive, top 30):"
  callgrind_annotate --inclusive=yes --threshold=100 "$cg_file" 2>/dev/null |
    sed -n '/^-* *$/,$p' | grep -E '^ *[0-9,]+ ' | head -30 |
    python3 -c '
import re, sys
n = int(sys.argv[1])
for line in sys.stdin:
    m = re.match(r"^\s*([\d,]+)\s+\(\s*([\d.]+)%\)\s+(.*)$", line.rstrip())
    if m:
        ir = int(m.group(1).replace(",", ""))
        print(f"  {ir / n:>8,.0f}  {m.group(2):>5}%  {m.group(3)[:110]}")
' "$requests" || true
  echo
  echo "self time (top 30):"
  callgrind_annotate --threshold=100 "$cg_file" 2>/dev/null |
    grep -E '^ *[0-9,]+ ' | head -30 |
    python3 -c '
import re, sys
n = int(sys.argv[1])
for line in sys.stdin:
    m = re.match(r"^\s*([\d,]+)\s+\(\s*([\d.]+)%\)\s+(.*)$", line.rstrip())
    if m:
        ir = int(m.group(1).replace(",", ""))
        print(f"  {ir / n:>8,.0f}  {m.group(2):>5}%  {m.group(3)[:110]}")
' "$requests" || true
}
if [[ -n $out ]]; then report | tee "$out"; else report; fi
