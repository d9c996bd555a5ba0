#!/usr/bin/env bash
# What the registry tables (db/rdap.sql) cost, on a private MariaDB with
# 1,000,000 domains in whois and rdap_domain, two name servers each (of
# 10,000 hosts with glue), DS records for a quarter and 100 registrars
# (bench/registry_data.sql; the server makes the rows itself):
#
#  1. RDAP domain lookups from the database: GET /domain/<name> over 20,000
#     random names (wrk, keep-alive), MySQLConnections = 4, no record or
#     response cache, against two vireod instances on the same database:
#     one whose user reads the rdap_* tables, and one whose user is granted
#     whois.whois alone (so it works as without them). Target: with the
#     tables at least 0.8 x the req/s without.
#  2. domains?name=ab* over the 1,000,000 rows: search pages through
#     vireod's own query path (search_bench: QueryPath and RecordFinder with
#     MySQLConnections = 4, RdapSearchLimit = 100) at c=16; the first page
#     only, every page in turn, and pages of 10. Target: p99 <= 20 ms at c=16.
#  3. The EXPLAIN of every statement the lookups and searches prepare.
#
#   bench/registry.sh [--pin|--no-pin] [--rows N] [-d 5] [-w 1] [--levels "16 64"]
#                     [--repeat 3] [--keep] [--out DIR]
#
# Writes DIR/registry.txt and DIR/registry-explain.txt (DIR: bench/results).
# Rounds alternate the two instances, and the medians are reported.
# Loopback only, bounded; every process started is stopped by its PID.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
pin=1
rows=1000000
duration=5
warmup=1
levels="16 64"
repeat=3
keep=0
vireod_bin=$root/build/vireod
out_dir=$here/results
while [[ $# -gt 0 ]]; do
  case $1 in
    --pin) pin=1 ;;
    --no-pin) pin=0 ;;
    --rows) rows=$2; shift ;;
    -d) duration=$2; shift ;;
    -w) warmup=$2; shift ;;
    --levels) levels=$2; shift ;;
    --repeat) repeat=$2; shift ;;
    --keep) keep=1 ;;
    --out) out_dir=$2; shift ;;
    *) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
  shift
done
((rows >= 1000 && rows <= 1000000)) || { echo "registry.sh: --rows is 1000 to 1000000" >&2; exit 2; }

prog=registry.sh
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
bench_setup registry 1
command -v wrk >/dev/null || { echo "$prog: wrk is missing" >&2; exit 1; }
# The query path's own code: built against this tree's libraries each run.
libs=()
for lib in query lookup metrics net config logging common; do
  libs+=("$root/build/src/libvireod_$lib.a")
done
echo "building search_bench"
g++ -O2 -std=c++20 -Wall -Wextra -I"$root/src" -I/usr/include/mariadb "$here/search_bench.cpp" \
  "${libs[@]}" -lmariadb -lidn2 -lgnutls -pthread -o "$bin/search_bench"

data=$scratch/data
mkdir -p "$data"
db_dir=$scratch/mariadb
echo "starting MariaDB and making $rows domains with their registry rows"
"$root/tests/support/mariadb.sh" init "$db_dir" >/dev/null
password=$(cat "$db_dir/password")
begin=$SECONDS
{
  cat "$root/db/rdap.sql"
  echo "SET @rows = $rows;"
  cat "$here/registry_data.sql"
  # A user who may read the whois table alone: vireod works as without the tables.
  echo "CREATE USER 'whois_plain'@'127.0.0.1' IDENTIFIED BY '$password';"
  echo "GRANT SELECT ON whois.whois TO 'whois_plain'@'127.0.0.1';"
} | "$root/tests/support/mariadb.sh" sql "$db_dir" >/dev/null
echo "rows made in $((SECONDS - begin)) s"
db_env=("MYSQL_TCP_PORT=$(cat "$db_dir/port")")

# 20,000 names of the table, at random (seeded).
python3 - "$rows" >"$data/names" <<'EOF'
import random, sys
rows = int(sys.argv[1])
rng = random.Random(28)
for _ in range(20000):
    seq = rng.randint(1, rows)
    print(f"{chr(97 + seq % 26)}{chr(97 + (seq // 26) % 26)}{seq:07d}.example")
EOF

declare -A RDAP
for name in plain tables; do
  port=$(free_port)
  user=whois
  [[ $name == plain ]] && user=whois_plain
  daemon_section 1 "$password" "RdapPort = $port
MySQLConnections = 4
RdapCacheSize = 0" | sed "s/^MySQLUser = whois$/MySQLUser = $user/" >"$data/$name.conf"
  start_vireod "$name" "$data/$name.conf" "${db_env[@]}"
  wait_listen "$port" "${PID[$name]}" "vireod (RDAP, $name)" || exit 1
  RDAP[$name]=$port
  first=$(head -1 "$data/names")
  status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/domain/$first")
  [[ $status == 200 ]] || { echo "$prog: /domain/$first gave $status ($name)" >&2; exit 1; }
done
grep -q "has tables: rdap_domain, rdap_host, rdap_host_address, rdap_domain_host, rdap_registrar, rdap_ds" \
  "$scratch/tables/vireod.log" || { echo "$prog: the tables were not found" >&2; exit 1; }
