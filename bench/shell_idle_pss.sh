#!/usr/bin/env bash
# Idle PSS of the app's processes (the main process, WebKitWebProcess, WebKitNetworkProcess), per
# process and in total, signed in on the home screen: (a) disconnected and (b) connected to the
# `sbox` stand-in, against the service stand-in, on a private Xvfb display. Then the same page in
# Chromium's app mode as the anchor.
#
# The release build has no automation, so the member is signed in once with the development
# build through WebDriver into this run's app data (the session is restored from local storage
# at start); the release build then starts on the same data and opens on home. Connecting is a
# real click (xdotool) on the connect button, at the position the development run read from
# the page. PSS comes from /proc/<pid>/smaps_rollup once the processes have settled; the largest
# mappings of each process (from smaps) follow each reading. The summary's main/web/net split is
# the disconnected reading.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${QM_BUILD_DIR:-$root/build/release}
dev=${QM_DEV_BUILD_DIR:-$root/build/dev}
app=$dir/bin/qira-morvik-vpn
[ -x "$app" ] || { echo "skipped: $app is missing"; exit 0; }
if [ ! -x "$dev/bin/qira-morvik-vpn" ]; then
  echo "skipped: needs a development build to sign in with ($dev, cmake --preset dev)"
  exit 0
fi
for tool in xdotool node; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (scripts/install-deps.sh)"; exit 0; }
done
. "$root/scripts/node-env.sh"
. "$root/bench/shell_xvfb.inc"
settle=${QM_BENCH_SETTLE:-10}

# Every process this script starts, killed with its descendants on exit.
started=()
descendants() { for c in $(ps -o pid= --ppid "$1" 2>/dev/null); do echo "$c"; descendants "$c"; done; }
stop_tree() {
  local all
  all="$1 $(descendants "$1")"
  kill -TERM $all 2>/dev/null || true
  for _ in $(seq 1 50); do
    kill -0 $all 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL $all 2>/dev/null || true
}
pss_cleanup() {
  for p in "${started[@]}"; do stop_tree "$p"; done
  bench_cleanup
}
trap pss_cleanup EXIT INT TERM

kb() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
# The largest mappings of a process by PSS, grouped by file ("[anon]" for anonymous memory).
big_mappings() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { f = ($6 == "" ? "[anon]" : $6); n = split(f, parts, "/"); f = parts[n] }
       /^Pss:/ { pss[f] += $2 }
       END { for (f in pss) if (pss[f] >= 2048) printf "%d %s\n", pss[f], f }' "/proc/$1/smaps" 2>/dev/null |
    sort -rn | head -n "${2:-6}" | awk '{ printf "      %6.1f MB  %s\n", $1 / 1024, $2 }'
}
# PSS splits a shared page among every process on the machine that maps it: another WebKit
# program running meanwhile (a test, a second build) makes WebKit's libraries look cheaper.
# Prints the other processes (not in the tree of $1, not our Xvfb) that map the tree's WebKit or
# LLVM libraries.
sharers() {
  local tree libs p m
  tree=" $1 $(descendants "$1" | tr '\n' ' ') "
  libs=$(for p in $tree; do grep -o '/[^ ]*\(libwebkit2gtk\|libLLVM\)[^ ]*' "/proc/$p/maps" 2>/dev/null || true; done | sort -u)
  [ -n "$libs" ] || return 0
  for m in $(grep -lF "$libs" /proc/[0-9]*/maps 2>/dev/null); do
    p=${m#/proc/}; p=${p%/maps}
    [[ "$tree" == *" $p "* || "$p" == "$bench_xvfb" ]] || echo "$p:$(cat "/proc/$p/comm" 2>/dev/null)"
  done
}
# Prints each process of the app's tree and sets main_kb, web_kb, net_kb, total_kb, webs.
measure() {
  local label=$1 pid=$2 p name k before others
  main_kb=0 web_kb=0 net_kb=0 other_kb=0 webs=0
  echo "-- $label"
  before=$(sharers "$pid")
  for p in $pid $(descendants "$pid"); do
    name=$(cat "/proc/$p/comm" 2>/dev/null || echo gone)
    k=$(kb "$p")
    k=${k:-0}
    case "$name" in
      WebKitWebProces*) web_kb=$((web_kb + k)); webs=$((webs + 1)) ;;
      WebKitNetworkPr*) net_kb=$((net_kb + k)) ;;
      *) if [ "$p" = "$pid" ]; then main_kb=$k; else other_kb=$((other_kb + k)); fi ;;
    esac
    printf '  %-18s pid %-7s %7.1f MB\n' "$name" "$p" "$(echo "$k / 1024" | bc -l)"
    big_mappings "$p"
  done
  total_kb=$((main_kb + web_kb + net_kb + other_kb))
  others=$(printf '%s\n%s\n' "$before" "$(sharers "$pid")" | sed '/^$/d' | sort -u | cut -d: -f2 | tr '\n' ' ')
  [ -z "$others" ] || echo "  note: other processes mapped WebKit or LLVM during this reading ($others): figures are lower than on a quiet machine"
  if [ "$webs" -gt 0 ]; then
    printf '  total %.1f MB (main %.1f, web %.1f in %d process(es), net %.1f)\n' \
      "$(echo "$total_kb / 1024" | bc -l)" "$(echo "$main_kb / 1024" | bc -l)" \
      "$(echo "$web_kb / 1024" | bc -l)" "$webs" "$(echo "$net_kb / 1024" | bc -l)"
  else
    printf '  total %.1f MB\n' "$(echo "$total_kb / 1024" | bc -l)"
  fi
}
mb() { printf '%.0f' "$(echo "$1 / 1024" | bc -l)"; }
# QM_PSS_SHOTS=<dir>: an image of the whole display after each reading, to see what was
# measured (X window dump; view it with `xwud -in <file>`).
shot() {
  [ -n "${QM_PSS_SHOTS:-}" ] && command -v xwd >/dev/null || return 0
  mkdir -p "$QM_PSS_SHOTS"
  xwd -root -silent -out "$QM_PSS_SHOTS/$1.xwd" || true
}

