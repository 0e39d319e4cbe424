#!/usr/bin/env bash
# The product search from page script in the real window, through the bridge, against the same
# statement straight on SQLite in the same run. Needs a display: make bench runs it under Xvfb.
set -uo pipefail
cd "$(dirname "$0")/../.."
npx tsx bench/search/search.bench.ts "$@"
