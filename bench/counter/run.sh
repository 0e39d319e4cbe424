#!/usr/bin/env bash
# The counter screen in the real window with a 100,000-product / 300,000-batch catalogue synced:
# keystroke to results painted, scan to line painted, F9 to cart cleared for a 10-line bill.
# The shop is made in the development stand-in for the run and removed afterwards (the same
# fixture as the sync benchmark). Needs a display: make bench runs it under Xvfb.
set -uo pipefail
cd "$(dirname "$0")/../.."
source bench/lib/standin.sh
standin_for_bench
npx tsx bench/counter/counter.bench.ts "$@"
