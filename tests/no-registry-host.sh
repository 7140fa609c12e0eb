#!/usr/bin/env bash
# The project names no package-registry host: packages come through their clients' own
# configuration (a member's or a company's mirror included). Fails listing every line that does.
# Usage: tests/no-registry-host.sh [source-root]
set -uo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
# A registry host ("registry.<name>.<tld>", or a URL naming one), spelt without naming any.
pattern='(^|[^a-z0-9.-])registry\.[a-z0-9-]+\.(org|com|net|io|cn)([^a-z0-9-]|$)'
if hits=$(grep -rInE --exclude-dir=.git --exclude-dir=build --exclude-dir=node_modules \
  --exclude-dir=.cache "$pattern" "$root"); then
  echo "package-registry hosts named in the project:" >&2
  echo "$hits" >&2
  exit 1
fi
echo "no package-registry host named"
