#!/usr/bin/env bash
# Start-up of the release build without automation: exec -> window shown -> first bound call
# answered in the page, over 10 fresh starts (QM_BENCH_RUNS). Each start is a new process with
# fresh private data (HOME, XDG_* and LOCALAPPDATA under a new temp dir) on this script's own
# Xvfb display.
#
# The clock: a small launcher takes CLOCK_MONOTONIC right before execve() of the app (same
# pid, so nothing of the launcher's own start-up is counted); the app writes one line with the
# CLOCK_MONOTONIC stamps of the window's first map and of the page receiving its first bound-call
# answer ("start-up stamps" on standard error). The differences are the figures.
#
# The service is not started: UPSTREAM_URL points to a closed loopback port, so nothing the page
# asks of the network is answered (the first bound call does not need it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${QM_BUILD_DIR:-$root/build/release}
case $dir in /*) ;; *) dir=$root/$dir ;; esac
app=$dir/bin/qira-morvik-vpn
[ -x "$app" ] || { echo "skipped: $app is missing"; exit 0; }
runs=${QM_BENCH_RUNS:-10}
limit=${QM_BENCH_TIMEOUT:-20}  # seconds one start may take before it counts as failed
. "$root/bench/shell_xvfb.inc"

# A session bus of its own, as a desktop session has (without one GLib would try to autolaunch
# a bus through the display, which no desktop start pays).
dbus_pid=
dbus-daemon --config-file=/usr/share/dbus-1/session.conf --address="unix:dir=$bench_work" \
  --nofork --print-address=3 3>"$bench_work/bus" >/dev/null 2>&1 &
dbus_pid=$!
trap 'kill "$dbus_pid" 2>/dev/null; bench_cleanup' EXIT INT TERM
for _ in $(seq 1 100); do [ -s "$bench_work/bus" ] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$bench_work/bus")

# A loopback port nobody listens on.
closed_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
export UPSTREAM_URL="http://127.0.0.1:$closed_port/"

# The app admits one instance per login session (an abstract socket): with the rights to, each
# start gets a network namespace of its own (loopback only), so an instance someone else runs
# meanwhile does not turn the start into a second launch. The display and the bus are reached
# through their socket files.
isolate=()
if unshare --net true 2>/dev/null; then
  isolate=(unshare --net sh -c 'ip link set lo up 2>/dev/null || true; exec "$@"' isolate)
fi

launcher='import os, sys, time
out = open(sys.argv[1], "w")
t = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
out.write("%d\n" % t)
out.close()
os.execv(sys.argv[2], sys.argv[2:])'

tree() {  # pid and every descendant
  echo "$1"
  for c in $(ps -o pid= --ppid "$1"); do tree "$c"; done
}
hz=$(getconf CLK_TCK)

shown=() first=() cpu=()
run=0 failures=0
while [ "$run" -lt "$runs" ]; do
  d=$bench_work/run-$run-$failures
  mkdir -p "$d/home" "$d/config" "$d/data" "$d/cache" "$d/state" "$d/appdata" "$d/runtime"
  chmod 700 "$d/runtime"
  (
    export HOME=$d/home XDG_CONFIG_HOME=$d/config XDG_DATA_HOME=$d/data XDG_CACHE_HOME=$d/cache
    export XDG_STATE_HOME=$d/state XDG_RUNTIME_DIR=$d/runtime LOCALAPPDATA=$d/appdata
    exec "${isolate[@]}" python3 -c "$launcher" "$d/exec_ns" "$app"
  ) >"$d/stdout" 2>"$d/stderr" &
  pid=$!
  line=
  for _ in $(seq 1 $((limit * 50))); do
    line=$(grep -m1 'msg="start-up stamps"' "$d/stderr" 2>/dev/null || true)
    [ -n "$line" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.02
  done
  # CPU time of the app's processes so far (user + system, every thread): a figure the load
  # of the machine changes far less than the wall-clock ones.
  cpu_ticks=0 per_process=
  for p in $(tree "$pid"); do
    t=$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)
    cpu_ticks=$((cpu_ticks + ${t:-0}))
    name=$(sed -n 's/^Name:[[:space:]]*//p' "/proc/$p/status" 2>/dev/null || true)
    per_process+=" ${name:-?}:$(( ${t:-0} * 1000 / hz ))"
  done
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [ -z "$line" ] || [ ! -s "$d/exec_ns" ]; then
    failures=$((failures + 1))
    echo "run $run: no stamps line (stderr follows)"
    tail -n 5 "$d/stderr" | sed 's/^/    /'
    [ "$failures" -ge 3 ] && { echo "SUMMARY startup failed: no stamps line in 3 starts"; exit 1; }
    sleep 1  # e.g. another instance of the app was still running in this login session
    continue
  fi
  exec_ns=$(head -n1 "$d/exec_ns")
  shown_ns=$(sed -n 's/.* shown_ns=\([0-9]*\).*/\1/p' <<<"$line")
  first_ns=$(sed -n 's/.* first_answer_ns=\([0-9]*\).*/\1/p' <<<"$line")
  s=$(( (shown_ns - exec_ns) / 100000 )) f=$(( (first_ns - exec_ns) / 100000 ))  # 0.1 ms units
  c=$((cpu_ticks * 10000 / hz))
  shown+=("$s") first+=("$f") cpu+=("$c")
  printf 'run %2d: exec->shown %6.1f ms  exec->first-call %6.1f ms  cpu %6.1f ms (%s)\n' "$run" \
    "$(bc <<<"scale=1; $s/10")" "$(bc <<<"scale=1; $f/10")" "$(bc <<<"scale=1; $c/10")" \
    "${per_process# }"
  rm -rf "$d"
  run=$((run + 1))
  sleep 0.3
done

stats() {  # median min max in ms of the 0.1 ms values given
  printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {
    m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2
    printf "%.1f %.1f %.1f", m/10, v[1]/10, v[NR]/10 }'
}
read -r sm smin smax <<<"$(stats "${shown[@]}")"
read -r fm fmin fmax <<<"$(stats "${first[@]}")"
read -r cm cmin cmax <<<"$(stats "${cpu[@]}")"
echo "exec->shown      median $sm ms (min $smin, max $smax)"
echo "exec->first-call median $fm ms (min $fmin, max $fmax)"
echo "cpu of the app's processes until the first call: median $cm ms (min $cmin, max $cmax)"
echo "SUMMARY startup exec->shown ${sm}ms exec->first-call ${fm}ms median of $runs (min ${fmin} max ${fmax}) (goal <=250ms) cpu ${cm}ms load $(cut -d' ' -f1-3 /proc/loadavg)"
