#!/usr/bin/env bash
# Total PSS of the app's processes at idle (the main process, WebKitWebProcess and
# WebKitNetworkProcess): starts the app on a private Xvfb display, waits for it to settle, then
# sums Pss over the process tree from /proc/<pid>/smaps_rollup.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${QM_BUILD_DIR:-$root/build/release}
app=$dir/bin/qira-morvik-vpn
[ -x "$app" ] || { echo "skipped: $app is missing"; exit 0; }
. "$root/bench/shell_xvfb.inc"
settle=${QM_BENCH_SETTLE:-8}

"$app" >/dev/null 2>&1 &
pid=$!
sleep "$settle"
tree() {  # pid and every descendant
  echo "$1"
  for c in $(ps -o pid= --ppid "$1"); do tree "$c"; done
}
total=0
for p in $(tree "$pid"); do
  kb=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
  name=$(tr '\0' ' ' < "/proc/$p/cmdline" 2>/dev/null | awk '{print $1}' | xargs -r basename)
  printf '  %-28s pid %-7s %7d kB\n' "$name" "$p" "${kb:-0}"
  total=$((total + ${kb:-0}))
done
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
echo "idle PSS of the app's processes: $((total / 1024)) MB ($total kB) after ${settle}s"
