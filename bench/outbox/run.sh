#!/usr/bin/env bash
# saveOfflineBill of a 10-line bill: through the shell's SQL bridge, then through the test double
# for comparison. Figures only; nothing passes or fails on them.
set -euo pipefail
cd "$(dirname "$0")/../.."
npx tsx bench/outbox/saveBill.bench.ts --via pipe --db-dir /var/tmp
# The same without the disk's flushes: what the bridge and the counter's code cost by themselves.
[[ -d /dev/shm ]] && npx tsx bench/outbox/saveBill.bench.ts --via pipe --db-dir /dev/shm
npx tsx bench/outbox/saveBill.bench.ts --via double
