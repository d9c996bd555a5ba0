#!/usr/bin/env bash
# Profiles vireod under load: system calls, context switches and page faults
# per request (perf stat on tracepoints, vireod and ref_threads side by side),
# log bytes per request, and where the CPU time goes (perf record of the
# whole machine, filtered to vireod, summarised by bench/perf_summary.py).
#
#   bench/profile.sh [--scenario small|big|db|notfound|notfound_db] [-c CONC]
#                    [-n REQUESTS] [--count REQUESTS] [--no-pin] [--keep] [--out DIR]
#
# Writes DIR/profile-SCENARIO.txt (DIR: bench/results). Needs perf; counting
# system calls slows the server a lot (a perf context per new thread), so
# the counting run is short and its req/s means nothing.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
scenario=small
conc=64
requests=40000
count=5000
pin=1
keep=0
out_dir=$here/results
vireod_bin=$root/build/vireod
while [[ $# -gt 0 ]]; do
  case $1 in
    --scenario) scenario=$2; shift ;;
    -c) conc=$2; shift ;;
    -n) requests=$2; shift ;;
    --count) count=$2; shift ;;
    --pin) pin=1 ;;
    --no-pin) pin=0 ;;
    --keep) keep=1 ;;
    --out) out_dir=$2; shift ;;
    --vireod) vireod_bin=$2; shift ;;
    *) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
  shift
done
command -v perf >/dev/null || { echo "profile.sh: perf is missing" >&2; exit 1; }
needs_db=0
[[ $scenario == db || $scenario == notfound_db ]] && needs_db=1

prog=profile.sh
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
bench_setup profile "$needs_db"
prepare_data "$needs_db"

case $scenario in
  small) conf=small; queries=small.queries; checks=(-L 56 -m) ;;
  big) conf=big; queries=big.queries; checks=(-L 56 -m) ;;
  db) conf=db; queries=db.queries; checks=(-L 46 -m) ;;
  notfound) conf=small; queries=notfound.queries; checks=(-e "NOT FOUND" -L 0) ;;
  notfound_db) conf=db; queries=notfound.queries; checks=(-e "NOT FOUND" -L 0) ;;
  *) echo "profile.sh: unknown scenario $scenario" >&2; exit 2 ;;
esac
start_vireod vireod "$data/$conf.conf" "${db_env[@]}"
vp=${PID[vireod]}
fetch_reply "${PORT[vireod]}" "$(head -1 "$data/$queries")" >"$data/reply.txt"
start_ref ref_threads ref_threads "$data/reply.txt"

load() {  # TARGET REQUESTS OUTPUT [extra loadgen options]
  local target=$1 n=$2 out=$3; shift 3
  run_recorded "$out" "${pin_lg[@]}" "$bin/loadgen" -p "${PORT[$target]}" -c "$conc" -n "$n" -w 0 \
    -q "$data/$queries" -P "${PID[$target]}" -l "$target" "$@"
}

# perf stat follows new threads through inheritance: every connection thread
# gets its own counters, which is what makes the counting run slow.
count_syscalls() {  # TARGET OUTPUT_CSV
  local target=$1
  perf stat -x, -o "$2" -e 'syscalls:sys_enter_*' \
    -e task-clock,context-switches,cpu-migrations,page-faults -p "${PID[$target]}" &
  local sp=$!
  pids+=("$sp")
  sleep 1
  if [[ $target == vireod ]]; then
    load "$target" "$count" "$scratch/count-$target.txt" "${checks[@]}"
  else
    load "$target" "$count" "$scratch/count-$target.txt" -x "$data/reply.txt"
  fi
  kill -INT "$sp"
  wait "$sp" || true
}

echo "warming up"
load vireod 5000 "$scratch/warm.txt" "${checks[@]}"
log_before=$(stat -c %s "$scratch/vireod/vireod.log")
echo "counting system calls per request ($count requests each, slowed by perf)"
count_syscalls vireod "$scratch/stat-vireod.csv"
log_after=$(stat -c %s "$scratch/vireod/vireod.log")
count_syscalls ref_threads "$scratch/stat-ref_threads.csv"

echo "sampling CPU ($requests requests at c=$conc)"
perf record -a -g -F 2000 -e cpu-clock -o "$scratch/perf.data" >/dev/null 2>"$scratch/perf-record.err" &
rp=$!
pids+=("$rp")
sleep 1
load vireod "$requests" "$scratch/profiled-run.json" -j "${checks[@]}"
kill -INT "$rp"
wait "$rp" || true

echo "sampling CPU of ref_threads, the same way"
perf record -a -g -F 2000 -e cpu-clock -o "$scratch/perf-ref.data" >/dev/null 2>>"$scratch/perf-record.err" &
rp=$!
pids+=("$rp")
sleep 1
load ref_threads "$requests" "$scratch/profiled-ref.json" -j -x "$data/reply.txt"
kill -INT "$rp"
wait "$rp" || true

