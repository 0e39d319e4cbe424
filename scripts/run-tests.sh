#!/usr/bin/env bash
# Runs every test suite against a built tree and prints one closing line "N passed, N failed".
#   C++ (GoogleTest through CTest; the real-window tests under Xvfb, the back-office pane's
#   against the running stand-in)
#   the C++ unit tests again under AddressSanitizer + UBSan and ThreadSanitizer
#   libFuzzer targets, a few seconds each
#   Vitest projects: ui, ui-west (the date tests again west of UTC), standin, integration, e2e
#   (the last three against the running stand-in; the first two run beside everything else)
# The sanitizer builds (scripts/sanitize.sh) and the fuzzing build (scripts/fuzz.sh) compile at idle
# priority while the type check, the stand-in, the plain build's C++ tests and Vitest run; then the
# AddressSanitizer tests follow (beside whatever of the other builds is left), then the
# ThreadSanitizer tests and the fuzzing runs.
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

# The sanitizer and fuzzing builds compile in the background while the plain build's suites run,
# at idle priority (SCHED_IDLE, nice 19): they take only CPU time that the suites leave unused, so
# the real-window suites' windows, keys and timers are never starved by a compiler. Their tests
# run afterwards, on their own.
# The AddressSanitizer build comes first and says when it has ended (asan-built), so that its tests
# can start while the ThreadSanitizer and fuzzing builds still compile.
background_builds() {
  local build_status=0
  scripts/sanitize.sh build asan || build_status=1
  touch "$results/asan-built"
  # The fuzzing build is the larger of the two left (clang, every target with its own libraries):
  # it goes first, so that what is left while the AddressSanitizer tests run is the small one.
  scripts/fuzz.sh build "${FUZZ_SECONDS:-8}" || build_status=1
  scripts/sanitize.sh build tsan || build_status=1
  return $build_status
}
idle=(nice -n 19)
if chrt --idle 0 true 2>/dev/null; then idle=(chrt --idle 0 nice -n 19); fi
echo "== sanitizer and fuzzing builds, at idle priority beside the suites below (output: build/test-results/builds.log)"
results="$results" "${idle[@]}" bash -c "$(declare -f background_builds); background_builds" > "$results/builds.log" 2>&1 &
builds_pid=$!

# The UI's unit tests (Vitest projects ui and ui-west: jsdom, fakes of the shell and the network)
# need neither the stand-in nor a display, and the real-window tests spend most of their time
# waiting on a person's typing pace, a restart or a timer: the unit tests run beside them, at a
# lower priority than the windows and above the builds. Their output follows the other suites'.
echo "== TypeScript unit tests (Vitest: ui, ui-west), beside the suites below (output at the end)"
phase "TypeScript unit tests (Vitest ui, ui-west)" nice -n 10 \
  npx vitest run --project ui --project ui-west --reporter=default --reporter=junit \
  --outputFile.junit="$results/vitest-ui.xml" > "$results/vitest-ui.log" 2>&1 &
unit_pid=$!

echo "== TypeScript type check"
phase "TypeScript type check" npx tsc -p tsconfig.json --noEmit || { echo "type check failed" >&2; status=1; }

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
  ctest --test-dir build --output-on-failure --timeout 300 -j "${JOBS:-2}" --output-junit "$results/ctest.xml" || status=1

echo "== TypeScript tests against the stand-in and the real window (Vitest: standin, integration, e2e)"
phase "TypeScript tests (Vitest standin, integration, e2e)" "${display[@]}" \
  npx vitest run --project standin --project integration --project e2e \
  --reporter=default --reporter=junit --outputFile.junit="$results/vitest.xml" || status=1
echo "== TypeScript unit tests (Vitest: ui, ui-west)"
wait "$unit_pid" || status=1
cat "$results/vitest-ui.log"

if ((standin_started)); then backoffice-dev/ctl.sh stop || true; fi

echo "== C++ tests under AddressSanitizer + UBSan (build-asan), beside the builds still compiling"
while [[ ! -e "$results/asan-built" ]] && kill -0 "$builds_pid" 2>/dev/null; do sleep 1; done
"${display[@]}" scripts/sanitize.sh test asan "$results" || status=1
echo "== waiting for the ThreadSanitizer and fuzzing builds"
wait "$builds_pid" || status=1
cat "$results/builds.log"
echo "== C++ tests under ThreadSanitizer (build-tsan)"
"${display[@]}" scripts/sanitize.sh test tsan "$results" || status=1
echo "== fuzzing (each target a few seconds; make fuzz runs them longer)"
scripts/fuzz.sh run "${FUZZ_SECONDS:-8}" "$results/fuzz.xml" || status=1

echo "== summary"
node scripts/summary.mjs "$results" "$HALVO_PHASE_LOG" || status=1
exit $status
