#!/usr/bin/env bash
# Shell benchmarks: IPC round trip (10,000 calls), cold start to first paint and idle memory of
# the whole process tree (five cold starts). Needs a display: make bench runs it under Xvfb.
set -euo pipefail
build="${HALVO_BUILD_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/build}"
bench="$build/halvo_shell_bench"
[[ -x "$bench" ]] || { echo "halvo_shell_bench is not built in $build" >&2; exit 1; }
"$bench" ipc 10000
for run in 1 2 3 4 5; do
  echo "-- cold start $run"
  "$bench" start
done
