#!/usr/bin/env bash
# The installed package at work, as a member meets it. run.sh starts this script as root inside a
# network and mount namespace of its own (`unshare --net --mount`), after installing the package
# and copying the `sbox` stand-in into the helper's place. Nothing here reaches the machine's
# own system bus, sockets or files:
# - loopback only: the helper's pipe (an abstract socket), its command port 8964 and the service
#   stand-in are private to this run, whatever else runs on the machine;
# - a private system bus at the usual path (a tmpfs over /run/dbus) with its own polkit daemon,
#   which reads the installed action;
# - a test member account (`qmpkgtest`) that exists only here: copies of /etc/passwd and
#   /etc/group with its line are mounted over the real ones, so pkexec, polkit and the helper
#   see an ordinary user whose home is in this run's folder.
# Prints one "ok - ..." or "not ok - ..." line per check (details as "#" lines).
# Environment: QM_ROOT (the repository), QM_WORK (this run's folder), QM_VERSION, QM_TEST_UID.
set -uo pipefail
root=${QM_ROOT:?}
work=${QM_WORK:?}
version=${QM_VERSION:?}
uid=${QM_TEST_UID:?}
user=qmpkgtest
action=com.qiramorvik.vpn.start-core
helper=/usr/lib/qira-morvik-vpn/sbox
ui_py=$root/tests/package/ui.py

ok() { echo "ok - $1"; }
notok() {
  echo "not ok - $1"
  [ -n "${2:-}" ] && printf '%s\n' "$2" | tail -n 40 | sed 's/^/#   /'
  return 0
}
# check <name> <command...>: the command's output is shown only when it fails.
check() {
  local name=$1 out
  shift
  # In this shell (a check may set variables), its output kept aside for a failure.
  if "$@" >"$work/check.out" 2>&1; then ok "$name"; else notok "$name" "$(cat "$work/check.out")"; fi
}
poll() {  # <tenths of a second> <command...>
  local n=$1
  shift
  for _ in $(seq 1 "$n"); do "$@" && return 0; sleep 0.1; done
  return 1
}

