#!/usr/bin/env bash
# Memory (PSS of the whole process tree) and cold start of the counter against Debian's Chromium
# in app mode showing the same page, with the 100,000-product catalogue synced, and what each of
# the shell's WebKit settings saves; both again with the back office shown beside the counter, and
# the counter's memory over a long day of bills (--day-bills N, default 2000). Needs a display (make bench runs it under Xvfb) and the
# bench-only packages (scripts/setup.sh --bench). The page in Chromium calls the stand-in from
# its own origin, which the stand-in allows only with its test controls on.
set -uo pipefail
cd "$(dirname "$0")/../.."
source bench/lib/standin.sh
# The counters upload the bills they save; the shop cannot go while its bills are there.
bench_before_shop_removal() { npx tsx bench/memory/removeBills.ts; }
standin_for_bench test
npx tsx bench/memory/memory.bench.ts "$@"
