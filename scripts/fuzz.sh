#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang 16, AddressSanitizer + UBSan) in build-fuzz and runs
# each for SECONDS (first argument, default 8) through CTest. A crash, leak or undefined
# behaviour fails the run and leaves the input that caused it in build-fuzz/<target>-crash-*.
# JOBS (default 2) targets run at a time.
#   scripts/fuzz.sh [SECONDS] [JUnit file]
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-8}
junit=${2:-}
cmake -S fuzz -B build-fuzz -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DFUZZ_SECONDS="$seconds" >/dev/null || exit 1
scripts/phase.sh "fuzz build" cmake --build build-fuzz -j "${JOBS:-2}" >/dev/null \
  || { echo "fuzz targets did not build" >&2; exit 1; }
# Each target is one single-threaded process: JOBS of them run at a time, each for SECONDS.
args=(--test-dir build-fuzz --output-on-failure --timeout $((seconds * 4 + 60)) -j "${JOBS:-2}")
[[ -n "$junit" ]] && args+=(--output-junit "$junit")
scripts/phase.sh "fuzz runs" ctest "${args[@]}"
