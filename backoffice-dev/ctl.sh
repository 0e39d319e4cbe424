#!/usr/bin/env bash
# Starts, stops and reports the local stand-in of the back-office site and its backend:
# a PostgreSQL 15 cluster of the project's own (never the system's) plus the Node server.
#
#   backoffice-dev/ctl.sh start     start both (no-op when already running); waits until it answers
#   backoffice-dev/ctl.sh stop      stop both
#   backoffice-dev/ctl.sh restart   stop, then start
#   backoffice-dev/ctl.sh status    exit 0 when both run
#   backoffice-dev/ctl.sh seed [small|bench|products=N,batches=N,customers=N]
#                                   replace the seed data (PostgreSQL must be running)
#   backoffice-dev/ctl.sh destroy   stop and delete the cluster (the next start makes a new one)
#
# Environment: HALVO_STANDIN_TEST=1 enables the test controls under /__test/;
# HALVO_STANDIN_SIZE picks the seed size of a fresh database (default small).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
LOCAL="$ROOT/.local"
PGBIN=/usr/lib/postgresql/15/bin
# A second instance (the benchmark's) runs beside the development one with its own name and ports.
INSTANCE="${HALVO_STANDIN_INSTANCE:-}"
[[ "$INSTANCE" =~ ^[a-z0-9]*$ ]] || { echo "HALVO_STANDIN_INSTANCE must be lower-case letters and digits" >&2; exit 2; }
SUFFIX="${INSTANCE:+-$INSTANCE}"
PGPORT="${HALVO_STANDIN_PG_PORT:-55432}"
HTTPS_PORT="${HALVO_STANDIN_HTTPS_PORT:-5443}"
STATE="$LOCAL/standin$SUFFIX"       # server pid, log, database password (root or the invoking user only)
PGLINK="$LOCAL/pg$SUFFIX"           # data dir, socket dir and log of the cluster
export HALVO_STANDIN_PG_PORT="$PGPORT" HALVO_STANDIN_HTTPS_PORT="$HTTPS_PORT" HALVO_STANDIN_STATE="$STATE"
SERVER_PID="$STATE/server.pid"
SERVER_LOG="$STATE/server.log"
DB_SECRET="$STATE/db-password"
NODE="${NODE:-node}"

log() { echo "[standin] $*" >&2; }
die() { log "$*"; exit 1; }

is_root() { [ "$(id -u)" -eq 0 ]; }

# PostgreSQL refuses to run as root, so as root the cluster belongs to the `postgres` system user.
as_pg() {
  # From / : the postgres user may not enter the caller's working directory.
  if is_root; then (cd / && runuser -u postgres -- "$@"); else "$@"; fi
}

# The directory that really holds the cluster. Normally .local/pg inside the work tree; when the
# work tree is not reachable by the postgres user (a clone under /root, say) the cluster lives in
# /var/tmp and .local/pg is a symbolic link to it. Everything that runs as postgres uses the real
# path, never the link.
pg_home() {
  if [ -L "$PGLINK" ]; then readlink -f "$PGLINK"; return; fi
  if [ -d "$PGLINK" ]; then echo "$PGLINK"; return; fi
  mkdir -p "$LOCAL"
  if is_root; then
    chmod o+x "$LOCAL"   # traverse only; .local/dev stays private
    if runuser -u postgres -- test -x "$LOCAL"; then
      install -d -o postgres -g postgres -m 0700 "$PGLINK"
      echo "$PGLINK"
    else
      local hash
      hash="$(printf '%s' "$ROOT$SUFFIX" | sha256sum | cut -c1-12)"
      local real="/var/tmp/halvo-pg-$hash"
      install -d -o postgres -g postgres -m 0700 "$real"
      ln -sfn "$real" "$PGLINK"
      echo "$real"
    fi
  else
    install -d -m 0700 "$PGLINK"
    echo "$PGLINK"
  fi
}

ensure_state_dir() {
  install -d -m 0700 "$STATE"
  if [ ! -s "$DB_SECRET" ]; then
    (umask 077; openssl rand -hex 24 > "$DB_SECRET")
  fi
}

ensure_dev_secrets() {
  if [ ! -s "$LOCAL/dev/standin.json" ] || [ ! -s "$LOCAL/dev/tls/cert.pem" ] || [ ! -s "$LOCAL/dev/tls/key.pem" ]; then
    log "generating development secrets"
    "$NODE" "$ROOT/scripts/gen-dev-secrets.mjs"
  fi
}

pg_running() {
  local home; home="$(pg_home)"
  [ -f "$home/data/PG_VERSION" ] && as_pg "$PGBIN/pg_ctl" -D "$home/data" status >/dev/null 2>&1
}

pg_start() {
  local home; home="$(pg_home)"
  local data="$home/data" run="$home/run"
  if [ ! -f "$data/PG_VERSION" ]; then
    log "creating the PostgreSQL cluster in $data"
    as_pg mkdir -p "$data" "$run"
    as_pg chmod 0700 "$data"
    # The superuser password reaches initdb through a file only the cluster's owner can read,
    # never on a command line; the file is removed right after.
    local pwfile="$home/.initdb-pw"
    as_pg sh -c 'umask 077; cat > "$1"' sh "$pwfile" < "$DB_SECRET"
    as_pg "$PGBIN/initdb" -D "$data" -U postgres --auth-local=scram-sha-256 --auth-host=scram-sha-256 \
      --pwfile="$pwfile" -E UTF8 --locale=C.UTF-8 >/dev/null || { as_pg rm -f "$pwfile"; die "initdb failed"; }
    as_pg rm -f "$pwfile"
  fi
  as_pg mkdir -p "$run"
  if pg_running; then return 0; fi
  log "starting PostgreSQL on 127.0.0.1:$PGPORT"
  # A throwaway development cluster: durability settings are traded for speed.
  as_pg "$PGBIN/pg_ctl" -D "$data" -l "$home/postgres.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $PGPORT -k $run -c timezone=UTC -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=60" \
    start >/dev/null 9>&- || { tail -n 20 "$home/postgres.log" >&2 || true; die "PostgreSQL did not start"; }
}

