#!/usr/bin/env bash
# The C++ tests again under sanitizers, each in a build directory of its own that builds only the
# test targets:
#   build-asan  AddressSanitizer + UndefinedBehaviorSanitizer: the unit tests and the real-window
#               tests (these need Xvfb: run under xvfb-run; the back-office pane's, which need the
#               stand-in, are left to the plain build)
#   build-tsan  ThreadSanitizer: the concurrency tests of the IPC dispatch, the task runtime and
#               the SQL bridge (their three test files, built as one program)
# Any report fails the test that produced it. Third-party leaks are suppressed in
# tests/sanitizers/lsan.supp, each with its reason.
#   scripts/sanitize.sh [build|test|all] [asan|tsan] [results dir for JUnit files]
# `build` only compiles (make test does it at idle priority beside the plain build's suites);
# `test` runs what an earlier `build` made; `all` (the default) does both. `asan` or `tsan` does
# one sanitizer's part only (make test runs the AddressSanitizer tests while the ThreadSanitizer
# and fuzzing builds still compile); both by default.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
mode=all
case "${1:-}" in build | test | all) mode=$1; shift ;; esac
sanitizers=(asan tsan)
case "${1:-}" in asan | tsan) sanitizers=("$1"); shift ;; esac
results=${1:-}
jobs=${JOBS:-2}
status=0
# Debug keeps assert() on; its own flags (-g) are emptied, or they would follow the flags below and
# replace -g1 with full debug information.
common=(-S . -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG= -DCMAKE_C_FLAGS_DEBUG= -DHALVO_UI_DIST="$root/ui/dist")
# -g1: line tables, enough for every report's stack, at about two thirds of -g's compile time.
asan_flags="-O1 -g1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"
tsan_flags="-O1 -g1 -fno-omit-frame-pointer -fsanitize=thread"
asan_targets=(halvo_sql_tests platform_unit_tests private_files_tests shell_unit_tests halvo_migrations_tests
  shell_window_tests shell_process_tests halvo-counter)

# A build that did not finish leaves .failed in its directory, so that `test` never runs old programs.
build_asan() {
  mkdir -p build-asan
  touch build-asan/.failed
  cmake "${common[@]}" -B build-asan -DCMAKE_CXX_FLAGS="$asan_flags" -DCMAKE_C_FLAGS="$asan_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null || return 1
  scripts/phase.sh "AddressSanitizer build" cmake --build build-asan -j "$jobs" --target "${asan_targets[@]}" >/dev/null \
    && rm build-asan/.failed || { echo "the AddressSanitizer build failed" >&2; return 1; }
}

build_tsan() {
  mkdir -p build-tsan
  touch build-tsan/.failed
  # One program holding the test files of the concurrency tests (HALVO_CONCURRENCY_TESTS).
  cmake "${common[@]}" -B build-tsan -DCMAKE_CXX_FLAGS="$tsan_flags" -DCMAKE_C_FLAGS="$tsan_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DHALVO_CONCURRENCY_TESTS=ON >/dev/null || return 1
  scripts/phase.sh "ThreadSanitizer build" cmake --build build-tsan -j "$jobs" --target concurrency_tests >/dev/null \
    && rm build-tsan/.failed || { echo "the ThreadSanitizer build failed" >&2; return 1; }
}

test_asan() {
  if [[ -e build-asan/.failed || ! -e build-asan/CTestTestfile.cmake ]]; then
    echo "no AddressSanitizer build to test" >&2
    status=1
  else
    # JOBS programs at a time: the real-window ones take the display one after another
    # (RESOURCE_LOCK halvo_display), the unit programs run beside them.
    local args=(--test-dir build-asan --output-on-failure --timeout 300 -j "$jobs" -L "unit|xvfb" -LE standin)
    [[ -n "$results" ]] && args+=(--output-junit "$results/ctest-asan.xml")
    # fast_unwind_on_malloc=0: GLib, GTK, D-Bus and WebKit are built without frame pointers, so the
    # fast unwinder stops at their first frame and an allocation they make for themselves shows as
    # a leak from "g_malloc" or an unnamed libdbus address, which no suppression can tell from a
    # leak of ours. The slower unwinder gives the whole stack, and the suppressions in lsan.supp
    # then match only allocations the libraries made on their own behalf.
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0:fast_unwind_on_malloc=0" \
    LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/tests/sanitizers/ubsan.supp" \
      scripts/phase.sh "AddressSanitizer tests" ctest "${args[@]}" || status=1
  fi
}

test_tsan() {
  if [[ -e build-tsan/.failed || ! -e build-tsan/CTestTestfile.cmake ]]; then
    echo "no ThreadSanitizer build to test" >&2
    status=1
  else
    local args=(--test-dir build-tsan --output-on-failure --timeout 300
      -R "AppIpc|AsyncRuntime|ConcurrentCallers|FifoMutex")
    [[ -n "$results" ]] && args+=(--output-junit "$results/ctest-tsan.xml")
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" scripts/phase.sh "ThreadSanitizer tests" ctest "${args[@]}" || status=1
  fi
}

for sanitizer in "${sanitizers[@]}"; do
  if [[ $mode != test ]]; then "build_$sanitizer" || status=1; fi
  if [[ $mode != build ]]; then "test_$sanitizer"; fi
done
exit $status
