# The development stand-in, and for most benchmarks the benchmark shop (bench/sync/fixture.ts:
# 100,000 products, made for the run and removed afterwards), for the run.sh of each benchmark
# that drives the counter against it. Sourced from the repository root:
#   source bench/lib/standin.sh
#   bench_before_shop_removal() { ...; }   # optional: what must go before the shop can (runs
#                                          # before the shop is made, too)
#   standin_for_bench [test]               # the stand-in and the benchmark shop; "test": the
#                                          # stand-in must offer its test controls
#   standin_up [test]                      # the stand-in alone (the demo pharmacy's seed)
# A stand-in this started is stopped again on exit, and a shop it made is removed.
export NODE_EXTRA_CA_CERTS="$(pwd)/.local/dev/tls/cert.pem"
bench_standin_started=0
bench_shop_made=0

bench_standin_cleanup() {
  if ((bench_shop_made)); then
    if declare -F bench_before_shop_removal > /dev/null; then
      bench_before_shop_removal || echo "(clearing the benchmark shop before its removal failed)"
    fi
    npx tsx bench/sync/fixture.ts remove || echo "(removing the benchmark shop failed)"
  fi
  if ((bench_standin_started)); then backoffice-dev/ctl.sh stop || true; fi
}

standin_up() {
  if [[ "${1:-}" == test ]]; then
    if [[ "$(curl -sk --max-time 5 https://localhost:5443/__health 2>/dev/null)" != *'"testMode":true'* ]]; then
      HALVO_STANDIN_TEST=1 backoffice-dev/ctl.sh start || exit 1
      bench_standin_started=1
    fi
  elif ! backoffice-dev/ctl.sh status > /dev/null 2>&1; then
    backoffice-dev/ctl.sh start || exit 1
    bench_standin_started=1
  fi
  trap bench_standin_cleanup EXIT
}

standin_for_bench() {
  standin_up "$@"
  bench_shop_made=1
  if declare -F bench_before_shop_removal > /dev/null; then bench_before_shop_removal || exit 1; fi
  npx tsx bench/sync/fixture.ts create || exit 1
}
