#!/usr/bin/env bash
# condenseCoreLog over a generated 11 MiB core log, timed inside the real window (the page's own
# script engine): median of several runs (QM_BENCH_RUNS, default 7) on the page's thread and through
# the report path's worker (in a page of Vite's dev server), and the condensed size. Needs a build
# with the development switch (automation) and the UI's node_modules (to bundle the module).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/automation_build.inc"
. "$root/scripts/node-env.sh"
. "$root/bench/shell_xvfb.inc"
QM_BUILD_DIR="$dir" node "$root/bench/ui_condense.mjs" "${QM_BENCH_RUNS:-7}"
