// Benchmark: saveOfflineBill of a 10-line bill, the counter's own code, timed per save.
// Goal: p95 at most 15 ms.
//
//   npx tsx bench/outbox/saveBill.bench.ts [--via pipe|double] [--saves N] [--db-dir DIR]
//
// --via pipe (default when built): the shell's SQL bridge (platform/sql, the same library and
//   migrations the shell registers) in the helper halvo_bench_bridge_pipe, on a database file,
//   reached over a pipe with one JSON line per call. Only the page-to-shell hop of WebKit is not
//   in the figure; the harness also reports the pipe's own round trip so it can be set apart.
//   --db-dir picks where the database file lives (default: the system's temporary directory, on
//   disk here); a directory on /dev/shm leaves out the disk's flushes, which every commit waits
//   for (the bridge runs SQLite with synchronous=FULL so that a saved bill survives a power cut).
// --via double: the better-sqlite3 double of the UI tests, in memory (a lower bound).
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { performance } from "node:perf_hooks";
import { loadSettings, repoRoot } from "../../ui/settings-define.ts";

// ui/config.ts reads the build settings from a constant the UI build defines; give it the same.
(globalThis as Record<string, unknown>).__HALVO_SETTINGS__ = loadSettings();
// The backend client is built when the outbox module loads; Node 20 has no WebSocket for its
// realtime part, which a save never uses.
(globalThis as Record<string, unknown>).WebSocket ??= class NoWebSocket {};

const { setIpcTransport, invoke } = await import("../../ui/ipc.ts");
const { saveOfflineBill } = await import("../../ui/data/outbox.ts");
const { openLocalStore, setMeta } = await import("../../ui/data/store.ts");
type IpcTransport = Parameters<typeof setIpcTransport>[0];

const SHOP = "11111111-1111-4111-8111-111111111111";
const LINES_PER_BILL = 10;
const WARM_UP_SAVES = 50;
const P95_GOAL_MS = 15;

function argument(name: string, fallback: string): string {
  const at = process.argv.indexOf(`--${name}`);
  return at !== -1 && process.argv[at + 1] ? process.argv[at + 1] : fallback;
}

// ---- transports ------------------------------------------------------------------------------

