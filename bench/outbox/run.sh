#!/usr/bin/env bash
# saveOfflineBill of a 10-line bill: in the real shell when it can be driven, then through the
# shell's SQL bridge over a pipe (on disk, and on /dev/shm to set the disk's flushes apart), then
# through the test double for comparison. Figures only; nothing passes or fails on them.
set -uo pipefail
cd "$(dirname "$0")/../.."
bench() { npx tsx bench/outbox/saveBill.bench.ts "$@" || echo "(saveBill $* ended with an error)"; }
bench --via shell --db-dir /var/tmp
bench --via pipe --db-dir /var/tmp
# The same without the disk's flushes: what the page-to-shell hop, the bridge and the counter's
# code cost by themselves.
if [[ -d /dev/shm ]]; then
  bench --via shell --db-dir /dev/shm
  bench --via pipe --db-dir /dev/shm
fi
bench --via double
