#!/usr/bin/env bash
# Fails when a folder of src/ includes a header of a folder it may not use:
# the layers run one way, as the code map (docs/architecture.md) and
# src/CMakeLists.txt say. Each folder may include its own headers and those
# of the folders listed for it (and what those may include).
#
#   tools/check-layers.sh [SRC_DIR]
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/../src" && pwd)}

# folder -> the folders it builds on directly
declare -A uses=(
  [common]=""
  [logging]="common"
  [config]="common"
  [net]="common"
  [metrics]="common"
  [lookup]="config logging common"
  [http]="net"
  [query]="lookup metrics net"
  [listener]="net"
  [whois]="query listener"
  [rdap]="query http"
  [service]="whois rdap"
)

# The closure: everything a folder may reach.
declare -A reach
closure() {
  local folder=$1 out="" next
  for next in ${uses[$folder]}; do out+=" $next $(closure "$next")"; done
  echo "$out"
}
for folder in "${!uses[@]}"; do reach[$folder]="$folder $(closure "$folder")"; done

status=0
for dir in "$src"/*/; do
  folder=$(basename "$dir")
  if [[ -z ${reach[$folder]+set} ]]; then
    echo "check-layers: src/$folder is not in the table of layers" >&2
    status=1
    continue
  fi
  while IFS=: read -r file line include; do
    used=${include%%/*}
    [[ " ${reach[$folder]} " == *" $used "* ]] && continue
    echo "check-layers: ${file#"$src"/}:$line: src/$folder may not include \"$include\"" >&2
    status=1
  done < <(grep -HnoE '^#include "[a-z_]+/[^"]+"' "$dir"* | sed -E 's/#include "([^"]+)"/\1/')
done
exit $status
