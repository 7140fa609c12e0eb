#!/usr/bin/env bash
# Runs every benchmark of a build tree (default build/release) and every comparison script.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/release}
for b in "$dir"/bin/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.5s || "$b"
done
for s in bench/*.sh; do
  [ -x "$s" ] || continue
  echo "== $s"
  QM_BUILD_DIR="$dir" "$s"
done
