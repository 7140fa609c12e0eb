#!/usr/bin/env bash
# End-to-end suites: starts a virtual display (Xvfb) of its own, runs every *.e2e.mjs here
# against the app in $QM_BUILD_DIR (default build/dev) through WebKitWebDriver, and writes
# "<passed> <failed>" into the results file given as the only argument.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
results=${1:?usage: run.sh <results-file>}
export QM_BUILD_DIR=${QM_BUILD_DIR:-$root/build/dev}
. "$root/scripts/node-env.sh"
qm_node_check || { echo "0 1" > "$results"; exit 1; }

work=$(mktemp -d)
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

if [ ! -x "$QM_BUILD_DIR/bin/qira-morvik-vpn" ]; then
  echo "e2e: $QM_BUILD_DIR/bin/qira-morvik-vpn is missing (build the dev preset first)" >&2
  echo "0 1" > "$results"
  exit 1
fi

# Xvfb picks a free display number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "e2e: Xvfb did not start" >&2
  echo "0 1" > "$results"
  exit 1
fi
export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY
# Each run gets fresh app data and its own single-instance scope.
export QM_INSTANCE_SUFFIX="e2e-$$"
export NO_AT_BRIDGE=1

passed=0
failed=0
run_suite() {  # suite app-data-folder -> sets p f
  export LOCALAPPDATA=$2
  mkdir -p "$LOCALAPPDATA"
  local out="$work/result"
  rm -f "$out"
  node "$1" "$out"
  if [ -s "$out" ]; then read -r p f < "$out"; else p=0 f=1; fi
}
# QM_E2E_ONLY=<name> runs only <name>.e2e.mjs.
for suite in "$here"/${QM_E2E_ONLY:-*}.e2e.mjs; do
  name=$(basename "$suite" .e2e.mjs)
  echo "== $name.e2e.mjs"
  run_suite "$suite" "$work/appdata-$name"
  # A suite with a failure runs once more from fresh app data (QM_E2E_RETRY=0: never): it is a
  # whole session in a real window, where one slow start can fail a step. What fails again counts;
  # a suite that passes the second time is named for the summary.
  if [ "$f" -gt 0 ] && [ "${QM_E2E_RETRY:-1}" != 0 ]; then
    echo "== $name.e2e.mjs again, from fresh app data ($f failed)"
    first_f=$f
    run_suite "$suite" "$work/appdata-$name-again"
    [ "$f" -eq 0 ] && echo "passed when run again: $name.e2e.mjs ($first_f failed the first time)"
  fi
  passed=$((passed + p))
  failed=$((failed + f))
done
echo "$passed $failed" > "$results"
echo "e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
