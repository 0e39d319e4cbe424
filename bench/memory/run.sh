#!/usr/bin/env bash
# Memory (PSS of the whole process tree) and cold start of the counter against Debian's Chromium
# in app mode showing the same page, with the 100,000-product catalogue synced, and what each of
# the shell's WebKit settings saves. Needs a display (make bench runs it under Xvfb) and the
# bench-only packages (scripts/setup.sh --bench). The page in Chromium calls the stand-in from
# its own origin, which the stand-in allows only with its test controls on.
set -uo pipefail
cd "$(dirname "$0")/../.."
export NODE_EXTRA_CA_CERTS="$(pwd)/.local/dev/tls/cert.pem"
started=0
if [[ "$(curl -sk --max-time 5 https://localhost:5443/__health 2>/dev/null)" != *'"testMode":true'* ]]; then
  HALVO_STANDIN_TEST=1 backoffice-dev/ctl.sh start || exit 1
  started=1
fi
cleanup() {
  npx tsx bench/memory/removeBills.ts || echo "(removing the uploaded benchmark bills failed)"
  npx tsx bench/sync/fixture.ts remove || echo "(removing the benchmark shop failed)"
  if ((started)); then backoffice-dev/ctl.sh stop || true; fi
}
trap cleanup EXIT
# The counters upload the bills they save; the shop cannot go while its bills are there.
npx tsx bench/memory/removeBills.ts || exit 1
npx tsx bench/sync/fixture.ts create || exit 1
npx tsx bench/memory/memory.bench.ts "$@"
