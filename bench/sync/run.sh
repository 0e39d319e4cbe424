#!/usr/bin/env bash
# A full first sync of a fresh device (100,000 products, 300,000 batches, 5,000 customers) through
# the counter's own runSync: into the shell's SQL bridge on disk, on /dev/shm (no disk flushes),
# and into the better-sqlite3 test double for comparison. Figures only; nothing passes or fails.
#
# Uses a second stand-in of its own (ports 5444 and 55433, state in .local/pg-bench and
# .local/standin-bench) with the benchmark seed, so the development instance is left alone.
set -euo pipefail
cd "$(dirname "$0")/../.."
export HALVO_STANDIN_INSTANCE=bench HALVO_STANDIN_HTTPS_PORT=5444 HALVO_STANDIN_PG_PORT=55433 HALVO_STANDIN_SIZE=bench
unset HALVO_STANDIN_TEST
trap 'backoffice-dev/ctl.sh stop || true' EXIT
backoffice-dev/ctl.sh start
export NODE_EXTRA_CA_CERTS="$(pwd)/.local/dev/tls/cert.pem" HALVO_STANDIN_ORIGIN="https://localhost:5444"
npx tsx bench/sync/fullSync.bench.ts --via pipe --db-dir /var/tmp "$@"
[[ -d /dev/shm ]] && npx tsx bench/sync/fullSync.bench.ts --via pipe --db-dir /dev/shm "$@"
npx tsx bench/sync/fullSync.bench.ts --via double "$@"
