#!/usr/bin/env bash
# Server CPU per request of vireod (the small file, no database) against
# ref_epoll, in alternating steps: vireod, ref_epoll, vireod, ref_epoll ...
# at each level, for N rounds, so that a disturbance of this noisy machine
# hits both alike. With --other PATH a second vireod binary (an earlier
# build, say) runs in the same rotation. Prints every step and the medians
# with their spread; CPU per request is the server's utime + stime over the
# window divided by the replies completed in it (loadgen's srv_us_per_req).
#
#   bench/cpu_ab.sh [--rounds 5] [--levels "16 64"] [-d 4] [-w 1] [--other PATH]
#                   [--vireod PATH] [--no-pin] [--keep] [--out FILE]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
rounds=5
levels="16 64"
duration=4
warmup=1
pin=1
keep=0
other=""
out=""
vireod_bin=$root/build/vireod
while [[ $# -gt 0 ]]; do
  case $1 in
    --rounds) rounds=$2; shift ;;
    --levels) levels=$2; shift ;;
    -d) duration=$2; shift ;;
    -w) warmup=$2; shift ;;
    --other) other=$2; shift ;;
    --vireod) vireod_bin=$2; shift ;;
    --pin) pin=1 ;;
    --no-pin) pin=0 ;;
    --keep) keep=1 ;;
    --out) out=$2; shift ;;
    *) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
  shift
done

prog=cpu_ab.sh
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
bench_setup cpu-ab 0
prepare_data 0

start_vireod vireod "$data/small.conf"
targets=(vireod)
if [[ -n $other ]]; then
  cp "$other" "$scratch/bin/vireod-other"
  saved=$vireod
  vireod=$scratch/bin/vireod-other
  start_vireod other "$data/small.conf"
  vireod=$saved
  targets+=(other)
fi
fetch_reply "${PORT[vireod]}" "$(head -1 "$data/small.queries")" >"$data/reply-small.txt"
start_ref ref_epoll ref_epoll "$data/reply-small.txt"
targets+=(ref_epoll)

raw=$scratch/steps.jsonl
: >"$raw"
for ((round = 1; round <= rounds; round++)); do
  for c in $levels; do
    for t in "${targets[@]}"; do
      checks=(-L 56 -m -e "Domain Name: ")
      [[ $t == ref_epoll ]] && checks=(-x "$data/reply-small.txt")
      wait_quiet 30 5
      run_recorded "$scratch/step.json" "${pin_lg[@]}" "$bin/loadgen" -p "${PORT[$t]}" -c "$c" \
        -d "$duration" -w "$warmup" -q "$data/small.queries" -P "${PID[$t]}" -l "$t" -j "${checks[@]}"
      cat "$scratch/step.json" >>"$raw"
      python3 - "$round" "$scratch/step.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[2]))
print(f"round {sys.argv[1]}  {r['label']:<10} c={r['conc']:<4} {r['rps']:>8.0f} req/s  "
      f"cpu {r['srv_us_per_req']:>6.1f} us/req  srv {r['srv_cpu']:>3.0f}%  lg {r['lg_cpu']:>3.0f}%  "
      f"oth {r['other_cpu']:>3.0f}%  err {r['errors']}", flush=True)
PY
    done
  done
done

# The steps themselves beside the summary, for a second look.
[[ -n $out ]] && cp "$raw" "${out%.txt}.jsonl"
python3 - "$raw" "$levels" <<'PY' | tee ${out:+"$out"}
import json, sys, statistics
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
levels = [int(x) for x in sys.argv[2].split()]
labels = []
for r in rows:
    if r["label"] not in labels:
        labels.append(r["label"])
print()
print("server CPU per request (us), median [min-max] over the rounds; req/s median")
med = {}
for c in levels:
    for l in labels:
        v = [r["srv_us_per_req"] for r in rows if r["label"] == l and r["conc"] == c]
        q = [r["rps"] for r in rows if r["label"] == l and r["conc"] == c]
        e = sum(r["errors"] for r in rows if r["label"] == l and r["conc"] == c)
        med[(l, c)] = statistics.median(v)
        print(f"  c={c:<4} {l:<10} {statistics.median(v):6.1f} [{min(v):.1f}-{max(v):.1f}]  "
              f"{statistics.median(q):8.0f} req/s  errors {e}  ({len(v)} rounds)")
    for l in labels:
        if l == "ref_epoll":
            continue
        # Also the median of the per-round ratios (each round's pair ran back to back).
        pairs = []
        mine = [r for r in rows if r["label"] == l and r["conc"] == c]
        refs = [r for r in rows if r["label"] == "ref_epoll" and r["conc"] == c]
        for a, b in zip(mine, refs):
            pairs.append(a["srv_us_per_req"] / b["srv_us_per_req"])
        print(f"  c={c:<4} {l} / ref_epoll: {med[(l, c)] / med[('ref_epoll', c)]:.2f}x of the medians, "
              f"per-round ratios median {statistics.median(pairs):.2f}x [{min(pairs):.2f}-{max(pairs):.2f}]")
PY
