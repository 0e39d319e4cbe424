#!/usr/bin/env bash
# Runs every test suite against a built tree and prints one closing line "N passed, N failed".
#   C++ (GoogleTest through CTest; the real-window tests under Xvfb, the back-office pane's
#   against the running stand-in)
#   the C++ unit tests again under AddressSanitizer + UBSan and ThreadSanitizer
#   libFuzzer targets, a few seconds each
#   Vitest projects: ui, ui-west (the date tests again west of UTC), standin, integration, e2e
#   (the last three against the running stand-in)
# In order: the TypeScript type check, the sanitizer builds and their tests (scripts/sanitize.sh),
# the fuzzing build and its runs (scripts/fuzz.sh); then the stand-in, the C++ tests of the plain
# build and Vitest. The compiling steps never run beside the real-window suites.
# Every suite runs even when an earlier one failed; the exit status reports any failure. Each
# phase's time is printed before the closing line (scripts/phase.sh).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
results="$root/build/test-results"
rm -rf "$results"
mkdir -p "$results"
status=0
# make test starts the log with the build's phases; run by hand, the log starts here.
export HALVO_PHASE_LOG="${HALVO_PHASE_LOG:-$results/phase-times.txt}"
phase() { scripts/phase.sh "$@"; }
display=(xvfb-run -a -s "-screen 0 1920x1080x24")

export WEBKIT_DISABLE_COMPOSITING_MODE=1
# WebKit's sandbox cannot start as root inside a container; tests only.
if [[ $(id -u) -eq 0 ]]; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi
export HALVO_BUILD_DIR="$root/build"

compiled_suites() {
  local suite_status=0
  echo "== TypeScript type check"
  phase "TypeScript type check" npx tsc -p tsconfig.json --noEmit || { echo "type check failed" >&2; suite_status=1; }
  echo "== C++ tests under AddressSanitizer + UBSan and ThreadSanitizer (build-asan, build-tsan)"
  "${display[@]}" scripts/sanitize.sh "$results" || suite_status=1
  echo "== fuzzing (each target a few seconds; make fuzz runs them longer)"
  scripts/fuzz.sh "${FUZZ_SECONDS:-8}" "$results/fuzz.xml" || suite_status=1
  return $suite_status
}
# The compiling suites run first, on their own: compiling beside the real-window suites starves their
# windows of CPU, and their key and focus checks then fail by timing alone.
compiled_suites || status=1

echo "== stand-in (PostgreSQL + back office on https://localhost:5443)"
standin_started=0
if [[ -x backoffice-dev/ctl.sh ]]; then
  # The suites start from the seed: a database left by earlier runs, benchmarks or `make run`
  # holds sold-out stock and changed prices that the integration tests do not expect.
  if phase "stand-in start" bash -c 'HALVO_STANDIN_TEST=1 backoffice-dev/ctl.sh start && backoffice-dev/ctl.sh seed small'; then
    standin_started=1
  else
    echo "the stand-in did not start; its suites will fail" >&2
    status=1
  fi
fi

echo "== C++ tests (CTest)"
phase "C++ tests (CTest)" "${display[@]}" \
  ctest --test-dir build --output-on-failure --timeout 300 --output-junit "$results/ctest.xml" || status=1

echo "== TypeScript tests (Vitest)"
phase "TypeScript tests (Vitest)" "${display[@]}" \
  npx vitest run --reporter=default --reporter=junit --outputFile.junit="$results/vitest.xml" || status=1

if ((standin_started)); then backoffice-dev/ctl.sh stop || true; fi

echo "== summary"
node scripts/summary.mjs "$results" "$HALVO_PHASE_LOG" || status=1
exit $status
