#!/usr/bin/env bash
# Starts the service stand-in; arguments as in src/main.ts (--port 0 picks a free port; the URL is
# printed as "SERVICE_URL=http://127.0.0.1:<port>").
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/node.sh"
exec "$service_node" "${service_node_flags[@]}" "$here/src/main.ts" "$@"
