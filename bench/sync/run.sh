#!/usr/bin/env bash
# A full first sync of a fresh device (100,000 products, 300,000 batches, 5,000 customers) through
# the counter's own runSync: in the real shell, then in the real counter from its sign-in screen as
# the cashier meets it, then through the shell's SQL bridge over a pipe (on
# disk, and on /dev/shm to set the disk apart), then into the better-sqlite3 test double for
# comparison; what the product search index costs the products' writes (indexWrite.bench.ts); and
# the rows the download's look-back takes again per run over a simulated day (lookBack.bench.ts).
# Figures only; nothing passes or fails on them.
#
# The shop is made in the development stand-in for the run and removed afterwards (fixture.ts):
# the real build's security policy lets the counter pane reach that origin only, and the seeded
# shops other suites use stay as they are.
set -uo pipefail
cd "$(dirname "$0")/../.."
source bench/lib/standin.sh
standin_for_bench

# The floor first: the stand-in serving the same pages alone; every sync figure is printed beside it.
floor_out=$(npx tsx bench/sync/fullSync.bench.ts --via standin) || echo "(the stand-in floor ended with an error)"
grep -v '^floor-ms ' <<< "$floor_out"
floor=$(awk '/^floor-ms /{print $2}' <<< "$floor_out")
bench() { npx tsx bench/sync/fullSync.bench.ts --floor-ms "${floor:-0}" "$@" || echo "(full sync $* ended with an error)"; }
# The real shell's figure is kept: the first sync as the cashier meets it is printed beside it.
shell_out=$(bench --via shell --db-dir /var/tmp)
grep -v '^wall-ms ' <<< "$shell_out"
shell_ms=$(awk '/^wall-ms /{print $2}' <<< "$shell_out")
npx tsx bench/sync/fullSync.bench.ts --via counter --db-dir /var/tmp --data-layer-ms "${shell_ms:-0}" ||
  echo "(the first sync as the cashier meets it ended with an error)"
bench --via pipe --db-dir /var/tmp
[[ -d /dev/shm ]] && bench --via pipe --db-dir /dev/shm
bench --via double
# What the product search index costs such a download: kept row by row, or rebuilt once at the end.
npx tsx bench/sync/indexWrite.bench.ts --dir /var/tmp || echo "(the index write benchmark ended with an error)"
# What the download's look-back costs: rows taken again per run over a simulated day (no stand-in).
npx tsx bench/sync/lookBack.bench.ts || echo "(the look-back benchmark ended with an error)"
