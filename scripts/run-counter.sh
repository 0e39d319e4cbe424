#!/usr/bin/env bash
# Starts the local stand-in, runs the counter until its window closes, then stops the stand-in.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

started=0
if [[ -x backoffice-dev/ctl.sh ]]; then
  backoffice-dev/ctl.sh start && started=1
fi
cleanup() { ((started)) && backoffice-dev/ctl.sh stop; }
trap cleanup EXIT

# How to sign in to the stand-in's demo pharmacy. The password is this machine's own, generated
# by setup; it is shown only on a terminal, never written into a log that a pipe would keep.
if ((started)); then
  secrets=.local/dev/standin.json
  echo "Sign in to the local stand-in's demo pharmacy as the cashier:"
  echo "  e-mail:   cashier@demo.halvo.test"
  if [[ -t 1 ]]; then
    echo "  password: $(node -p "JSON.parse(require('fs').readFileSync('$secrets', 'utf8')).demoPassword")"
  else
    echo "  password: demoPassword in $secrets"
  fi
fi

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display here: running the counter inside Xvfb (screen :99 stays virtual)."
  export WEBKIT_DISABLE_COMPOSITING_MODE=1
  [[ $(id -u) -eq 0 ]] && export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
  xvfb-run -a -s "-screen 0 1920x1080x24" "$build/halvo-counter"
else
  "$build/halvo-counter"
fi
