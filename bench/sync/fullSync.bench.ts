// Benchmark: a full first sync of a fresh device — the counter's own runSync, from the stand-in
// with the benchmark seed (100,000 products, 300,000 batches, 5,000 customers) into an empty store.
// Goal: under 20 seconds.
//
//   npx tsx bench/sync/fullSync.bench.ts [--via pipe|double] [--db-dir DIR] [--runs N]
//
// --via pipe (default when built): the shell's SQL bridge (platform/sql, the same library and
//   migrations the shell registers) in the helper halvo_bench_bridge_pipe, on a database file,
//   reached over a pipe with one JSON line per call. The page-to-shell hop of WebKit is the one
//   part of the real path not in the figure; the pipe stands in for it (its own round trip for a
//   trivial statement is reported so it can be set apart). --db-dir picks where the database
//   file lives (default: the system's temporary directory, on disk); /dev/shm leaves out the
//   disk's flushes.
// --via double: the better-sqlite3 double of the UI tests, in memory (a lower bound).
//
// The figure is split three ways, by timing every call at the two doors the run goes through:
// the SQL bridge (call to reply), the backend (request to the last byte of the reply) and the
// rest, which is the counter's own work (building statements, reading JSON).
// Needs the stand-in with the benchmark seed at HALVO_STANDIN_ORIGIN (bench/sync/run.sh starts one).
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { performance } from "node:perf_hooks";
import { loadSettings, repoRoot } from "../../ui/settings-define.ts";

const ORIGIN = process.env.HALVO_STANDIN_ORIGIN ?? "https://localhost:5444";
const EMAIL = "cashier@demo.halvo.test";
const GOAL_MS = 20_000;

// ui/config.ts reads the build settings from a constant the UI build defines; give it the same,
// pointed at the benchmark's stand-in.
(globalThis as Record<string, unknown>).__HALVO_SETTINGS__ = { ...loadSettings(), backOfficeOrigin: ORIGIN };
// Node 20 has no WebSocket; the backend client's realtime part is never used.
(globalThis as Record<string, unknown>).WebSocket ??= class NoWebSocket {};

const { setIpcTransport } = await import("../../ui/ipc.ts");
const { runSync } = await import("../../ui/data/sync.ts");
const { openLocalStore, resetLocalStoreForTests } = await import("../../ui/data/store.ts");
const { backendClient } = await import("../../ui/data/backend.ts");
type IpcTransport = Parameters<typeof setIpcTransport>[0];

function argument(name: string, fallback: string): string {
  const at = process.argv.indexOf(`--${name}`);
  return at !== -1 && process.argv[at + 1] ? process.argv[at + 1] : fallback;
}

// ---- the bridge: the shell's over a pipe, or the test double ---------------------------------

interface Bridge {
  label: string;
  transport: IpcTransport;
  close(): Promise<void>;
}

function pipeExecutable(): string | null {
  const dirs = [process.env.HALVO_BUILD_DIR, resolve(repoRoot, "build")].filter(Boolean) as string[];
  for (const dir of dirs) {
    const candidate = join(dir, "halvo_bench_bridge_pipe");
    if (existsSync(candidate)) return candidate;
  }
  return null;
}

function pipeBridge(executable: string, parentDir: string): Bridge {
  const configDir = mkdtempSync(join(parentDir, "halvo-bench-sync-"));
  const child: ChildProcessWithoutNullStreams = spawn(executable, [configDir], { stdio: ["pipe", "pipe", "pipe"] });
  const waiting = new Map<number, { resolve(v: unknown): void; reject(e: unknown): void }>();
  let nextId = 1;
  child.stderr.on("data", (chunk) => process.stderr.write(chunk));
  createInterface({ input: child.stdout, crlfDelay: Infinity }).on("line", (line) => {
    const reply = JSON.parse(line) as { id: number; ok: boolean; result?: unknown; error?: string };
    const call = waiting.get(reply.id);
    waiting.delete(reply.id);
    if (reply.ok) call?.resolve(reply.result ?? null);
    else call?.reject(reply.error ?? "bridge error");
  });
  return {
    label: `the shell's SQL bridge (platform/sql) over a pipe, database file in ${configDir}`,
    transport: (cmd, args) =>
      new Promise((resolvePromise, reject) => {
        const id = nextId++;
        waiting.set(id, { resolve: resolvePromise, reject });
        child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
      }),
    async close() {
      child.stdin.end();
      await new Promise((done) => child.once("exit", done));
      rmSync(configDir, { recursive: true, force: true });
    },
  };
}