# vireod receives into a 32 KiB buffer on its connection threads' stacks; the
# same minimal server with such a buffer shows what that alone costs: recv()
# touches a page deep in the stack, glibc hands it back with madvise when the
# thread exits (a TLB flush) and the next thread faults it in again.
echo "ref_threads with a 4 KiB and a 32 KiB receive buffer on the stack"
start_ref ref_threads_b32 ref_threads "$data/reply.txt" -B 32768
for round in 1 2; do
  for t in ref_threads ref_threads_b32; do
    load "$t" "$requests" "$scratch/buf-$t-$round.json" -j -x "$data/reply.txt"
  done
done
for t in ref_threads ref_threads_b32; do
  perf stat -x, -o "$scratch/pf-$t.csv" -e page-faults,syscalls:sys_enter_madvise -p "${PID[$t]}" &
  sp=$!
  pids+=("$sp")
  sleep 1
  load "$t" "$count" "$scratch/pf-run-$t.txt" -x "$data/reply.txt"
  kill -INT "$sp"
  wait "$sp" || true
done

mkdir -p "$out_dir"
report=$out_dir/profile-$scenario.txt
{
  echo "vireod profile, scenario $scenario, c=$conc, $(date -u '+%Y-%m-%d %H:%M UTC'), vireod $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?'), $([[ $pin == 1 ]] && echo pinned || echo unpinned)"
  echo
  echo "load during the sampled run (perf record on all CPUs costs a few %):"
  python3 - "$scratch/profiled-run.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
print(f"  {r['rps']:.0f} req/s, p50 {r['p50_us']} us, p99 {r['p99_us']} us, errors {r['errors']}; "
      f"CPU: vireod {r['srv_cpu']:.0f}%, loadgen {r['lg_cpu']:.0f}%, rest of the machine {r['other_cpu']:.0f}%")
if r["rps"] > 0:
    print(f"  vireod CPU per request: {r['srv_cpu'] / 100 / r['rps'] * 1e6:.0f} us")
PY
  echo
  echo "per request (perf stat, $count requests; counts of 0.01 or less left out):"
  python3 - "$count" "$scratch/stat-vireod.csv" "$scratch/stat-ref_threads.csv" <<'PY'
import sys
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
v, t = load(sys.argv[2]), load(sys.argv[3])
names = sorted(set(v) | set(t), key=lambda k: -v.get(k, 0))
print(f"  {'':<22}{'vireod':>10}{'ref_threads':>13}")
sys_v = sum(x for k, x in v.items() if k not in ("task-clock", "context-switches", "cpu-migrations", "page-faults"))
sys_t = sum(x for k, x in t.items() if k not in ("task-clock", "context-switches", "cpu-migrations", "page-faults"))
print(f"  {'system calls, total':<22}{sys_v / n:>10.2f}{sys_t / n:>13.2f}")
for k in names:
    a, b = v.get(k, 0) / n, t.get(k, 0) / n
    if max(a, b) <= 0.01:
        continue
    if k == "task-clock":
        continue  # inflated by perf's per-thread contexts
    print(f"  {k:<22}{a:>10.2f}{b:>13.2f}")
PY
  echo "  log bytes written per request: $(( (log_after - log_before) / count ))"
  echo
  perf script -i "$scratch/perf.data" -F comm,pid,tid,ip,sym,dso 2>/dev/null |
    python3 "$here/perf_summary.py" --pid "$vp" --requests "$requests"
  echo
  echo "for comparison, ref_threads (same reply bytes, nothing else):"
  python3 - "$scratch/profiled-ref.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
print(f"  {r['rps']:.0f} req/s, CPU: ref_threads {r['srv_cpu']:.0f}%, loadgen {r['lg_cpu']:.0f}%, "
      f"rest {r['other_cpu']:.0f}%" + (f"; {r['srv_cpu'] / 100 / r['rps'] * 1e6:.0f} us CPU per request" if r['rps'] else ""))
PY
  perf script -i "$scratch/perf-ref.data" -F comm,pid,tid,ip,sym,dso 2>/dev/null |
    python3 "$here/perf_summary.py" --pid "${PID[ref_threads]}" --name ref_threads --brief
  echo
  echo "what the 32 KiB stack receive buffer costs (ref_threads -B 4096 vs -B 32768, c=$conc, 2 rounds):"
  python3 - "$scratch" "$count" <<'PY'
import json, sys
scratch, n = sys.argv[1], int(sys.argv[2])
for t, label in (("ref_threads", "4 KiB buffer "), ("ref_threads_b32", "32 KiB buffer")):
    runs = [json.load(open(f"{scratch}/buf-{t}-{r}.json")) for r in (1, 2)]
    cpu = [r["srv_cpu"] / 100 / r["rps"] * 1e6 for r in runs if r["rps"]]
    pf = {}
    for line in open(f"{scratch}/pf-{t}.csv"):
        f = line.strip().split(",")
        if len(f) > 2 and f[0] and f[0][0].isdigit():
            pf[f[2].replace("syscalls:sys_enter_", "")] = float(f[0]) / n
    print(f"  {label}: " + ", ".join(f"{r['rps']:.0f}" for r in runs) + " req/s; "
          + ", ".join(f"{c:.0f}" for c in cpu) + " us CPU per request; "
          + f"{pf.get('page-faults', 0):.2f} page faults and {pf.get('madvise', 0):.2f} madvise per request")
PY
} >"$report"
cat "$report"
echo
echo "written to $report"
