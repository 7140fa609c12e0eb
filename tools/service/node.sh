# Sourced by the scripts of the service stand-in: sets `service_node` to a Node.js of at least
# 22.6 (TypeScript type stripping), or fails with a clear message. Looks, in order, at $QM_NODE,
# the project's pinned Node (scripts/node-env.sh, when present), `node` on PATH and
# /opt/node22/bin/node.
_service_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

_service_node_ok() {  # path → true when it runs and is >= 22.6
  local v
  v=$("$1" -p 'process.versions.node' 2>/dev/null) || return 1
  local major=${v%%.*} rest=${v#*.}
  local minor=${rest%%.*}
  [ "$major" -gt 22 ] || { [ "$major" -eq 22 ] && [ "$minor" -ge 6 ]; }
}

service_node=""
if [ -f "$_service_root/scripts/node-env.sh" ]; then
  # shellcheck disable=SC1091
  . "$_service_root/scripts/node-env.sh" >/dev/null 2>&1 || true
fi
for _c in "${QM_NODE:-}" "$(command -v node 2>/dev/null || true)" /opt/node22/bin/node; do
  if [ -n "$_c" ] && [ -x "$_c" ] && _service_node_ok "$_c"; then service_node=$_c; break; fi
done
if [ -z "$service_node" ]; then
  echo "service stand-in: needs Node.js 22.6 or newer (TypeScript type stripping); found $(node --version 2>/dev/null || echo none). Set QM_NODE to a newer node." >&2
  return 1 2>/dev/null || exit 1
fi
# 22.6–22.17 need the flag; later versions accept it too.
service_node_flags=(--experimental-strip-types --disable-warning=ExperimentalWarning)