interface Bench {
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

function pipeBench(executable: string, parentDir: string): Bench {
  const configDir = mkdtempSync(join(parentDir, "halvo-bench-outbox-"));
  const child: ChildProcessWithoutNullStreams = spawn(executable, [configDir], { stdio: ["pipe", "pipe", "pipe"] });
  const waiting = new Map<number, { resolve(v: unknown): void; reject(e: unknown): void }>();
  let nextId = 1;
  child.stderr.on("data", (chunk) => process.stderr.write(chunk));
  createInterface({ input: child.stdout }).on("line", (line) => {
    const reply = JSON.parse(line) as { id: number; ok: boolean; result?: unknown; error?: string };
    const call = waiting.get(reply.id);
    waiting.delete(reply.id);
    if (reply.ok) call?.resolve(reply.result ?? null);
    else call?.reject(reply.error ?? "bridge error");
  });
  const transport: IpcTransport = (cmd, args) =>
    new Promise((resolvePromise, reject) => {
      const id = nextId++;
      waiting.set(id, { resolve: resolvePromise, reject });
      child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });
  return {
    label: `the shell's SQL bridge (platform/sql) over a pipe, database file in ${configDir}`,
    transport,
    async close() {
      child.stdin.end();
      await new Promise((done) => child.once("exit", done));
      rmSync(configDir, { recursive: true, force: true });
    },
  };
}

async function doubleBench(): Promise<Bench> {
  const { installSqlBridgeDouble } = await import("../../ui/testing/sqlBridgeDouble.ts");
  const double = installSqlBridgeDouble();
  return {
    label: "the better-sqlite3 bridge double, in memory",
    transport: (cmd, args) => invoke(cmd, args), // already installed as the transport
    async close() {
      double.close();
    },
  };
}

// ---- the measurement ---------------------------------------------------------------------------

function percentile(sorted: number[], p: number): number {
  const rank = Math.ceil((p / 100) * sorted.length) - 1;
  return sorted[Math.min(sorted.length - 1, Math.max(0, rank))];
}

function summary(samples: number[]): string {
  const sorted = [...samples].sort((a, b) => a - b);
  const mean = samples.reduce((sum, v) => sum + v, 0) / samples.length;
  const f = (v: number) => v.toFixed(2);
  return `p50 ${f(percentile(sorted, 50))} ms, p95 ${f(percentile(sorted, 95))} ms, p99 ${f(percentile(sorted, 99))} ms, mean ${f(mean)} ms, max ${f(sorted[sorted.length - 1])} ms`;
}

async function seed(): Promise<void> {
  const store = await openLocalStore();
  await store.execute(
    "INSERT OR REPLACE INTO org (id, name, currency_code, timezone) VALUES ($1, 'Bench Pharmacy', 'PKR', 'Asia/Karachi')",
    [SHOP],
  );
  await setMeta(store, "org_id", SHOP);
  for (let i = 0; i < LINES_PER_BILL; i++) {
    await store.execute(
      "INSERT OR REPLACE INTO batches (id, org_id, product_id, batch_no, exp_date, qty_remaining, sale_price_minor, " +
        "currency_code, is_active, updated_at) VALUES ($1, $2, $3, $4, '2030-01-01', 1000000, $5, 'PKR', 1, " +
        "'2026-01-01T00:00:00+00:00')",
      [batchId(i), SHOP, productId(i), `B-${i}`, 1_000 + 37 * i],
    );
  }
}

const productId = (i: number) => `bbbbbbbb-0000-4000-8000-${String(i).padStart(12, "0")}`;
const batchId = (i: number) => `cccccccc-0000-4000-8000-${String(i).padStart(12, "0")}`;

function tenLineBill() {
  return {
    lines: Array.from({ length: LINES_PER_BILL }, (_, i) => ({
      productId: productId(i),
      productName: `Product number ${i} 500mg tablets`,
      batchId: batchId(i),
      batchNo: `B-${i}`,
      qty: 1 + (i % 3),
      unitPriceMinor: 1_000 + 37 * i,
    })),
    discountRequestMinor: 500,
    paymentMethod: "cash" as const,
    receivedMinor: 0,
    partyId: null,
    billingName: "Bench Customer",
    notes: "benchmark bill",
  };
}

async function main(): Promise<void> {
  const saves = Number(argument("saves", "1000"));
  const executable = pipeExecutable();
  const via = argument("via", executable ? "pipe" : "double");
  if (via === "pipe" && !executable) {
    throw new Error("halvo_bench_bridge_pipe is not built (make build, or cmake --build <dir> --target halvo_bench_bridge_pipe)");
  }
  const bench = via === "pipe" ? pipeBench(executable as string, argument("db-dir", tmpdir())) : await doubleBench();
  if (via === "pipe") setIpcTransport(bench.transport);

  try {
    await seed();
    for (let i = 0; i < WARM_UP_SAVES; i++) await saveOfflineBill(tenLineBill());

    // The bridge's own round trip for one trivial statement: what the pipe adds to each call.
    const store = await openLocalStore();
    const roundTrips: number[] = [];
    for (let i = 0; i < 500; i++) {
      const t0 = performance.now();
      await store.select("SELECT 1 AS one");
      roundTrips.push(performance.now() - t0);
    }

    const samples: number[] = [];
    for (let i = 0; i < saves; i++) {
      const t0 = performance.now();
      await saveOfflineBill(tenLineBill());
      samples.push(performance.now() - t0);
    }
    const sorted = [...samples].sort((a, b) => a - b);
    const p95 = percentile(sorted, 95);
    console.log(`saveOfflineBill, ${LINES_PER_BILL}-line bill, ${saves} saves after ${WARM_UP_SAVES} warm-up saves`);
    console.log(`  through ${bench.label}`);
    console.log(`  per save: ${summary(samples)}`);
    console.log(`  one trivial statement's round trip: ${summary(roundTrips)} (a save makes 15 calls)`);
    console.log(`  goal p95 <= ${P95_GOAL_MS} ms: ${p95 <= P95_GOAL_MS ? "met" : "NOT met"}`);
  } finally {
    await bench.close();
  }
}

await main();
