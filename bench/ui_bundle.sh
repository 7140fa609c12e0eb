#!/usr/bin/env bash
# The UI's initial JavaScript + CSS (gzip) and the size of each on-demand chunk, read from the
# UI build that the native build embeds (<build>/ui-dist).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${QM_BUILD_DIR:-$root/build/release}
[ -f "$dir/ui-dist/index.html" ] || { echo "skipped: $dir/ui-dist is missing (build the tree first)"; exit 0; }
. "$root/scripts/node-env.sh"
node "$root/bench/ui_bundle.mjs" "$dir/ui-dist"
