#!/usr/bin/env bash
# Starts the client from the dev build against the local stand-ins: the VPN service stand-in
# (tools/service) and the core helper stand-in (`sbox`, beside the client binary). Without a
# display it starts a virtual one (Xvfb) and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=$root/build/dev/bin
app=$bin/qira-morvik-vpn
dev=0
[ "${1:-}" = "--dev" ] && dev=1

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT INT TERM

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting a virtual one (Xvfb :77). The window is not visible on a screen;"
  echo "connect a VNC viewer or run 'make run' from a desktop session to see it."
  Xvfb :77 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=:77
  sleep 1
fi

# The service stand-in (tools/service) on a free loopback port unless QM_SERVICE_PORT names one;
# it prints "SERVICE_URL=<url>" once it listens.
if [ -x tools/service/service.sh ]; then
  svc_out=$(mktemp)
  tools/service/service.sh --port "${QM_SERVICE_PORT:-0}" >"$svc_out" &
  pids+=($!)
  for _ in $(seq 1 100); do
    grep -q '^SERVICE_URL=' "$svc_out" && break
    kill -0 "${pids[-1]}" 2>/dev/null || { echo "The service stand-in did not start." >&2; exit 1; }
    sleep 0.1
  done
  UPSTREAM_URL=$(sed -n 's/^SERVICE_URL=//p' "$svc_out" | head -1)
  rm -f "$svc_out"
  [ -n "$UPSTREAM_URL" ] || { echo "The service stand-in did not report its address." >&2; exit 1; }
  export UPSTREAM_URL
  echo "Service stand-in on $UPSTREAM_URL (sign in as demo / demo1234; faults: tools/service/README.md)"
fi

# The core helper stand-in. A development build accepts a helper running as the same user, so no
# elevation prompt is needed.
if [ -x "$bin/sbox" ]; then
  "$bin/sbox" &
  pids+=($!)
  echo "Core helper stand-in started (pid ${pids[-1]})"
fi

args=()
if [ $dev -eq 1 ]; then
  # The app serves its /api/ and /local/ stages on this loopback port; Vite proxies to it.
  chain_port=${QM_DEV_CHAIN_PORT:-5174}
  (cd frontend && QM_DEV_CHAIN_URL="http://127.0.0.1:$chain_port" exec npx vite --port 5173 --strictPort) &
  pids+=($!)
  sleep 2
  args+=(--dev-url http://127.0.0.1:5173/ --dev-chain-port "$chain_port")
fi
"$app" "${args[@]}"