async function doubleBridge(): Promise<Bridge> {
  const { default: Database } = await import("better-sqlite3");
  const { SqlBridgeCore, applyMigrations, LOCAL_DB_NAME } = await import("../../ui/testing/sqlBridgeDouble.ts");
  const db = new Database(":memory:");
  applyMigrations(db);
  const core = new SqlBridgeCore(new Map([[LOCAL_DB_NAME, db]]));
  return {
    label: "the better-sqlite3 bridge double, in memory",
    // Results cross JSON as they do over the real wire.
    transport: async (cmd, args) => {
      if (!cmd.startsWith("sql|")) throw `unknown command ${cmd}`;
      const result = core.call(cmd.slice(4), JSON.parse(JSON.stringify(args)) as Record<string, unknown>);
      return result === undefined ? null : JSON.parse(JSON.stringify(result));
    },
    async close() {
      db.close();
    },
  };
}

// ---- timing at the two doors -------------------------------------------------------------------

interface Door {
  calls: number;
  ms: number;
  /** Busy intervals [start, end] in performance.now() time. */
  spans: [number, number][];
}

/** Total length of the union of the intervals. */
function covered(spans: [number, number][]): number {
  const sorted = [...spans].sort((a, b) => a[0] - b[0]);
  let total = 0;
  let end = -Infinity;
  for (const [a, b] of sorted) {
    if (b <= end) continue;
    total += b - Math.max(a, end);
    end = b;
  }
  return total;
}

function timedTransport(inner: IpcTransport, door: Door, kinds: Map<string, Door>): IpcTransport {
  return async (cmd, args) => {
    const t0 = performance.now();
    try {
      return await inner(cmd, args);
    } finally {
      const t1 = performance.now();
      const ms = t1 - t0;
      door.calls++;
      door.ms += ms;
      door.spans.push([t0, t1]);
      const query = typeof args.query === "string" ? args.query : "";
      const kind = `${cmd} ${query.split(" ").slice(0, 3).join(" ")}`.trim();
      const k = kinds.get(kind) ?? { calls: 0, ms: 0, spans: [] };
      k.calls++;
      k.ms += ms;
      kinds.set(kind, k);
    }
  };
}

/** Times each backend request up to its last byte (the client reads the body later). */
function timeBackend(door: Door): () => void {
  const original = globalThis.fetch;
  globalThis.fetch = async (input, init) => {
    const t0 = performance.now();
    const response = await original(input, init);
    const body = await response.arrayBuffer();
    const t1 = performance.now();
    door.calls++;
    door.ms += t1 - t0;
    door.spans.push([t0, t1]);
    return new Response(body, { status: response.status, statusText: response.statusText, headers: response.headers });
  };
  return () => {
    globalThis.fetch = original;
  };
}

// ---- the run -------------------------------------------------------------------------------------

function seconds(ms: number): string {
  return `${(ms / 1000).toFixed(2)} s`;
}

function share(part: number, whole: number): string {
  return `${((100 * part) / whole).toFixed(0)}%`;
}

