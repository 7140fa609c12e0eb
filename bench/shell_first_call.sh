#!/usr/bin/env bash
# Exec -> first bound call answered: the median of 10 cold starts. Each start is launched by
# WebKitWebDriver (the app's own --automation switch), and the clock runs from the session
# request until window.go.main.VPNHelper.Emit first resolves in the page. Automation exists only
# in builds with the development switch, so a release tree is measured through build/dev.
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
node "$root/bench/shell_first_call.mjs" "$dir/bin/qira-morvik-vpn" "${QM_BENCH_RUNS:-10}"
