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
# Before the app, a bare WebKitGTK anchor is built and measured the same way (see below).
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

# measure <binary> <runs> <label>: fills shown, first and cpu (0.1 ms units), one line per start.
measure() {
  local bin=$1 n=$2 label=$3 run=0 failures=0 d pid line cpu_ticks per_process p t name
  local exec_ns shown_ns first_ns s f c
  shown=() first=() cpu=()
  while [ "$run" -lt "$n" ]; do
    d=$bench_work/$label-$run-$failures
    mkdir -p "$d/home" "$d/config" "$d/data" "$d/cache" "$d/state" "$d/appdata" "$d/runtime"
    chmod 700 "$d/runtime"
    (
      export HOME=$d/home XDG_CONFIG_HOME=$d/config XDG_DATA_HOME=$d/data XDG_CACHE_HOME=$d/cache
      export XDG_STATE_HOME=$d/state XDG_RUNTIME_DIR=$d/runtime LOCALAPPDATA=$d/appdata
      exec "${isolate[@]}" python3 -c "$launcher" "$d/exec_ns" "$bin"
    ) >"$d/stdout" 2>"$d/stderr" &
    pid=$!
    line=
    for _ in $(seq 1 $((limit * 50))); do
      line=$(grep -m1 'msg="start-up stamps"' "$d/stderr" 2>/dev/null || true)
      [ -n "$line" ] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.02
    done
    # CPU time of the processes so far (user + system, every thread): a figure the load of the
    # machine changes far less than the wall-clock ones.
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
      echo "$label run $run: no stamps line (stderr follows)"
      tail -n 5 "$d/stderr" | sed 's/^/    /'
      [ "$failures" -ge 3 ] && return 1
      sleep 1  # e.g. another instance of the app was still running in this login session
      continue
    fi
    exec_ns=$(head -n1 "$d/exec_ns")
    shown_ns=$(sed -n 's/.* shown_ns=\([0-9]*\).*/\1/p' <<<"$line")
    first_ns=$(sed -n 's/.* first_answer_ns=\([0-9]*\).*/\1/p' <<<"$line")
    s=$(( (shown_ns - exec_ns) / 100000 )) f=$(( (first_ns - exec_ns) / 100000 ))  # 0.1 ms units
    c=$((cpu_ticks * 10000 / hz))
    shown+=("$s") first+=("$f") cpu+=("$c")
    printf '%s run %2d: exec->shown %6.1f ms  exec->first-call %6.1f ms  cpu %6.1f ms (%s)\n' \
      "$label" "$run" "$(bc <<<"scale=1; $s/10")" "$(bc <<<"scale=1; $f/10")" \
      "$(bc <<<"scale=1; $c/10")" "${per_process# }"
    rm -rf "$d"
    run=$((run + 1))
    sleep 0.3
  done
}

stats() {  # median min max in ms of the 0.1 ms values given
  printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {
    m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2
    printf "%.1f %.1f %.1f", m/10, v[1]/10, v[NR]/10 }'
}
# The anchor: a bare WebKitGTK window whose one-line page posts one message at once, built here
# against the same WebKitGTK (same display, bus, fresh data). It shows what WebKit's own three
# processes cost on this machine before any page of ours runs.
anchor=
if [ "${QM_BENCH_ANCHOR:-1}" = 1 ] && command -v cc >/dev/null &&
   pkg-config --exists webkit2gtk-4.1 2>/dev/null; then
  cat >"$bench_work/anchor.c" <<'C'
#include <gtk/gtk.h>
#include <stdio.h>
#include <time.h>
#include <webkit2/webkit2.h>
static long long now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}
static long long shown;
static gboolean on_map(GtkWidget *w, GdkEvent *e, gpointer d) {
  if (!shown) shown = now();
  return FALSE;
}
static void on_message(WebKitUserContentManager *m, WebKitJavascriptResult *r, gpointer d) {
  static int once;
  if (once++) return;
  fprintf(stderr, "msg=\"start-up stamps\" shown_ns=%lld first_answer_ns=%lld\n", shown, now());
}
int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  WebKitUserContentManager *ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::m", G_CALLBACK(on_message), NULL);
  webkit_user_content_manager_register_script_message_handler(ucm, "m");
  WebKitSettings *s = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget *v = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm,
                                         "settings", s, NULL));
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(v),
      "<!doctype html><p>anchor</p><script>window.webkit.messageHandlers.m.postMessage(1)</script>",
      "about:blank");
  GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w), 520, 700);
  gtk_container_add(GTK_CONTAINER(w), v);
  g_signal_connect(w, "map-event", G_CALLBACK(on_map), NULL);
  gtk_widget_show_all(w);
  gtk_main();
  return 0;
}
C
  # shellcheck disable=SC2046
  if cc -O2 -o "$bench_work/anchor" "$bench_work/anchor.c" \
       $(pkg-config --cflags --libs webkit2gtk-4.1) 2>/dev/null &&
     measure "$bench_work/anchor" "${QM_BENCH_ANCHOR_RUNS:-5}" anchor; then
    read -r am _ _ <<<"$(stats "${first[@]}")"
    read -r acm _ _ <<<"$(stats "${cpu[@]}")"
    anchor=" anchor bare-webkit exec->message ${am}ms cpu ${acm}ms"
    echo "bare WebKitGTK anchor: exec->message median $am ms, cpu median $acm ms"
  fi
fi

measure "$app" "$runs" app || { echo "SUMMARY startup failed: no stamps line in 3 starts"; exit 1; }
read -r sm smin smax <<<"$(stats "${shown[@]}")"
read -r fm fmin fmax <<<"$(stats "${first[@]}")"
read -r cm cmin cmax <<<"$(stats "${cpu[@]}")"
echo "exec->shown      median $sm ms (min $smin, max $smax)"
echo "exec->first-call median $fm ms (min $fmin, max $fmax)"
echo "cpu of the app's processes until the first call: median $cm ms (min $cmin, max $cmax)"
echo "SUMMARY startup exec->shown ${sm}ms exec->first-call ${fm}ms median of $runs (min ${fmin} max ${fmax}) (goal <=250ms) cpu ${cm}ms${anchor} load $(cut -d' ' -f1-3 /proc/loadavg)"