async function oneRun(via: string, executable: string | null, dbDir: string): Promise<void> {
  const bridge = via === "pipe" ? pipeBridge(executable as string, dbDir) : await doubleBridge();
  const sqlDoor: Door = { calls: 0, ms: 0, spans: [] };
  const kinds = new Map<string, Door>();
  setIpcTransport(timedTransport(bridge.transport, sqlDoor, kinds));
  resetLocalStoreForTests();
  try {
    // Opening the store (migrations, sweep) happens before the clock starts: the counter opens it
    // at start-up, long before its first sync.
    const store = await openLocalStore();
    const roundTrips: number[] = [];
    for (let i = 0; i < 300; i++) {
      const t0 = performance.now();
      await store.select("SELECT 1 AS one");
      roundTrips.push(performance.now() - t0);
    }
    roundTrips.sort((a, b) => a - b);
    sqlDoor.calls = 0;
    sqlDoor.ms = 0;
    sqlDoor.spans = [];
    kinds.clear();

    const netDoor: Door = { calls: 0, ms: 0, spans: [] };
    const restoreFetch = timeBackend(netDoor);
    const t0 = performance.now();
    let result;
    try {
      result = await runSync();
    } finally {
      restoreFetch();
    }
    const wall = performance.now() - t0;
    if (!result.ok) throw new Error(`the sync failed: ${result.error}`);

    const counts = Object.fromEntries(
      await Promise.all(
        ["products", "batches", "parties", "tax_rules", "party_balances"].map(async (t) => [
          t,
          ((await store.select<{ n: number }>(`SELECT COUNT(*) AS n FROM ${t}`))[0]?.n ?? 0) as number,
        ]),
      ),
    ) as Record<string, number>;
    // Bridge calls never overlap each other; backend requests overlap the bridge (the next page
    // is asked for while the current one is stored). What is left when neither is busy is the
    // counter's own work.
    const busy = covered([...sqlDoor.spans, ...netDoor.spans]);
    const waitOnly = busy - covered(sqlDoor.spans);
    const own = wall - busy;
    console.log(`full first sync of a fresh device: ${result.pulled.toLocaleString("en")} catalogue rows`);
    console.log(
      `  (${counts.products} products, ${counts.batches} batches, ${counts.parties} parties, ${counts.tax_rules} tax rules; ` +
        `${counts.party_balances} balances)`,
    );
    console.log(`  through ${bridge.label}`);
    console.log(`  wall time ${seconds(wall)}, ${Math.round(result.pulled / (wall / 1000)).toLocaleString("en")} rows/s`);
    console.log(`  in the SQL bridge: ${seconds(sqlDoor.ms)} (${share(sqlDoor.ms, wall)}), ${sqlDoor.calls} calls`);
    for (const [kind, k] of [...kinds.entries()].sort((a, b) => b[1].ms - a[1].ms).slice(0, 4)) {
      console.log(`    ${kind}: ${k.calls} calls, ${seconds(k.ms)}, ${(k.ms / k.calls).toFixed(2)} ms each`);
    }
    console.log(
      `  backend requests: ${netDoor.calls}, ${seconds(netDoor.ms)} in all; waiting for the backend alone ` +
        `(not hidden behind the bridge): ${seconds(waitOnly)} (${share(waitOnly, wall)})`,
    );
    console.log(`  the counter's own work: ${seconds(own)} (${share(own, wall)})`);
    console.log(
      `  one trivial statement's round trip: p50 ${roundTrips[150].toFixed(3)} ms, p95 ${roundTrips[285].toFixed(3)} ms ` +
        `(x ${sqlDoor.calls} calls ~ ${seconds(roundTrips[150] * sqlDoor.calls)} of the bridge figure is the hop itself)`,
    );
    console.log(`  goal under ${seconds(GOAL_MS)}: ${wall < GOAL_MS ? "met" : "NOT met"}`);
  } finally {
    await bridge.close();
  }
}

async function main(): Promise<void> {
  const executable = pipeExecutable();
  const via = argument("via", executable ? "pipe" : "double");
  if (via === "pipe" && !executable) {
    throw new Error("halvo_bench_bridge_pipe is not built (make build, or cmake --build <dir> --target halvo_bench_bridge_pipe)");
  }
  const runs = Number(argument("runs", "1"));
  const { demoPassword } = JSON.parse(readFileSync(join(repoRoot, ".local", "dev", "standin.json"), "utf8")) as {
    demoPassword: string;
  };
  const { error } = await backendClient.auth.signInWithPassword({ email: EMAIL, password: demoPassword });
  if (error) throw new Error(`sign-in at ${ORIGIN} failed: ${error.message}`);
  try {
    for (let i = 0; i < runs; i++) await oneRun(via, executable, argument("db-dir", tmpdir()));
  } finally {
    await backendClient.auth.signOut({ scope: "local" });
  }
}

await main();
process.exit(0);
