#!/usr/bin/env bash
# The counter screen in the real window with a 100,000-product / 300,000-batch catalogue synced:
# keystroke to results painted, scan to line painted, F9 to cart cleared for a 10-line bill.
# The shop is made in the development stand-in for the run and removed afterwards (the same
# fixture as the sync benchmark). Needs a display: make bench runs it under Xvfb.
set -uo pipefail
cd "$(dirname "$0")/../.."
export NODE_EXTRA_CA_CERTS="$(pwd)/.local/dev/tls/cert.pem"
started=0
if ! backoffice-dev/ctl.sh status > /dev/null 2>&1; then
  backoffice-dev/ctl.sh start || exit 1
  started=1
fi
cleanup() {
  npx tsx bench/sync/fixture.ts remove || echo "(removing the benchmark shop failed)"
  if ((started)); then backoffice-dev/ctl.sh stop || true; fi
}
trap cleanup EXIT
npx tsx bench/sync/fixture.ts create || exit 1
npx tsx bench/counter/counter.bench.ts "$@"
