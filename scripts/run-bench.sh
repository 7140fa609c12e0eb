#!/usr/bin/env bash
# Runs every benchmark of a build tree (default build/release) and every comparison script.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/release}
# Configure writes the flags in the form the tree's benchmark library accepts.
flags_file=$dir/bench/benchmark-flags
flags=()
if compgen -G "$dir/bin/*_bench" >/dev/null; then
  if [ ! -f "$flags_file" ]; then
    echo "$flags_file is missing: configure $dir again (make bench does)" >&2
    exit 1
  fi
  read -ra flags < "$flags_file"
fi
for b in "$dir"/bin/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "${flags[@]}"
done
for s in bench/*.sh; do
  [ -x "$s" ] || continue
  echo "== $s"
  QM_BUILD_DIR="$dir" "$s"
done
