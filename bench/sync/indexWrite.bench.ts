// Benchmark: what the product search index costs a download of the whole catalogue, in the shell's
// own SQL bridge (halvo_bench_bridge_pipe, the compiled-in migrations, a database file), in one
// run: 100,000 products written as the sync writes them (50-row upserts, twenty 1,000-row pages per
// all-or-nothing write)
//   - with the index kept row by row by its triggers (how every write went before), and
//   - with the index marked out of step during the writes and rebuilt once at the end (how a
//     download from the start cursor goes now), the rebuild timed on its own.
// Figures only; nothing passes or fails.
//
//   npx tsx bench/sync/indexWrite.bench.ts [--products N] [--dir DIR]
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { argument } from "../lib/harness.ts";
import { buildUpsertStatement, CLEAR_SEARCH_INDEX_MARK_SQL, LOCAL_DB_NAME, REBUILD_SEARCH_INDEX_SQL } from "../../ui/data/store.ts";
import { CATALOGUE_COLUMNS } from "../../ui/data/backendSchema.ts";
import { bridgePipeExecutable } from "../../ui/testing/sqlBridgePipe.ts";

type Call = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

async function withBridge<T>(dir: string, work: (call: Call) => Promise<T>): Promise<T> {
  const executable = bridgePipeExecutable();
  if (executable === null) throw new Error("halvo_bench_bridge_pipe is not built (make build)");
  const child = spawn(executable, [dir], { stdio: ["pipe", "pipe", "inherit"] });
  const waiting = new Map<number, { resolve(v: unknown): void; reject(e: unknown): void }>();
  let nextId = 1;
  createInterface({ input: child.stdout }).on("line", (line) => {
    const reply = JSON.parse(line) as { id: number; ok: boolean; result?: unknown; error?: string };
    const pending = waiting.get(reply.id);
    waiting.delete(reply.id);
    if (reply.ok) pending?.resolve(reply.result ?? null);
    else pending?.reject(new Error(reply.error));
  });
  const call: Call = (cmd, args) =>
    new Promise((resolvePromise, reject) => {
      const id = nextId++;
      waiting.set(id, { resolve: resolvePromise, reject });
      child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });
  try {
    return await work(call);
  } finally {
    child.stdin.end();
    await new Promise((done) => child.once("exit", done));
  }
}

const NAMES = ["Panadol", "Augmentin", "Brufen", "Calpol", "Disprin", "Flagyl", "Gravinate", "Risek", "Zantac", "Velosef"];
const SALTS = ["Paracetamol", "Amoxicillin", "Ibuprofen", "Metronidazole", "Omeprazole", "Cephradine"];

function products(count: number): Record<string, unknown>[] {
  return Array.from({ length: count }, (_, i) => ({
    id: `${(Math.imul(i + 1, 2654435761) >>> 0).toString(16).padStart(8, "0")}-0000-4000-8000-${i.toString(16).padStart(12, "0")}`,
    org_id: "0b6f3c1e-5a47-4d2b-9c1e-3f2a1b0c9d8e",
    name: `${NAMES[i % NAMES.length]} ${(i % 97) * 5} mg Tablet ${i}`,
    salt: `${SALTS[i % SALTS.length]} ${(i % 40) * 25}mg`,
    manufacturer: "Maker 7",
    barcode: String(8_960_000_000_000 + i),
    pack_size: "1 x 10",
    category: "Tablet",
    is_active: 1,
    updated_at: "2026-01-01T08:00:00+00:00",
  }));
}

async function writeAll(call: Call, rows: Record<string, unknown>[]): Promise<number> {
  const columns = CATALOGUE_COLUMNS.products;
  const start = performance.now();
  for (let group = 0; group < rows.length; group += 20_000) {
    const statements = [];
    for (let at = group; at < Math.min(rows.length, group + 20_000); at += 50) {
      statements.push(buildUpsertStatement("products", columns, rows.slice(at, at + 50)));
    }
    await call("sql|execute_batch", { db: LOCAL_DB_NAME, statements });
  }
  return performance.now() - start;
}

async function main(): Promise<void> {
  const count = Number(argument("products", "100000"));
  const parent = resolve(argument("dir", "/var/tmp"));
  const rows = products(count);
  console.log(`product search index during a download of ${count.toLocaleString("en")} products, shell's SQL bridge, database in ${parent}`);
  console.log(`  load average: ${(await import("node:os")).loadavg().map((l) => l.toFixed(2)).join(" ")}`);
  for (let round = 1; round <= 2; round++) {
    const kept = mkdtempSync(join(parent, "halvo-index-write-"));
    const deferred = mkdtempSync(join(parent, "halvo-index-write-"));
    try {
      const perRow = await withBridge(kept, async (call) => {
        await call("sql|load", { db: LOCAL_DB_NAME });
        return writeAll(call, rows);
      });
      const [writes, rebuild] = await withBridge(deferred, async (call) => {
        await call("sql|load", { db: LOCAL_DB_NAME });
        await call("sql|execute", { db: LOCAL_DB_NAME, query: "INSERT INTO products_search_stale (marked_at) VALUES ('now')", values: [] });
        const written = await writeAll(call, rows);
        const start = performance.now();
        await call("sql|execute_batch", { db: LOCAL_DB_NAME, statements: [{ query: REBUILD_SEARCH_INDEX_SQL }, { query: CLEAR_SEARCH_INDEX_MARK_SQL }] });
        return [written, performance.now() - start];
      });
      const after = writes + rebuild;
      console.log(
        `  round ${round}: index kept row by row ${(perRow / 1000).toFixed(2)} s; ` +
          `marked, then rebuilt ${(after / 1000).toFixed(2)} s (writes ${(writes / 1000).toFixed(2)} s + rebuild ${(rebuild / 1000).toFixed(2)} s); ` +
          `ratio ${(perRow / after).toFixed(2)}`,
      );
    } finally {
      rmSync(kept, { recursive: true, force: true });
      rmSync(deferred, { recursive: true, force: true });
    }
  }
}

await main().catch((error: unknown) => {
  console.log(`index write benchmark: ${error instanceof Error ? error.message : String(error)}`);
  process.exitCode = 1;
});