pg_stop() {
  local home; home="$(pg_home)"
  if pg_running; then
    log "stopping PostgreSQL"
    as_pg "$PGBIN/pg_ctl" -D "$home/data" -m fast -w -t 60 stop >/dev/null || true
  fi
}

server_pid() {
  [ -f "$SERVER_PID" ] || return 1
  local pid; pid="$(cat "$SERVER_PID")"
  # A stale pid file may name a process that is no longer ours.
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && grep -qa "backoffice-dev/src/main.ts" "/proc/$pid/cmdline" 2>/dev/null && echo "$pid"
}

# Prints "test" or "plain" (whether the test controls are on) when the server answers.
server_health() {
  "$NODE" -e '
    const https = require("node:https");
    const req = https.get({ host: "127.0.0.1", port: Number(process.argv[1]), path: "/__health", rejectUnauthorized: false, timeout: 2000 },
      (res) => {
        let body = "";
        res.on("data", (d) => (body += d));
        res.on("end", () => {
          if (res.statusCode !== 200) process.exit(1);
          console.log(JSON.parse(body).testMode ? "test" : "plain");
        });
      });
    req.on("error", () => process.exit(1));
    req.on("timeout", () => { req.destroy(); process.exit(1); });
  ' "$HTTPS_PORT" 2>/dev/null
}
server_answers() { server_health >/dev/null; }

server_start() {
  if server_pid >/dev/null; then
    # Asked for test controls while the running server has none: restart the server (only).
    if [ "${HALVO_STANDIN_TEST:-}" = "1" ] && [ "$(server_health || true)" = "plain" ]; then
      log "restarting the server with test controls"
      server_stop
    else
      return 0
    fi
  fi
  log "starting the stand-in server on https://localhost:$HTTPS_PORT${HALVO_STANDIN_TEST:+ (test controls on)}"
  : > "$SERVER_LOG"
  # setsid: the server gets a session of its own, so it outlives this script and its terminal.
  HALVO_ROOT="$ROOT" HALVO_PG_HOME="$(pg_home)" setsid "$NODE" --import tsx "$ROOT/backoffice-dev/src/main.ts" \
    >> "$SERVER_LOG" 2>&1 < /dev/null 9>&- &
  local started=$!
  echo "$started" > "$SERVER_PID"
  local i
  for i in $(seq 1 600); do
    # Only whether the process lives: right after the fork it may not show the server's command
    # line yet (setsid has not run node), which server_pid would take for a stale pid.
    if ! kill -0 "$started" 2>/dev/null; then tail -n 30 "$SERVER_LOG" >&2; die "the stand-in server exited"; fi
    if server_answers; then log "ready"; return 0; fi
    sleep 0.2
  done
  tail -n 30 "$SERVER_LOG" >&2
  die "the stand-in server did not answer within 120 s"
}

server_stop() {
  local pid
  if pid="$(server_pid)"; then
    log "stopping the stand-in server (pid $pid)"
    kill -TERM "$pid" 2>/dev/null || true
    local i
    for i in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$SERVER_PID"
}

start_all() {
  [ -x "$PGBIN/postgres" ] || die "PostgreSQL 15 is not installed (apt-get install postgresql-15)"
  ensure_dev_secrets
  ensure_state_dir
  pg_start
  server_start
}

cmd="${1:-status}"
# One control command at a time per instance: two helpers starting it at once must not race.
if [ "$cmd" != "status" ]; then
  mkdir -p "$LOCAL"
  exec 9>"$LOCAL/standin$SUFFIX.lock"
  flock 9
fi
case "$cmd" in
  pg-start)   # PostgreSQL only (used while developing the server itself)
    ensure_state_dir
    pg_start
    ;;
  start)
    start_all
    ;;
  stop)
    server_stop
    pg_stop
    ;;
  restart)
    server_stop
    pg_stop
    start_all
    ;;
  status)
    ok=0
    if pg_running; then echo "postgres: running on 127.0.0.1:$PGPORT"; else echo "postgres: stopped"; ok=1; fi
    if pid="$(server_pid)"; then echo "server: running (pid $pid) on https://localhost:$HTTPS_PORT"; else echo "server: stopped"; ok=1; fi
    exit $ok
    ;;
  seed)
    pg_running || die "PostgreSQL is not running; run: $0 start"
    HALVO_ROOT="$ROOT" "$NODE" --import tsx "$ROOT/backoffice-dev/src/seedCli.ts" "${2:-small}"
    ;;
  destroy)
    server_stop
    pg_stop
    home="$(pg_home)"
    rm -rf "$home/data" "$home/run" "$home/postgres.log"
    [ -L "$PGLINK" ] && rm -rf "$home" && rm -f "$PGLINK"
    rm -f "$DB_SECRET"
    log "cluster removed"
    ;;
  *)
    echo "usage: $0 start|stop|restart|status|seed [size]|destroy" >&2
    exit 2
    ;;
esac
