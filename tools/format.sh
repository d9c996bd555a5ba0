#!/usr/bin/env bash
# format.sh        rewrites every C and C++ file of the tree in the project's style
# format.sh check  lists the files that differ from it and fails if there are any
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' '*.c')
if [[ ${1:-} == check ]]; then
  bad=()
  for file in "${files[@]}"; do
    [[ -f $file ]] || continue
    clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || bad+=("$file")
  done
  if ((${#bad[@]})); then
    printf 'format: differs from clang-format (run make format): %s\n' "${bad[@]}" >&2
    exit 1
  fi
else
  clang-format -i "${files[@]}"
fi
