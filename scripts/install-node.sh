#!/usr/bin/env bash
# Brings the Node.js the project builds and tests with, when the machine has none suitable
# (Debian 12's own is 18): the runtime and npm as packages of the npm registry, pinned by version
# and integrity in scripts/node-env.sh, unpacked into .cache/node/<version>/. Safe to run again.
# They are fetched by the npm client already on the machine (any version; Debian's `npm` package
# will do), so the registry is whatever that client is configured with (.npmrc,
# $npm_config_registry), mirrors included.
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
command -v npm >/dev/null || {
  echo "An npm client is needed to fetch Node.js $QM_NODE_VERSION (on Debian: apt-get install npm)." >&2
  exit 1
}

mkdir -p .cache
tmp=$(mktemp -d "$PWD/.cache/node-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# Fetches the package <name>@<version> into <file> with the npm client, and checks it against
# the npm-style integrity "sha512-<base64>" pinned here (not the one the registry states).
fetch_checked() {
  local spec=$1 file=$2 want=$3 got packed
  echo "Fetching $spec"
  mkdir -p "$tmp/pack"
  packed=$(cd "$tmp/pack" && npm pack --ignore-scripts --loglevel=error "$spec" | tail -n 1)
  [ -n "$packed" ] && [ -f "$tmp/pack/$packed" ] || { echo "npm pack $spec gave no package." >&2; exit 1; }
  mv "$tmp/pack/$packed" "$file"
  want=$(printf '%s' "${want#sha512-}" | base64 -d | od -An -v -tx1 | tr -d ' \n')
  got=$(sha512sum "$file" | cut -d' ' -f1)
  if [ "$want" != "$got" ]; then
    echo "Integrity check failed for $spec: refusing it." >&2
    exit 1
  fi
}

fetch_checked "node-linux-$arch@$QM_NODE_VERSION" "$tmp/node.tgz" "$integrity"
fetch_checked "npm@$QM_NPM_VERSION" "$tmp/npm.tgz" "$QM_NPM_INTEGRITY"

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
