#!/usr/bin/env bash
# Brings the Node.js the project builds and tests with, when the machine has none suitable
# (Debian 12's own is 18): the runtime and npm as published on the npm registry, pinned by
# version and integrity in scripts/node-env.sh, unpacked into .cache/node/<version>/. Safe to run
# again. The registry is npm's default or $npm_config_registry.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/node-env.sh

if [ -x "$QM_NODE_HOME/bin/node" ] && qm_node_check -q; then exit 0; fi
if qm_node_check -q; then
  echo "Using Node.js $(node --version) from $(command -v node)"
  exit 0
fi

case "$(uname -m)" in
  x86_64) arch=x64 integrity=$QM_NODE_INTEGRITY_X64 ;;
  aarch64 | arm64) arch=arm64 integrity=$QM_NODE_INTEGRITY_ARM64 ;;
  *) echo "No pinned Node.js for $(uname -m): install Node.js $QM_NODE_MIN or newer yourself." >&2; exit 1 ;;
esac
registry=${npm_config_registry:-https://registry.npmjs.org/}
registry=${registry%/}
command -v curl >/dev/null || { echo "curl is needed to fetch Node.js (apt-get install curl)." >&2; exit 1; }

mkdir -p .cache
tmp=$(mktemp -d "$PWD/.cache/node-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# Fetches <url> into <file> and checks it against the npm-style integrity "sha512-<base64>".
fetch_checked() {
  local url=$1 file=$2 want=$3 got
  echo "Fetching $url"
  curl -fsSL --retry 3 -o "$file" "$url"
  want=$(printf '%s' "${want#sha512-}" | base64 -d | od -An -v -tx1 | tr -d ' \n')
  got=$(sha512sum "$file" | cut -d' ' -f1)
  if [ "$want" != "$got" ]; then
    echo "Integrity check failed for $url: refusing it." >&2
    exit 1
  fi
}

fetch_checked "$registry/node-linux-$arch/-/node-linux-$arch-$QM_NODE_VERSION.tgz" "$tmp/node.tgz" "$integrity"
fetch_checked "$registry/npm/-/npm-$QM_NPM_VERSION.tgz" "$tmp/npm.tgz" "$QM_NPM_INTEGRITY"

home=$tmp/home
mkdir -p "$home/lib/node_modules/npm"
tar -xzf "$tmp/node.tgz" -C "$home" --strip-components=1 --exclude='package/include' package
tar -xzf "$tmp/npm.tgz" -C "$home/lib/node_modules/npm" --strip-components=1
ln -s ../lib/node_modules/npm/bin/npm-cli.js "$home/bin/npm"
ln -s ../lib/node_modules/npm/bin/npx-cli.js "$home/bin/npx"
"$home/bin/node" --version >/dev/null

mkdir -p "$(dirname "$QM_NODE_HOME")"
rm -rf "$QM_NODE_HOME"
mv "$home" "$QM_NODE_HOME"
echo "Node.js $QM_NODE_VERSION with npm $QM_NPM_VERSION in ${QM_NODE_HOME#"$PWD"/}"