# The service stand-in on a free loopback port.
svc_out=$bench_work/service.out
"$root/tools/service/service.sh" --port 0 --quiet >"$svc_out" 2>/dev/null &
started+=($!)
for _ in $(seq 1 150); do grep -q '^SERVICE_URL=' "$svc_out" && break; sleep 0.1; done
UPSTREAM_URL=$(sed -n 's/^SERVICE_URL=//p' "$svc_out" | head -1)
[ -n "$UPSTREAM_URL" ] || { echo "the service stand-in did not start"; exit 1; }
export UPSTREAM_URL

# Sign in with the development build (its own single-instance scope).
info=$bench_work/signin.json
QM_INSTANCE_SUFFIX="$QM_INSTANCE_SUFFIX-signin" QM_BUILD_DIR="$dev" \
  node "$root/bench/shell_idle_pss.mjs" "$dev/bin/qira-morvik-vpn" "$info"
read -r bx by < <(node -e 'const i = require(process.argv[1]); console.log(i.x, i.y)' "$info")

# The core-helper stand-in as root on the session's pipe (a release build trusts a root peer).
sbox_log=$bench_work/sbox.log
"$dir/bin/sbox" >"$sbox_log" 2>&1 &
sbox=$!
started+=($sbox)

sleep 0.5
if grep -q 'cannot serve' "$sbox_log"; then
  echo "note: the session's helper pipe is served by another process (another run?): $(tail -1 "$sbox_log")"
fi

"$app" >"$bench_work/app.log" 2>&1 &
apid=$!
started+=($apid)
sleep "$settle"
kill -0 "$apid" 2>/dev/null || { echo "the app ended early:"; tail -5 "$bench_work/app.log"; exit 1; }
measure "signed in, home, disconnected (after ${settle}s)" "$apid"
shot disconnected
d_total=$total_kb d_main=$main_kb d_web=$web_kb d_net=$net_kb d_webs=$webs

# Connect: a real click where the development run found the button.
wid=$(xdotool search --sync --onlyvisible --pid "$apid" 2>/dev/null | head -1)
xdotool mousemove --window "$wid" "$bx" "$by" click 1
connected=0
for _ in $(seq 1 300); do
  if grep -q 'tunnel opened' "$sbox_log" 2>/dev/null; then connected=1; break; fi
  sleep 0.1
done
sleep "$settle"
measure "signed in, home, connected=$connected (after ${settle}s)" "$apid"
shot connected
c_total=$total_kb c_main=$main_kb c_web=$web_kb c_net=$net_kb
stop_tree "$apid"
stop_tree "$sbox"

# The anchor: the same UI in Chromium's app mode (API calls relayed to the service stand-in), its
# local storage seeded with the same session.
chromium_mb=n/a
if command -v chromium >/dev/null; then
  port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close() })')
  node "$root/bench/chromium_serve.mjs" "$dir/ui-dist" "$port" >/dev/null 2>&1 &
  started+=($!)
  profile=$bench_work/chromium
  chromium --app="http://127.0.0.1:$port/" --user-data-dir="$profile" --no-first-run \
    --no-default-browser-check --password-store=basic --remote-debugging-port=0 \
    $([ "$(id -u)" = 0 ] && echo --no-sandbox) >/dev/null 2>&1 &
  cpid=$!
  started+=($cpid)
  for _ in $(seq 1 100); do [ -s "$profile/DevToolsActivePort" ] && break; sleep 0.1; done
  screen=$(node "$root/bench/chromium_seed.mjs" "$(head -1 "$profile/DevToolsActivePort")" "$info" || echo unknown)
  sleep "$settle"
  measure "chromium --app, page: $screen (after ${settle}s)" "$cpid"
  shot chromium
  chromium_mb=$(mb "$total_kb")
else
  echo "chromium is missing (scripts/install-deps.sh): no anchor"
fi

echo "web processes: $d_webs"
echo "SUMMARY pss disconnected $(mb "$d_total")MB connected $(mb "$c_total")MB (main $(mb "$d_main")MB web $(mb "$d_web")MB net $(mb "$d_net")MB) chromium-app ${chromium_mb}MB (goal <=160MB)"
