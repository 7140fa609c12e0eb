#!/usr/bin/env bash
# Builds and runs every suite: native unit and integration tests (dev build), the UI's unit
# tests, the service stand-in's contract suite, the end-to-end suites, the Debian package test
# (root only), the native suite again under ASan+UBSan, the concurrent engines under TSan, and a
# short run of every fuzz target. Ends with one line "N passed, N failed" summing all suites.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# The pinned Node.js (scripts/install-node.sh), once install-deps has brought it.
. scripts/node-env.sh
jobs=${QM_JOBS:-$(nproc)}
results=$(mktemp)
# Everything printed is kept too, so the names of failed tests can be listed again at the end,
# beside the totals (a CI log is often read from its tail).
transcript=$(mktemp)
failures=$(mktemp)    # native tests that failed twice: "<suite>: <name>"
second_runs=$(mktemp) # tests that failed, then passed when run again
trap 'rm -f "$results" "$transcript" "$failures" "$second_runs"' EXIT
exec > >(tee "$transcript") 2>&1
status=0

extra_cmake=()
[ "${CI:-}" = "true" ] && extra_cmake+=(-DQM_WERROR=ON)

record() {  # suite passed failed
  echo "$1 $2 $3" >> "$results"
  printf '== %-22s %5d passed, %d failed\n' "$1" "$2" "$3"
  [ "$3" -eq 0 ] || status=1
}

build() {  # preset [targets...]
  local preset=$1; shift
  cmake --preset "$preset" "${extra_cmake[@]}" >/dev/null || return 1
  if [ $# -gt 0 ]; then
    cmake --build --preset "$preset" -j "$jobs" --target "$@"
  else
    cmake --build --preset "$preset" -j "$jobs"
  fi
}

ctest_suite() {  # name preset [ctest args...]
  local name=$1 preset=$2; shift 2
  local log; log=$(mktemp)
  ctest --preset "$preset" -j "$jobs" --timeout 300 "$@" 2>&1 | tee "$log"
  local line total failed
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -z "$line" ]; then
    if grep -q 'No tests were found' "$log"; then record "$name" 0 0; else record "$name" 0 1; fi
    rm -f "$log"
    return
  fi
  failed=$(sed -E 's/.*passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.*failed out of ([0-9]+).*/\1/' <<<"$line")
  if [ "$failed" -gt 0 ]; then
    # Failed tests run once more, one at a time: a test that passes alone is listed at the end
    # as such (it fails only beside others or under load), one that fails again counts.
    local first; first=$(failed_names <"$log")
    echo "== $name: running the $failed failed test(s) again, one at a time"
    ctest --preset "$preset" -j 1 --timeout 300 --rerun-failed "$@" 2>&1 | tee "$log"
    local again; again=$(failed_names <"$log")
    if grep -qE 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log"; then
      failed=$(grep -cve '^$' <<<"$again")
    fi
    comm -23 <(sort <<<"$first") <(sort <<<"$again") | sed "/^$/d; s/^/$name: /" >>"$second_runs"
    sed "/^$/d; s/^/$name: /" <<<"$again" >>"$failures"
  fi
  record "$name" $((total - failed)) "$failed"
  rm -f "$log"
}

# "<passed> <failed>" from a suite's results file into p and f; a missing or empty file is one
# failure (the suite did not get as far as writing it).
read_counts() {
  if [ -s "$1" ]; then read -r p f < "$1"; else p=0 f=1; fi
}

# The names in ctest's closing list of failed tests.
failed_names() {
  awk '/^The following tests FAILED:/ {on = 1; next}
       on && /^[[:space:]]+[0-9]+ - / {sub(/^[[:space:]]+[0-9]+ - /, ""); sub(/ \([^()]*\)$/, ""); print; next}
       {on = 0}'
}

echo "== installing dependencies"
scripts/install-deps.sh || exit 1
. scripts/node-env.sh

echo "== native suite (dev)"
if build dev; then ctest_suite native-dev dev; else record native-dev-build 0 1; fi

