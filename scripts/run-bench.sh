#!/usr/bin/env bash
# Runs every benchmark and prints its figures. Nothing here passes or fails on a number.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --bench || exit 1
export WEBKIT_DISABLE_COMPOSITING_MODE=1
[[ $(id -u) -eq 0 ]] && export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
export HALVO_BUILD_DIR="$(pwd)/build"
export NODE_EXTRA_CA_CERTS="$(pwd)/.local/dev/tls/cert.pem"

for script in bench/*/run.sh; do
  [[ -x "$script" ]] || continue
  echo "== ${script%/run.sh}"
  xvfb-run -a -s "-screen 0 1920x1080x24" "$script" || echo "(benchmark $script ended with an error)"
done