grep -q "has tables: none" "$scratch/plain/vireod.log" ||
  { echo "$prog: the plain user sees tables" >&2; exit 1; }

raw=$scratch/raw.jsonl
: >"$raw"
measure_rdap() {  # NAME CONC
  local out=$scratch/step.json ticks
  wait_quiet 30 5
  ticks=$(awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/${PID[$1]}/stat")
  "${pin_lg[@]}" wrk -t1 -c"$2" -d"$duration" --latency -s "$here/rdap_paths.lua" \
    "http://127.0.0.1:${RDAP[$1]}" -- $(xargs <"$data/names") 2>>"$scratch/tools.err" |
    python3 "$here/wrk_json.py" "rdap_$1" "$2" "${PID[$1]}" "$ticks" "$duration" >"$out" ||
    { echo "$prog: wrk failed, see $scratch/tools.err" >&2; exit 1; }
  cat "$out" >>"$raw"
  python3 -c 'import json, sys; r = json.loads(sys.argv[1]); print("  %-14s c=%-3d %7.0f req/s  p99 %6d us  errors %d" % (r["label"], r["conc"], r["rps"], r["p99_us"], r["errors"]))' "$(cat "$out")"
}
measure_search() {  # LABEL ARGS...
  local label=$1 out=$scratch/search.json
  shift
  wait_quiet 30 5
  run_recorded "$out" "${pin_srv[@]}" "$bin/search_bench" -P "$(cat "$db_dir/port")" \
    -p "$db_dir/password" -n 4 -c 16 -L 100 -d "$duration" -w "$warmup" -l "$label" "$@" ||
    { echo "$prog: search_bench failed, see $scratch/tools.err" >&2; exit 1; }
  cat "$out" >>"$raw"
  python3 -c 'import json, sys; r = json.loads(sys.argv[1]); print("  %-14s c=%-3d %7.0f pages/s  p50 %6.0f us  p99 %6.0f us  %.0f results a page  errors %d" % (r["label"], r["c"], r["pages_per_s"], r["p50_us"], r["p99_us"], r["results_per_page"], r["errors"]))' "$(cat "$out")"
}

for ((round = 1; round <= repeat; round++)); do
  echo "round $round"
  for c in $levels; do
    measure_rdap plain "$c"
    measure_rdap tables "$c"
  done
  measure_search search_first 'ab*'
  measure_search search_pages -f 'ab*'
  measure_search search_small -L 10 'ab*'
done

mkdir -p "$out_dir"
"$bin/search_bench" -P "$(cat "$db_dir/port")" -p "$db_dir/password" -e >"$out_dir/registry-explain.txt"
load=$(cut -d' ' -f1-3 /proc/loadavg)
info="$(date -u '+%Y-%m-%d %H:%M UTC'), load average $load at the end, vireod $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?'), $(nproc) CPUs, $([[ $pin == 1 ]] && echo pinned || echo unpinned), $rows domains, ${duration} s + ${warmup} s warm-up per step, $repeat round(s)"
python3 - "$raw" "$info" "$levels" >"$out_dir/registry.txt" <<'EOF'
import json, statistics, sys
raw, info, levels = sys.argv[1], sys.argv[2], sys.argv[3].split()
rows = [json.loads(line) for line in open(raw) if line.strip()]
def median(label, key, conc=None):
    values = [r[key] for r in rows if r.get("label") == label and
              (conc is None or int(r.get("conc", r.get("c", 0))) == conc)]
    return statistics.median(values) if values else float("nan")
print(f"vireod registry benchmark: {info}")
print()
print("RDAP GET /domain/<name> from the database (medians of the rounds)")
print(f"{'c':>4} {'plain req/s':>12} {'tables req/s':>13} {'ratio':>6} {'plain p99':>10} {'tables p99':>11}")
verdicts = []
for c in map(int, levels):
    plain, tables = median("rdap_plain", "rps", c), median("rdap_tables", "rps", c)
    ratio = tables / plain if plain else float("nan")
    print(f"{c:>4} {plain:>12.0f} {tables:>13.0f} {ratio:>6.2f} "
          f"{median('rdap_plain', 'p99_us', c):>8.0f}us {median('rdap_tables', 'p99_us', c):>9.0f}us")
    verdicts.append((f"RDAP domain lookup with the tables >= 0.8 x without, c={c}", ratio >= 0.8))
print()
print("domains?name=ab* through the query path, c=16, MySQLConnections = 4, 100 results a page")
for label, what in (("search_first", "the first page"), ("search_pages", "every page in turn"),
                    ("search_small", "pages of 10")):
    print(f"  {what:<20} {median(label, 'pages_per_s'):>7.0f} pages/s  p50 {median(label, 'p50_us'):>6.0f} us"
          f"  p90 {median(label, 'p90_us'):>6.0f} us  p99 {median(label, 'p99_us'):>6.0f} us"
          f"  max {median(label, 'max_us'):>6.0f} us  errors {median(label, 'errors'):.0f}")
    verdicts.append((f"domains?name=ab* p99 <= 20 ms at c=16 ({what})",
                     median(label, "p99_us") <= 20000))
print()
for text, ok in verdicts:
    print(f"{'PASS' if ok else 'FAIL'}  {text}")
EOF
cat "$out_dir/registry.txt"
