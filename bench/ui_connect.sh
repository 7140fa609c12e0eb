#!/usr/bin/env bash
# Click → "connected" in the real window with both stand-ins answering at once: the median of
# several connects (QM_BENCH_RUNS, default 7), with the median time of each step of the flow so
# the client's own overhead is visible. Needs a build with the development switch (automation).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${QM_BUILD_DIR:-$root/build/release}
if ! grep -q '^QM_DEVELOPMENT:BOOL=ON' "$dir/CMakeCache.txt" 2>/dev/null; then
  if [ -x "$root/build/dev/bin/qira-morvik-vpn" ]; then
    echo "(measured with build/dev: $dir has no automation switch)"
    dir=$root/build/dev
  else
    echo "skipped: needs a build with the development switch (cmake --preset dev)"
    exit 0
  fi
fi
. "$root/bench/shell_xvfb.inc"
QM_BUILD_DIR="$dir" node "$root/bench/ui_connect.mjs" "${QM_BENCH_RUNS:-7}"
