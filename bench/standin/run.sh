#!/usr/bin/env bash
# The stand-in's throughput: rows per second of 1,000-row catalogue pages, and bills per second
# accepted by ingest_offline_bill. Runs a second stand-in of its own (ports 5444 and 55433, state
# in .local/pg-bench and .local/standin-bench) with the benchmark seed of 100,000 products,
# 300,000 batches and 5,000 customers, so the development instance and its data are left alone.
# Figures only; nothing passes or fails on them.
set -euo pipefail
cd "$(dirname "$0")/../.."
export HALVO_STANDIN_INSTANCE=bench HALVO_STANDIN_HTTPS_PORT=5444 HALVO_STANDIN_PG_PORT=55433 HALVO_STANDIN_SIZE=bench
unset HALVO_STANDIN_TEST
trap 'backoffice-dev/ctl.sh stop || true' EXIT
backoffice-dev/ctl.sh start
NODE_EXTRA_CA_CERTS="$(pwd)/.local/dev/tls/cert.pem" HALVO_STANDIN_ORIGIN="https://localhost:5444" \
  npx tsx bench/standin/standin.bench.ts "$@"
