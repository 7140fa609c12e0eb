#!/usr/bin/env bash
# Installs every system package, Node.js and the UI's npm packages the project needs, and nothing that
# is already there (`--bench`: also the benchmarks' tools). Safe to run again. Needs root (or sudo)
# only when something is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libre2-dev libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  xvfb xauth webkit2gtk-driver dbus dbus-x11 caddy iproute2 pkexec procps
  librsvg2-common
  curl ca-certificates clang-format
  fonts-noto-cjk fonts-noto-color-emoji
  libayatana-appindicator3-dev python3-gi
  dpkg-dev polkitd lintian appstream desktop-file-utils xdotool util-linux gir1.2-atspi-2.0 at-spi2-core
)
# The list's last line serves the Debian package and its test: dpkg-shlibdeps, the polkit daemon and
# pkaction, the package checkers, a real click (xdotool), unshare/setpriv, and the accessibility
# tree the test reads the release window through.
# `--bench` adds what only `make bench` uses: window dumps (xwd) and Chromium's app mode, the
# footprint benchmark's anchor.
[ "${1:-}" = "--bench" ] && packages+=(x11-apps chromium)

# An npm client fetches the pinned Node.js (scripts/install-node.sh): Debian's own when none is
# there (a Node.js from elsewhere brings its npm).
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
filtered=()
for p in "${missing[@]}"; do [ -n "$p" ] && filtered+=("$p"); done

if [ ${#filtered[@]} -gt 0 ]; then
  echo "Installing: ${filtered[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${filtered[@]}"
fi

# Node.js: Debian 12's is too old for the UI's toolchain, so the pinned one is brought into
# .cache/node/ unless a suitable one is on PATH; every project script then uses it.
scripts/install-node.sh
. scripts/node-env.sh
qm_node_check || exit 1

# The UI's packages, exactly as locked; skipped when node_modules matches the lock file.
stamp=frontend/node_modules/.qm-lock-sha
want=$(sha256sum frontend/package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  (cd frontend && npm ci --no-audit --no-fund --loglevel=error)
  echo "$want" > "$stamp"
fi
for extra in tests/e2e; do
  if [ -f "$extra/package-lock.json" ]; then
    stamp="$extra/node_modules/.qm-lock-sha"
    want=$(sha256sum "$extra/package-lock.json" | cut -d' ' -f1)
    if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
      (cd "$extra" && npm ci --no-audit --no-fund --loglevel=error)
      echo "$want" > "$stamp"
    fi
  fi
done
