#!/usr/bin/env bash
# A receipt through a real print server (a private CUPS scheduler): F9 to the job accepted, beside
# F9 to the bill stored with printing off. Uses the development stand-in for the sign-in and the
# catalogue. Needs a display: make bench runs it under Xvfb.
set -uo pipefail
cd "$(dirname "$0")/../.."
export NODE_EXTRA_CA_CERTS="$(pwd)/.local/dev/tls/cert.pem"
started=0
if ! backoffice-dev/ctl.sh status > /dev/null 2>&1; then
  backoffice-dev/ctl.sh start || exit 1
  started=1
fi
cleanup() {
  if ((started)); then backoffice-dev/ctl.sh stop || true; fi
}
trap cleanup EXIT
npx tsx bench/print/print.bench.ts "$@"
