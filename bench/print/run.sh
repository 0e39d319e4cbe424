#!/usr/bin/env bash
# A receipt through a real print server (a private CUPS scheduler): F9 to the job accepted, beside
# F9 to the bill stored with printing off. Uses the development stand-in for the sign-in and the
# catalogue. Needs a display: make bench runs it under Xvfb.
set -uo pipefail
cd "$(dirname "$0")/../.."
source bench/lib/standin.sh
standin_up
npx tsx bench/print/print.bench.ts "$@"
