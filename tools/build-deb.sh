#!/usr/bin/env bash
# Builds the Debian package vireod from this tree with
# `dpkg-buildpackage -us -uc -b` and puts vireod_<version>_<arch>.deb (and its
# dbgsym package, .buildinfo and .changes) into OUT, default dist/.
#
#   tools/build-deb.sh [OUT]
#
# The build runs in a copy of the tree under OUT: the tree stays clean, and
# nothing lands in its parent directory, where dpkg-buildpackage writes its
# results. The copy holds what git would commit (tracked and new files, no
# ignored ones), so uncommitted edits are built too. Jobs: DEB_BUILD_OPTIONS
# parallel=N if given, else JOBS, else the number of CPUs.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-$root/dist}
mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=$(mktemp -d "$out/.build.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/vireod"

if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do
      # A tracked file deleted in the tree is not built.
      [[ -e $root/$file || -L $root/$file ]] && printf '%s\0' "$file"
    done |
    tar -C "$root" --null --no-recursion -T - -cf - | tar -C "$stage/vireod" -xf -
else
  tar -C "$root" --exclude='./build*' --exclude=./dist --exclude=./.git \
    --exclude="./${out#"$root"/}" -cf - . | tar -C "$stage/vireod" -xf -
fi

case " ${DEB_BUILD_OPTIONS:-} " in
  *" parallel="*) ;;
  *) export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=${JOBS:-$(nproc)}" ;;
esac
(cd "$stage/vireod" && dpkg-buildpackage -us -uc -b)

shopt -s nullglob
results=("$stage"/*.deb "$stage"/*.ddeb "$stage"/*.buildinfo "$stage"/*.changes)
mv -f "${results[@]}" "$out/"
for file in "${results[@]}"; do echo "build-deb: $out/${file##*/}"; done
