#!/usr/bin/env bash
# Click → "connected" in the real window with both stand-ins answering at once, with a node picked
# by hand and with "最佳位置" (the automatic choice first): the median of several connects of each
# (QM_BENCH_RUNS, default 7), with the median time of each step of the flow so the client's own
# overhead is visible. Needs a build with the development switch (automation).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/automation_build.inc"
. "$root/bench/shell_xvfb.inc"
QM_BUILD_DIR="$dir" node "$root/bench/ui_connect.mjs" "${QM_BENCH_RUNS:-7}"
