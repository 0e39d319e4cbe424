#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang 16, AddressSanitizer + UBSan) in build-fuzz and runs
# each for SECONDS (default 8) through CTest. A crash, leak or undefined behaviour fails the run
# and leaves the input that caused it in build-fuzz/<target>-crash-*.
# JOBS (default 2) targets run at a time.
#   scripts/fuzz.sh [build|run|all] [SECONDS] [JUnit file]
# `build` only compiles (make test does it at idle priority beside the plain build's suites);
# `run` runs what an earlier `build` made; `all` (the default) does both.
set -uo pipefail
cd "$(dirname "$0")/.."
mode=all
case "${1:-}" in build | run | all) mode=$1; shift ;; esac
seconds=${1:-8}
junit=${2:-}
if [[ $mode != run ]]; then
  mkdir -p build-fuzz
  touch build-fuzz/.failed
  # Line tables are enough for a crash's stack, at a fraction of full debug information's cost.
  relflags="-O2 -gline-tables-only -DNDEBUG"
  cmake -S fuzz -B build-fuzz -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DFUZZ_SECONDS="$seconds" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$relflags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$relflags" >/dev/null || exit 1
  scripts/phase.sh "fuzz build" cmake --build build-fuzz -j "${JOBS:-2}" >/dev/null \
    || { echo "fuzz targets did not build" >&2; exit 1; }
  rm build-fuzz/.failed
fi
[[ $mode == build ]] && exit 0
if [[ -e build-fuzz/.failed || ! -e build-fuzz/CTestTestfile.cmake ]]; then
  echo "no fuzzing build to run" >&2
  exit 1
fi
# The seconds are the build's: `run` keeps what `build` was configured with.
# Each target is one single-threaded process: JOBS of them run at a time, each for SECONDS.
args=(--test-dir build-fuzz --output-on-failure --timeout $((seconds * 4 + 60)) -j "${JOBS:-2}")
[[ -n "$junit" ]] && args+=(--output-junit "$junit")
scripts/phase.sh "fuzz runs" ctest "${args[@]}"
