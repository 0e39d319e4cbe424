#!/usr/bin/env bash
# saveOfflineBill of a 10-line bill: in the real shell when it can be driven, then through the
# shell's SQL bridge over a pipe (on disk, and on /dev/shm to set the disk's flushes apart), then
# through the test double for comparison. Figures only; nothing passes or fails on them.
set -uo pipefail
cd "$(dirname "$0")/../.."
bench() { npx tsx bench/outbox/saveBill.bench.ts "$@" || echo "(saveBill $* ended with an error)"; }
bench --via shell --db-dir /var/tmp
bench --via pipe --db-dir /var/tmp
[[ -d /dev/shm ]] && bench --via pipe --db-dir /dev/shm
bench --via double
