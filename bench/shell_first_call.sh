#!/usr/bin/env bash
# Exec -> first bound call answered: the median of 10 cold starts. Each start is launched by
# WebKitWebDriver (the app's own --automation switch), and the clock runs from the session
# request until window.go.main.VPNHelper.Emit first resolves in the page. Automation exists only
# in builds with the development switch, so a release tree is measured through build/dev.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/automation_build.inc"
. "$root/bench/shell_xvfb.inc"
node "$root/bench/shell_first_call.mjs" "$dir/bin/qira-morvik-vpn" "${QM_BENCH_RUNS:-10}"
