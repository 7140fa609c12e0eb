#!/usr/bin/env bash
# Runs the contract suite with Node's test runner. With a file argument, also writes the TAP
# report there (its "# pass N" / "# fail N" lines feed the summary of scripts/run-tests.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/node.sh"
cd "$here"
reporters=(--test-reporter=spec --test-reporter-destination=stdout)
[ $# -gt 0 ] && reporters+=(--test-reporter=tap --test-reporter-destination="$1")
exec "$service_node" "${service_node_flags[@]}" --test --test-concurrency=1 "${reporters[@]}" test/*.test.ts
