#!/usr/bin/env bash
# Shell benchmarks, each beside its floor measured in the same run: the bare WebKitGTK program
# (bench/bare: GTK 3 + WebKitGTK only, the same built counter page from a custom scheme).
#   IPC round trip (10,000 calls): page script -> C++ command -> page, against a script message
#   with reply to a handler answering at once.
#   A call of ~4 MB of JSON (20 calls): to a command, to a service operation taking plain JSON and
#   to the SQL bridge's road (packed lists), each against the bare program's script message
#   carrying the same text (its POST-body road is printed beside it, for reference).
#   Cold start to first contentful paint (five cold starts each, alternating), and the idle
#   memory of the counter's process tree.
# Needs a display: make bench runs it under Xvfb. Figures only; nothing passes or fails on them.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${HALVO_BUILD_DIR:-$root/build}"
bench="$build/halvo_shell_bench"
bare="$build/halvo_bare_webkit"
dist="$root/ui/dist"
[[ -x "$bench" ]] || { echo "halvo_shell_bench is not built in $build" >&2; exit 1; }
[[ -x "$bare" ]] || { echo "halvo_bare_webkit is not built in $build" >&2; exit 1; }
[[ -f "$dist/index.html" ]] || { echo "the counter page is not built in $dist (make build)" >&2; exit 1; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bare" ipc "$dist" 10000 | tee -a "$log"
"$bench" ipc 10000 | tee -a "$log"
for run in 1 2 3 4 5; do
  echo "-- cold start $run"
  "$bare" start "$dist" | tee -a "$log"
  "$bench" start | tee -a "$log"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# Each figure beside its floor: medians of the cold starts, the IPC p50 and page-timed means.
awk '
  function median(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n == 0 ? 0 : (n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2)
  }
  function number_after(text, key,   rest) { rest = substr($0, index($0, key) + length(key)); return rest + 0 }
  function line(name, ours, floor, goal) {
    if (floor <= 0 || ours <= 0) { printf "%s: not measured\n", name; return }
    printf "%-46s ours %8.3f  bare WebKitGTK %8.3f  ratio %5.2f  (goal <= %.1f: %s)\n", name, ours, floor, ours / floor, goal,
      ours / floor <= goal ? "met" : "NOT met"
  }
  /^bare cold start to first-contentful-paint:/ { bare_fcp = bare_fcp " " number_after($0, "paint: ") }
  /^cold start to first-contentful-paint:/      { our_fcp = our_fcp " " number_after($0, "paint: ") }
  /^bare cold start to the window/               { bare_win = bare_win " " number_after($0, "creation: ") }
  /^cold start to the window/                    { our_win = our_win " " number_after($0, "creation: ") }
  /^bare ipc round trip/                         { bare_p50 = number_after($0, "p50 "); bare_mean = number_after($0, "mean ") }
  /^ipc round trip, page -> C\+\+ command/       { our_p50 = number_after($0, "p50 "); our_mean = number_after($0, "mean ") }
  /^bare ipc large call/                         { bare_large = number_after($0, "mean ") }
  /^ipc large call.*C\+\+ command/               { our_large = number_after($0, "mean "); ui_stall = number_after($0, "turn ") }
  /^ipc large call.*service operation/           { our_large_service = number_after($0, "mean "); ui_stall_service = number_after($0, "turn ") }
  /^ipc large call.*reading packed lists/         { our_large_packed = number_after($0, "mean "); ui_stall_packed = number_after($0, "turn ") }
  END {
    print "== beside the bare WebKitGTK program, same run (ms)"
    line("cold start to first contentful paint (median)", median(our_fcp), median(bare_fcp), 1.2)
    line("cold start to the window (median)", median(our_win), median(bare_win), 1.2)
    line("IPC round trip p50 (timed in C++)", our_p50, bare_p50, 1.2)
    line("IPC round trip mean (timed by the page)", our_mean, bare_mean, 1.2)
    line("IPC call of ~4 MB of JSON, mean (page)", our_large, bare_large, 1.3)
    line("IPC call of ~4 MB to a service operation, mean", our_large_service, bare_large, 1.3)
    line("IPC call of ~4 MB, SQL bridge road (packed), mean", our_large_packed, bare_large, 1.3)
    if (ui_stall != "") printf "UI thread held during the large calls, longest: %s ms (command), %s ms (service operation), %s ms (SQL bridge road)\n", ui_stall, ui_stall_service, ui_stall_packed
  }' "$log"
