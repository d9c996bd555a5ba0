#!/usr/bin/env bash
# Runs every fuzz target for SECONDS each, one per CPU at a time (FUZZ_JOBS
# to change that), and fails when any of them found a failure.
#
# usage: fuzz/run.sh BUILD_DIR SECONDS
#
# A target starts from its committed seeds, fuzz/corpus/<target>, and from
# what earlier runs found, fuzz/corpus-work/<target> (git-ignored). libFuzzer
# writes new inputs only into the first corpus directory it is given, so the
# committed seeds are read, never changed. Crashing inputs and logs go to
# fuzz/corpus-work/ as well.
set -euo pipefail

if [[ $# -ne 2 || ! $2 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$here/corpus-work
mkdir -p "$work/crashes"

# Undefined behaviour aborts (-fno-sanitize-recover); show where it happened.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

# One target: its report line on success; on failure the end of its log,
# the crashing input and how to reproduce it, and a non-zero status.
fuzz_one() {
  local target=$1 binary=$build/fuzz/$1 log=$work/$1.log status=0 input done_line
  mkdir -p "$work/$target"
  "$binary" "$work/$target" "$here/corpus/$target" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/crashes/$target-" >"$log" 2>&1 || status=$?
  if [[ $status -ne 0 ]]; then
    {
      tail -n 60 "$log"
      input=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
      echo
      echo "fuzz: $target FAILED (exit $status); full log: $log"
      if [[ -n $input ]]; then
        echo "fuzz: crashing input: $input"
        echo "fuzz: reproduce with: $binary $input"
      fi
    } >&2
    return 1
  fi
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)
  echo "fuzz: $target ok, ${seconds}s:" \
    "$(sed -nE 's/.*(cov: [0-9]+ ft: [0-9]+ corp: [^ ]+).*(exec\/s: [0-9]+).*/\1 \2/p' <<<"$done_line")"
}

targets=()
for source in "$here"/fuzz_*.cpp; do
  target=$(basename "$source" .cpp)
  if [[ ! -x $build/fuzz/$target ]]; then
    echo "fuzz: $build/fuzz/$target is missing; configure $1 with -DVIREOD_FUZZ=ON and build it" >&2
    exit 1
  fi
  targets+=("$target")
done

# One target per CPU at a time: each is single-threaded.
jobs=${FUZZ_JOBS:-$(nproc)}
failed=0
running=0
for target in "${targets[@]}"; do
  if (( running >= jobs )); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  running=$((running + 1))
done
while (( running > 0 )); do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
