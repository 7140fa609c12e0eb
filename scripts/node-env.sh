#!/usr/bin/env bash
# The project's Node.js. Sourced, it puts the pinned Node (unpacked by scripts/install-node.sh
# into .cache/node/<version>/) first on PATH and defines `qm_node_check`. Run with a command, it
# does the same, refuses a missing or too old Node with a clear message, and runs the command:
#   scripts/node-env.sh npm run build
# The pins: the runtime as an npm package (node-linux-<arch>) and npm itself, by version and
# integrity; scripts/install-node.sh fetches them through the npm client.
QM_NODE_VERSION=22.24.0
QM_NODE_INTEGRITY_X64=sha512-vZYPlB3Ivt4JXaj4/JyQy3FOgL8BrEwEoNMhjDA5NgzfkuuoYq3alI41jqdAMjOXbTp1Uc4mLtkU4YJFeVkKIw==
QM_NODE_INTEGRITY_ARM64=sha512-+QnrFxw9BR1/ucZqYz0vDhgTJ3twG6NC0w3zzOVRdeJvSGgE09t+FWRzTz2IRL2eNUkYx22WFoA28DKqe9mLHg==
QM_NPM_VERSION=11.19.1
QM_NPM_INTEGRITY=sha512-ztsxKxt/kkIaAs+2i0GU6I+DRmUdrNasxTZKJe9TCdSjKxlhah/4r/hl5ygMD6XAg1qZ9c2TNomR4qgOydp10g==
# The oldest Node every part accepts: the UI's toolchain needs 20.19, the service stand-in 22.6.
QM_NODE_MIN=22.6.0

_qm_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QM_NODE_HOME=$_qm_root/.cache/node/$QM_NODE_VERSION
if [ -x "$QM_NODE_HOME/bin/node" ]; then
  case ":$PATH:" in
    *":$QM_NODE_HOME/bin:"*) ;;
    *) PATH=$QM_NODE_HOME/bin:$PATH ;;
  esac
  export PATH
fi

# "a.b.c" >= "x.y.z"?
_qm_version_ge() {
  local IFS=.
  # shellcheck disable=SC2206
  local a=($1) b=($2) i
  for i in 0 1 2; do
    [ "${a[i]:-0}" -gt "${b[i]:-0}" ] && return 0
    [ "${a[i]:-0}" -lt "${b[i]:-0}" ] && return 1
  done
  return 0
}

# True when `node` and `npm` on PATH are usable; otherwise says why on stderr (unless -q).
qm_node_check() {
  local quiet=0 v
  [ "${1:-}" = "-q" ] && quiet=1
  if ! command -v node >/dev/null 2>&1; then
    [ $quiet -eq 1 ] || echo "Node.js $QM_NODE_MIN or newer is needed, and no node is on PATH: run scripts/install-node.sh (or make deps)." >&2
    return 1
  fi
  v=$(node -p 'process.versions.node' 2>/dev/null || echo 0)
  if ! _qm_version_ge "$v" "$QM_NODE_MIN"; then
    [ $quiet -eq 1 ] || echo "Node.js $QM_NODE_MIN or newer is needed; $(command -v node) is $v: run scripts/install-node.sh (or make deps)." >&2
    return 1
  fi
  if ! command -v npm >/dev/null 2>&1; then
    [ $quiet -eq 1 ] || echo "npm is missing beside Node.js $v: run scripts/install-node.sh (or make deps)." >&2
    return 1
  fi
  return 0
}

# Executed (not sourced): check, then run the command with this PATH.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  qm_node_check || exit 1
  [ $# -gt 0 ] && exec "$@"
  exit 0
fi
