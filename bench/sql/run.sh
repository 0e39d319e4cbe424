#!/usr/bin/env bash
# SQL bridge against SQLite used directly: upsert rows/s and product search p50/p95.
set -euo pipefail
build="${HALVO_BUILD_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/build}"
bench=$(find "$build" -name halvo_sql_bench -type f -perm -u+x -print -quit)
[[ -n "$bench" ]] || { echo "halvo_sql_bench is not built in $build" >&2; exit 1; }
# On the build's disk, not a memory file system: commits must really reach the disk.
exec "$bench" --dir "$build/bench-sql-work" "$@"
