#!/usr/bin/env bash
# Saves a PNG of every route and overlay into build/screenshots/: starts a virtual display and
# drives the real window against the service stand-in (tests/e2e/screenshots.mjs).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export QM_BUILD_DIR=${QM_BUILD_DIR:-$root/build/dev}
out=${1:-$root/build/screenshots}
work=$(mktemp -d)
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY
export QM_INSTANCE_SUFFIX="shots-$$" NO_AT_BRIDGE=1 LOCALAPPDATA="$work/appdata"
mkdir -p "$LOCALAPPDATA"
node "$root/tests/e2e/screenshots.mjs" "$out"
echo "screenshots in $out"
