#!/usr/bin/env bash
# Runs a command as one named phase of `make test` and passes its exit status on. When
# HALVO_PHASE_LOG names a file, appends one line to it: the phase's name, its wall-clock seconds
# and the load average at its end (the machine may be shared, which stretches every figure).
# scripts/run-tests.sh prints the lines at the end.
#   scripts/phase.sh NAME COMMAND [ARGS...]
set -u
name=$1
shift
start=$EPOCHREALTIME
"$@"
status=$?
if [[ -n "${HALVO_PHASE_LOG:-}" ]]; then
  read -r load _ < /proc/loadavg
  printf '%s\t%s\t%s\t%s\n' "$name" "$start" "$EPOCHREALTIME" "$load" >> "$HALVO_PHASE_LOG"
fi
exit $status