echo "== UI unit tests (vitest)"
json=$(mktemp)
(cd frontend && npx vitest run --reporter=default --reporter=json --outputFile="$json")
if [ -s "$json" ]; then
  if read -r p f < <(node -e 'const r=JSON.parse(require("fs").readFileSync(process.argv[1],"utf8"));console.log(r.numPassedTests, r.numFailedTests + (r.numFailedTestSuites||0))' "$json"); then
    record ui-vitest "$p" "$f"
  else
    record ui-vitest 0 1
  fi
else
  record ui-vitest 0 1
fi
rm -f "$json"

echo "== service stand-in contract suite (node --test)"
tap=$(mktemp)
tools/service/test.sh "$tap"
p=$(sed -n 's/^# pass \([0-9][0-9]*\)$/\1/p' "$tap" | tail -1)
f=$(sed -n 's/^# fail \([0-9][0-9]*\)$/\1/p' "$tap" | tail -1)
if [ -n "$p" ] && [ -n "$f" ]; then record service-contract "$p" "$f"; else record service-contract 0 1; fi
rm -f "$tap"

for suite in tests/e2e/run.sh; do
  if [ -x "$suite" ]; then
    echo "== end-to-end ($suite)"
    out=$(mktemp)
    QM_BUILD_DIR="$root/build/dev" "$suite" "$out"
    read_counts "$out"; record e2e "$p" "$f"
    rm -f "$out"
  fi
done

# The Debian package: built from build/release, installed, run and purged (needs root).
echo "== Debian package (tests/package/run.sh)"
out=$(mktemp)
tests/package/run.sh "$out"
read_counts "$out"
# A failed run goes once more from the start (it installs, runs the real window and purges: one
# slow start can fail a step); what fails again counts.
if [ "$f" -gt 0 ]; then
  echo "== Debian package again ($f failed)"
  first_f=$f
  tests/package/run.sh "$out"
  read_counts "$out"
  [ "$f" -eq 0 ] && echo "package: the whole test ($first_f failed the first time)" >>"$second_runs"
fi
record package "$p" "$f"
rm -f "$out"

if [ "${QM_SKIP_SANITIZERS:-}" != "1" ]; then
  echo "== native suite (asan)"
  if build asan; then
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest_suite native-asan asan -LE no-asan
  else
    record native-asan-build 0 1
  fi
  echo "== concurrent engines (tsan)"
  if build tsan qm_tsan_tests; then
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest_suite native-tsan tsan -L tsan
  else
    record native-tsan-build 0 1
  fi
fi

# The fuzz targets (clang, ASan+UBSan): each built and run briefly over its committed corpus, so a
# target that stops compiling or crashes on a seed fails here. One pass per clean target.
if [ "${QM_SKIP_SANITIZERS:-}" != "1" ]; then
  echo "== fuzz targets (short run)"
  out=$(mktemp)
  QM_FUZZ_SECONDS=${QM_FUZZ_SECONDS:-5} QM_JOBS=$jobs scripts/run-fuzz.sh "$out"
  read_counts "$out"; record fuzz "$p" "$f"
  rm -f "$out"
fi

echo "== suites"
awk '{printf "   %-22s %5d passed, %d failed\n", $1, $2, $3}' "$results"
# The end-to-end runner prints "passed when run again: <suite>" for a suite it ran twice.
sed -n 's/^passed when run again: /e2e: /p' "$transcript" >>"$second_runs"
if [ -s "$second_runs" ]; then
  echo "== failed, then passed when run again"
  sed 's/^/   /' "$second_runs"
fi
if [ "$status" -ne 0 ]; then
  echo "== failed tests (every failure seen, those that passed when run again included)"
  # Native tests (both runs failed), then TAP (end-to-end, package), Node's spec reporter, Vitest
  # and the fuzz runner.
  { cat "$failures"
    grep -aE '^not ok - |^[[:space:]]*✖ |^ FAIL |^== [^ ]+: (failed|does not build)$' "$transcript" |
      sed -E 's/^[[:space:]]+//'
  } | awk '!seen[$0]++' | head -40 | sed 's/^/   /'
fi
awk '{p+=$2; f+=$3} END {printf "%d passed, %d failed\n", p, f}' "$results"
exit $status