started=()
own_ns=$(readlink /proc/self/ns/net)
made_run_dbus=0
cleanup() {
  # QM_PACKAGE_HOLD=<file>: keep everything running while the file exists (to look inside with
  # nsenter --target <pid of this script> --net --mount).
  while [ -n "${QM_PACKAGE_HOLD:-}" ] && [ -e "$QM_PACKAGE_HOLD" ]; do sleep 1; done
  for p in "${started[@]}"; do kill -TERM "$p" 2>/dev/null; done
  sleep 0.5
  # What those started in turn (web processes, the accessibility bus, the helper that pkexec
  # started as root) lives in this network namespace too, and nothing else does.
  local d p
  for d in /proc/[0-9]*; do
    p=${d#/proc/}
    [ "$p" = "$$" ] || [ "$p" = "$BASHPID" ] && continue
    [ "$(readlink "$d/ns/net" 2>/dev/null)" = "$own_ns" ] && kill -KILL "$p" 2>/dev/null
  done
  umount /run/dbus /etc/passwd /etc/group /etc/polkit-1/rules.d 2>/dev/null
  [ "$made_run_dbus" = 1 ] && rmdir /run/dbus 2>/dev/null
  return 0
}
trap cleanup EXIT

# --- The namespace: loopback, a private /run/dbus, the test account, an empty rules folder.
ip link set lo up
[ -d /run/dbus ] || { mkdir -p /run/dbus && made_run_dbus=1; }
mount -t tmpfs -o mode=0755 tmpfs /run/dbus
mkdir -p "$work/etc" "$work/rules" "$work/runtime" "$work/home"
cp /etc/passwd "$work/etc/passwd"
cp /etc/group "$work/etc/group"
echo "$user:x:$uid:$uid:package test member:$work/home:/bin/sh" >>"$work/etc/passwd"
echo "$user:x:$uid:" >>"$work/etc/group"
mount --bind "$work/etc/passwd" /etc/passwd
mount --bind "$work/etc/group" /etc/group
mount --bind "$work/rules" /etc/polkit-1/rules.d
chown "$uid:$uid" "$work/home" "$work/runtime"
chmod 0700 "$work/runtime"

# Runs a command as the test member, with a clean environment like a desktop session's. In the
# background (`as_user ... &` would fork a subshell) start "${user_cmd[@]}" instead: its pid is
# the program's.
display=
session_bus=
user_cmd=()
set_user_cmd() {
  user_cmd=(setpriv --reuid="$uid" --regid="$uid" --clear-groups
    env -i HOME="$work/home" USER="$user" LOGNAME="$user" SHELL=/bin/sh
    PATH=/usr/local/bin:/usr/bin:/bin XDG_RUNTIME_DIR="$work/runtime" LANG=C.UTF-8
    ${display:+DISPLAY=$display} ${session_bus:+DBUS_SESSION_BUS_ADDRESS=$session_bus})
}
set_user_cmd
as_user() { "${user_cmd[@]}" "$@"; }

# --- The system bus and the polkit daemon.
cat >"$work/system-bus.conf" <<'EOF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$work/system-bus.conf" --nofork --print-address=3 3>"$work/system-bus" \
  >/dev/null 2>"$work/system-bus.log" &
started+=($!)
poll 50 test -s "$work/system-bus"
polkitd=
start_polkitd() {
  /usr/lib/polkit-1/polkitd --no-debug >>"$work/polkitd.log" 2>&1 &
  polkitd=$!
  started+=($polkitd)
  poll 100 pkaction --action-id "$action" >/dev/null 2>&1
}
start_polkitd

# --- The authorisation policy as polkit reads it.
policy_fields() {
  local out
  out=$(pkaction --action-id "$action" --verbose) || return 1
  echo "$out"
  grep -q "^  implicit active: *auth_admin_keep$" <<<"$out" &&
    grep -q "^  implicit inactive: *auth_admin$" <<<"$out" &&
    grep -q "^  implicit any: *auth_admin$" <<<"$out" &&
    grep -q "^  annotation: *org.freedesktop.policykit.exec.path -> $helper$" <<<"$out" &&
    grep -q "^  message: *Qira Morvik VPN needs to start its network core (sbox)" <<<"$out"
}
check "pkaction shows the action: auth_admin_keep for an active session, the helper's path, our message" policy_fields

# What the authorisation dialog says when the client raises the helper. The client calls
# `pkexec --disable-internal-agent <helper>` and the desktop's agent shows the action's message in
# the member's language; pkttyagent is such an agent (on a terminal). Nobody types a password,
# so the helper must not run.
prompt_says() {  # <LANG> <message>
  local out
  # The agent serves this shell; pkexec asks on behalf of its parent, the same shell.
  out=$(as_user env LANG="$1" timeout 20 script -qec "sh -c '
    fifo=\$(mktemp -u); mkfifo \$fifo
    pkttyagent --process \$\$ --notify-fd 3 3>\$fifo & cat \$fifo >/dev/null; rm -f \$fifo
    pkexec --disable-internal-agent $helper version'" /dev/null </dev/null 2>&1)
  echo "$out"
  grep -qF "AUTHENTICATING FOR $action" <<<"$out" && grep -qF "$2" <<<"$out" &&
    ! grep -q "sbox version" <<<"$out"
}
check "the authorisation prompt for $helper shows our message (English)" \
  prompt_says C.UTF-8 "Qira Morvik VPN needs to start its network core (sbox) to set up the VPN network interface."
check "the authorisation prompt for $helper shows our message (Simplified Chinese)" \
  prompt_says zh_CN.UTF-8 "Qira Morvik VPN 需要启动它的网络核心（sbox）来建立 VPN 网络接口。"

# From here on the administrator has authorised the test member for this action (what typing
# the password in the dialog does), so the client's own pkexec call starts the helper.
cat >"$work/rules/50-qira-morvik-vpn-package-test.rules" <<EOF
polkit.addRule(function (action, subject) {
  if (action.id == "$action" && subject.user == "$user") return polkit.Result.YES;
});
EOF
kill -TERM "$polkitd"
wait "$polkitd" 2>/dev/null
start_polkitd

# --- A desktop: display, session bus (with the accessibility bus it starts on demand).
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
started+=($!)
poll 100 test -s "$work/display"
display=":$(head -n1 "$work/display")"
set_user_cmd
"${user_cmd[@]}" dbus-daemon --session --address="unix:path=$work/runtime/bus" --nofork >/dev/null 2>&1 &
started+=($!)
poll 50 test -S "$work/runtime/bus"
session_bus="unix:path=$work/runtime/bus"
set_user_cmd

check "the menu entry is listed with its icon" as_user /usr/bin/python3 "$ui_py" - menu qira-morvik-vpn.desktop qira-morvik-vpn

# --- The service stand-in on this namespace's loopback.
"$root/tools/service/service.sh" --port 0 >"$work/service.out" 2>"$work/service.log" &
started+=($!)
poll 300 grep -q '^SERVICE_URL=' "$work/service.out"
upstream=$(sed -n 's/^SERVICE_URL=//p' "$work/service.out" | head -1)

client=
start_client() {  # <log>: the installed client by its link, as the menu entry starts it
  "${user_cmd[@]}" UPSTREAM_URL="$upstream" /usr/bin/qira-morvik-vpn >"$1" 2>&1 &
  client=$!
  started+=($client)
  # The release build's own stamp: its window was shown and its page answered.
  poll 600 grep -q 'msg="start-up stamps"' "$1" || { cat "$1"; return 1; }
}
stop_client() {
  kill -TERM "$client" 2>/dev/null
  poll 250 sh -c "! kill -0 $client 2>/dev/null"
}
ui() { as_user /usr/bin/python3 "$ui_py" "$client" "$@"; }
helper_pids() {
  local d
  for d in /proc/[0-9]*; do
    [ "$(readlink "$d/exe" 2>/dev/null)" = "$helper" ] && echo "${d#/proc/}"
  done
  return 0
}
helper_gone() { [ -z "$(helper_pids)" ]; }
port_open() { [ -n "$(ss -Hltn 'sport = :8964')" ]; }
port_closed() { ! port_open; }

# --- First start: sign in, the version, auto-start, connect, disconnect.
check "the installed client starts and shows its window" start_client "$work/client-1.log"

sign_in() {
  ui fill entry '^用户名$' demo &&
    ui fill 'password text' '^密码$' demo1234 &&
    ui click 'push button' '^登录$' &&
    ui wait 'page tab' '^首页$' 30 &&
    grep -q 'POST /api/v1/auth/login .*status=200' "$work/service.log"
}
check "signs in as the demo member" sign_in

version_shown() {
  local shown
  ui click 'page tab' '^设置$' || return 1
  shown=$(ui text paragraph '^版本 ') || return 1
  echo "settings show: $shown"
  [ "$shown" = "版本 $version" ]
}
check "the settings show the package's version ($version)" version_shown

auto_start() {
  local entry=$work/home/.config/autostart/qira-morvik-vpn.desktop
  ui click 'push button' '^连接设置$' &&
    ui click 'toggle button' '^开机时启动' &&
    ui checked 'toggle button' '^开机时启动' || return 1
  poll 50 test -f "$entry" || return 1
  cat "$entry"
  grep -qx 'Exec="/usr/bin/qira-morvik-vpn" --minimized' "$entry" && desktop-file-validate "$entry"
}
check "开机时启动 writes an entry that starts /usr/bin/qira-morvik-vpn --minimized" auto_start
# Back to the home tab, whatever the check left open.
back_home() {
  ui click 'push button' '^返回$' 5 >/dev/null 2>&1
  ui click 'page tab' '^首页$' 10 >/dev/null 2>&1
}
back_home

connect() {
  local p
  # The first connect explains the authorisation dialog; "继续" goes on.
  ui click 'push button' '^快速连线$' && ui click 'push button' '^继续$' || return 1
  poll 300 port_open || { echo "the helper's command port never opened"; return 1; }
  p=$(helper_pids)
  echo "helper: ${p:-none}"
  [ "$(echo "$p" | wc -w)" = 1 ] || return 1
  # pkexec, started by the client, became the helper: root, the client's child.
  [ "$(stat -c %u "/proc/$p")" = 0 ] && [ "$(ps -o ppid= -p "$p" | tr -d ' ')" = "$client" ] || {
    ps -o pid,ppid,user,args -p "$p"
    return 1
  }
  # Connected: the main button turns into "断开连接" and the page hears the helper's statistics.
  ui wait 'push button' '^断开连接$' 30 && ui wait - '^[0-9.]+ [KM]?B/s$' 30
}
check "connects: pkexec raises $helper as root for the member" connect

disconnect() {
  ui click 'push button' '^断开连接$' && poll 300 port_closed &&
    ui wait 'push button' '^快速连线$' 30
}
check "disconnects" disconnect
stop_client
for p in $(helper_pids); do kill -TERM "$p"; done
poll 50 helper_gone

# --- Second start, without the helper beside the client.
rm -f "$helper"
logins() { grep -c 'POST /api/v1/auth/login ' "$work/service.log"; }
second_start() {
  start_client "$work/client-2.log" && ui wait 'page tab' '^首页$' 60 || return 1
  echo "sign-ins seen by the service: $(logins)"
  [ "$(logins)" = 1 ]
}
check "starts again, still signed in (the member's session is kept)" second_start
missing_helper() {
  ui click 'push button' '^快速连线$' || return 1
  # The explanation of the dialog shows again only when the first connect did not succeed.
  ui click 'push button' '^继续$' 3 >/dev/null 2>&1
  ui wait - '^找不到核心文件$' 60 && helper_gone
}
check "without $helper a connect reports 找不到核心文件" missing_helper
stop_client
