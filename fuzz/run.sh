#!/usr/bin/env bash
# Runs every fuzz target for SECONDS each and stops at the first failure.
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

for source in "$here"/fuzz_*.cpp; do
  target=$(basename "$source" .cpp)
  binary=$build/fuzz/$target
  if [[ ! -x $binary ]]; then
    echo "fuzz: $binary is missing; configure $1 with -DVIREOD_FUZZ=ON and build it" >&2
    exit 1
  fi
  mkdir -p "$work/$target"
  log=$work/$target.log
  status=0
  "$binary" "$work/$target" "$here/corpus/$target" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/crashes/$target-" >"$log" 2>&1 || status=$?

  if [[ $status -ne 0 ]]; then
    tail -n 60 "$log" >&2
    input=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
    echo >&2
    echo "fuzz: $target FAILED (exit $status); full log: $log" >&2
    if [[ -n $input ]]; then
      echo "fuzz: crashing input: $input" >&2
      echo "fuzz: reproduce with: $binary $input" >&2
    fi
    exit 1
  fi
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)
  echo "fuzz: $target ok, ${seconds}s:" \
    "$(sed -nE 's/.*(cov: [0-9]+ ft: [0-9]+ corp: [^ ]+).*(exec\/s: [0-9]+).*/\1 \2/p' <<<"$done_line")"
done
