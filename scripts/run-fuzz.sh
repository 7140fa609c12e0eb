#!/usr/bin/env bash
# Builds each libFuzzer target (fuzz/*_fuzz.cpp) with clang and runs it for QM_FUZZ_SECONDS
# (default 60), starting from its committed seeds in fuzz/corpus/<target>/. New inputs go to
# build/fuzz/corpus/<target>/, crashing ones to build/fuzz/artifacts/. Given a file, writes
# "passed failed" there: one pass per target that builds and runs clean (scripts/run-tests.sh
# counts it so). Exits non-zero when any target fails.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${QM_FUZZ_SECONDS:-60}
jobs=${QM_JOBS:-$(nproc)}
out=${1:-}
passed=0
failed=0
report() { [ -z "$out" ] || echo "$passed $failed" > "$out"; [ "$failed" -eq 0 ]; }

if ! cmake --preset fuzz >/dev/null; then
  failed=1
  report
  exit
fi
mkdir -p build/fuzz/artifacts
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  if ! cmake --build --preset fuzz -j "$jobs" --target "$name"; then
    echo "== $name: does not build"
    failed=$((failed + 1))
    continue
  fi
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "== $name (${seconds}s)"
  if "build/fuzz/bin/$name" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="build/fuzz/artifacts/$name-" "$corpus" "${seeds[@]}"; then
    passed=$((passed + 1))
  else
    echo "== $name: failed"
    failed=$((failed + 1))
  fi
done
report
