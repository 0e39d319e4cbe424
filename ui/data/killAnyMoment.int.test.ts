// Kill at any moment: the process that owns the counter's database — the shell's SQL bridge with
// the compiled-in migrations, run as the helper `halvo_bench_bridge_pipe` on a database file — is
// killed with SIGKILL again and again while the counter's data modules save bills, upload them
// and download the catalogue from the running stand-in, and started again on the same file each
// time. Kill points are picked at random from a printed seed (KILL_SEED replays a run; KILL_COUNT
// sets how many): at a statement boundary (before a statement is sent, after it was sent, or after
// its answer came back but before the caller saw it) or while an upload or download waits on the
// network. A save whose answer was lost is tried again with the same bill id, as the counter does.
// Afterwards: every save that returned is in the database, no bill line outlives its bill after
// an open, every bill is on the backend exactly once after the next sync, the catalogue equals
// the backend's, and the product search index is whole or marked out of step at every open.
// Needs the native build and the stand-in started with HALVO_STANDIN_TEST=1.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import Database from "better-sqlite3";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { setIpcTransport } from "../ipc";
import { catalogueIndexState, searchIndexState } from "../testing/searchIndex";
import { bridgePipeExecutable } from "../testing/sqlBridgePipe";
import { testDataDeps } from "../testing/dataDeps";
import { backendClient } from "./backend";
import { CATALOGUE_TABLES } from "./backendSchema";
import type { DataBackend, DataDeps } from "./deps";
import { saveOfflineBill, type SaveBillInput } from "./outbox";
import { LOCAL_DB_NAME } from "./store";
import { runSync } from "./sync";
import { seededRandom } from "../testing/seededRandom";
import { control, seedId } from "../../tests/e2e/standin.ts";

const repoRoot = resolve(import.meta.dirname, "../..");
const KILLS = Number(process.env.KILL_COUNT ?? 100);
const SEED = Number(process.env.KILL_SEED ?? Date.now() % 1_000_000);
const EXECUTABLE = bridgePipeExecutable();
const DB_FILE = LOCAL_DB_NAME.slice("sqlite:".length);

const DEMO = seedId("org/demo");


type KillPoint = "before-statement" | "after-send" | "after-answer" | "network-wait";

/** One run of the bridge process on the database directory, plugged in as the shell. */
class BridgeProcess {
  private child: ChildProcessWithoutNullStreams;
  private waiting = new Map<number, { resolve: (value: unknown) => void; reject: (error: unknown) => void }>();
  private nextId = 1;
  private buffered = "";
  dead = false;
  /** Called with each statement's moment; may kill the process. */
  onStatement: (moment: Exclude<KillPoint, "network-wait">) => void = () => undefined;

  constructor(executable: string, dir: string) {
    this.child = spawn(executable, [dir], { stdio: ["pipe", "pipe", "pipe"] });
    this.child.stdout.on("data", (chunk: Buffer) => {
      this.buffered += chunk.toString("utf8");
      for (let end = this.buffered.indexOf("\n"); end !== -1; end = this.buffered.indexOf("\n")) {
        const reply = JSON.parse(this.buffered.slice(0, end)) as { id: number; ok: boolean; result?: unknown; error?: string };
        this.buffered = this.buffered.slice(end + 1);
        const pending = this.waiting.get(reply.id);
        this.waiting.delete(reply.id);
        // The answer came back; the process may still die before the caller hears of it.
        this.onStatement("after-answer");
        if (this.dead) pending?.reject("the bridge process was killed");
        else if (reply.ok) pending?.resolve(reply.result ?? null);
        else pending?.reject(reply.error ?? "");
      }
    });
    this.child.stdin.on("error", () => undefined);
    this.child.on("exit", () => {
      this.dead = true;
      for (const pending of this.waiting.values()) pending.reject("the bridge process was killed");
      this.waiting.clear();
    });
  }

  call(operation: string, args: Record<string, unknown>): Promise<unknown> {
    this.onStatement("before-statement");
    if (this.dead) return Promise.reject("the bridge process was killed");
    return new Promise((resolvePromise, reject) => {
      const id = this.nextId++;
      this.waiting.set(id, { resolve: resolvePromise, reject });
      this.child.stdin.write(`${JSON.stringify({ id, cmd: `sql|${operation}`, args })}\n`);
      this.onStatement("after-send");
    });
  }

  kill(): void {
    if (this.dead) return;
    this.dead = true;
    this.child.kill("SIGKILL");
  }

  stopped(): Promise<void> {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return Promise.resolve();
    return new Promise((done) => this.child.once("exit", () => done()));
  }
}

/** Orphan lines, as any reader sees them after an open (a connection of its own). */
function orphanLines(dbPath: string): number {
  const db = new Database(dbPath, { readonly: true, fileMustExist: true });
  try {
    return (db.prepare("SELECT COUNT(*) AS n FROM bill_lines WHERE bill_id NOT IN (SELECT id FROM bills)").get() as { n: number }).n;
  } finally {
    db.close();
  }
}

async function backendIds(table: string): Promise<Map<string, unknown>> {
  const ids = new Map<string, unknown>();
  for (let from = 0; ; from += 1000) {
    const columns = table === "batches" ? "id,qty_remaining,sale_price_minor" : "id";
    const { data, error } = await backendClient.from(table).select(columns).order("id").range(from, from + 999);
    if (error) throw new Error(error.message);
    const rows = data as unknown as { id: string; qty_remaining?: number; sale_price_minor?: number }[];
    for (const row of rows) ids.set(row.id, table === "batches" ? `${row.qty_remaining}/${row.sale_price_minor}` : true);
    if (rows.length < 1000) return ids;
  }
}

/**
 * The product search index as the next run finds it: whole, or marked out of step (and then left
 * unused by the search until the next download of the products rebuilds it).
 */
function searchIndexAt(dbPath: string): { marked: boolean; agrees: boolean } {
  // The index's own check is written as an insert, so this connection may write; nothing else
  // uses the file between two runs.
  const db = new Database(dbPath, { fileMustExist: true, timeout: 5000 });
  try {
    return searchIndexState(db);
  } finally {
    db.close();
  }
}

/** The catalogue's secondary indexes as the next run finds them (present, or noted to build). */
function catalogueIndexesAt(dbPath: string): { present: string[]; noted: string[] } {
  const db = new Database(dbPath, { readonly: true, fileMustExist: true });
  try {
    return catalogueIndexState(db);
  } finally {
    db.close();
  }
}

const CATALOGUE_INDEXES = ["idx_batches_product", "idx_products_barcode", "idx_products_listing"];

let dir: string;

beforeAll(async () => {
  const { demoPassword } = JSON.parse(readFileSync(resolve(repoRoot, ".local/dev/standin.json"), "utf8")) as { demoPassword: string };
  const { error } = await backendClient.auth.signInWithPassword({ email: "cashier@demo.halvo.test", password: demoPassword });
  if (error) throw new Error(`sign-in failed: ${error.message}`);
  await control("reset", {});
  dir = mkdtempSync(join(tmpdir(), "halvo-kill-"));
});

afterAll(async () => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  if (dir) rmSync(dir, { recursive: true, force: true });
  await backendClient.auth.signOut({ scope: "local" });
});

describe.skipIf(!EXECUTABLE)("killing the process that holds the database at any moment", () => {
  it(
    "loses no returned save, doubles no upload, leaves no orphan line and ends with the backend's catalogue",
    async () => {
      const started = Date.now();
      // The data layer logs the failures a kill causes (a stock mark after a stored bill, a sync
      // run cut short); they are expected here.
      vi.spyOn(console, "error").mockImplementation(() => undefined);
      vi.spyOn(console, "warn").mockImplementation(() => undefined);
      const random = seededRandom(SEED);
      console.log(`kill test: ${KILLS} kills, seed ${SEED} (KILL_SEED=${SEED} replays this run)`);
      const dbPath = join(dir, DB_FILE);
      const returned = new Set<string>();
      const attempted = new Map<string, SaveBillInput>();
      const retry = new Map<string, SaveBillInput>();
      const killsAt: Record<KillPoint | "idle", number> = { "before-statement": 0, "after-send": 0, "after-answer": 0, "network-wait": 0, idle: 0 };
      let bridge: BridgeProcess | null = null;
      let restoreTransport = () => undefined as void;
      const realFetch = globalThis.fetch;
      let armedNetworkKill = false;
      // A request to the backend may take the process down while it waits for the answer.
      vi.stubGlobal("fetch", async (input: RequestInfo | URL, init?: RequestInit) => {
        const url = input instanceof Request ? input.url : String(input);
        const answer = realFetch(input, init);
        if (armedNetworkKill && bridge && !bridge.dead && url.includes("/sb/rest/")) {
          armedNetworkKill = false;
          killsAt["network-wait"]++;
          bridge.kill();
        }
        return answer;
      });

      let orphansSeen = 0;
      let unsoundIndexes = 0;
      const lostIndexes: { present: string[]; noted: string[] }[] = [];
      let savesTried = 0;
      let opens = 0;
      const workKills = () => killsAt["before-statement"] + killsAt["after-send"] + killsAt["after-answer"] + killsAt["network-wait"];
      for (let cycle = 0; ; cycle++) {
        // Start (again) on the same file; the first open migrates and sweeps.
        const current: BridgeProcess = new BridgeProcess(EXECUTABLE!, dir);
        bridge = current;
        restoreTransport();
        restoreTransport = setIpcTransport((cmd, args) =>
          cmd.startsWith("sql|") ? current.call(cmd.slice(4), args) : Promise.reject(`unknown command ${cmd}`),
        );
        const deps: DataDeps = testDataDeps({
          backend: backendClient as unknown as DataBackend,
          fetch: (input, init) => fetch(input, init),
          appVersion: () => Promise.reject("no shell"),
        });
        await current.call("load", { db: LOCAL_DB_NAME });
        await deps.openStore();
        orphansSeen += orphanLines(dbPath);
        const index = searchIndexAt(dbPath);
        if (!index.marked && !index.agrees) unsoundIndexes++;
        // Each catalogue index is there or noted to be built, never lost.
        const indexes = catalogueIndexesAt(dbPath);
        if ([...indexes.present, ...indexes.noted].sort().join() !== CATALOGUE_INDEXES.join()) lostIndexes.push(indexes);
        opens++;
        if (workKills() >= KILLS || cycle >= KILLS * 3) {
          // The last start: no kill, the next sync runs to the end.
          const synced = await runSync({}, deps);
          expect(synced, JSON.stringify(synced)).toMatchObject({ ok: true });
          break;
        }

        // Now and then the back office resets the shop's data, so the next sync downloads the
        // whole catalogue again and kills land among its upserts too.
        const reset = random() < 0.15;
        if (reset) await control("data-reset", {});
        // Arm this cycle's kill point.
        const kind = random();
        if (kind < 0.25) armedNetworkKill = true;
        else {
          const moments = ["before-statement", "after-send", "after-answer"] as const;
          const moment = moments[Math.floor(random() * moments.length)];
          // Up to a few hundred statements in: the saves, the upload's marks and the catalogue's
          // upserts all get their share.
          let countdown = 1 + Math.floor(random() * (reset ? 600 : 50));
          current.onStatement = (at) => {
            if (at === moment && --countdown === 0) {
              killsAt[moment]++;
              current.kill();
            }
          };
        }

        // The work: a sync (upload, then download) beside a few saves, retries first.
        const batches = (() => {
          const db = new Database(dbPath, { readonly: true, fileMustExist: true });
          try {
            return db.prepare("SELECT id, product_id, batch_no, sale_price_minor FROM batches WHERE is_active = 1 ORDER BY id LIMIT 2").all() as {
              id: string;
              product_id: string;
              batch_no: string;
              sale_price_minor: number;
            }[];
          } finally {
            db.close();
          }
        })();
        const saves = async () => {
          const inputs = [...retry.values()];
          if (batches.length > 0) {
            for (let i = 0; i < 3; i++) {
              const batch = batches[Math.floor(random() * batches.length)];
              const input: SaveBillInput = {
                billId: randomUUID(),
                lines: [{ productId: batch.product_id, productName: "", batchId: batch.id, batchNo: batch.batch_no, qty: 1, unitPriceMinor: batch.sale_price_minor }],
                discountRequestMinor: 0,
                paymentMethod: "cash",
                receivedMinor: 0,
                partyId: null,
                billingName: null,
                notes: null,
              };
              attempted.set(input.billId!, input);
              inputs.push(input);
            }
          }
          for (const input of inputs) {
            if (current.dead) {
              retry.set(input.billId!, input);
              continue;
            }
            savesTried++;
            try {
              const saved = await saveOfflineBill(input, deps);
              returned.add(saved.billId);
              retry.delete(saved.billId);
            } catch {
              retry.set(input.billId!, input);
            }
          }
        };
        await Promise.allSettled([saves(), runSync({ silent: cycle % 2 === 1 }, deps)]);
        if (!current.dead) {
          killsAt.idle++;
          current.kill();
        }
        armedNetworkKill = false;
        await current.stopped();
      }

      // Every save that returned is there, with its lines.
      const db = new Database(dbPath, { readonly: true, fileMustExist: true });
      const local = db.prepare("SELECT id, status, invoice_no FROM bills").all() as { id: string; status: string; invoice_no: string | null }[];
      const lineCounts = new Map(
        (db.prepare("SELECT bill_id, COUNT(*) AS n FROM bill_lines GROUP BY bill_id").all() as { bill_id: string; n: number }[]).map((r) => [r.bill_id, r.n]),
      );
      const localTables = Object.fromEntries(
        CATALOGUE_TABLES.map((table) => [
          table,
          new Map(
            (db.prepare(table === "batches" ? "SELECT id, qty_remaining, sale_price_minor FROM batches" : `SELECT id FROM ${table}`).all() as {
              id: string;
              qty_remaining?: number;
              sale_price_minor?: number;
            }[]).map((r) => [r.id, table === "batches" ? `${r.qty_remaining}/${r.sale_price_minor}` : true]),
          ),
        ]),
      );
      db.close();
      bridge?.kill();
      await bridge?.stopped();
      restoreTransport();

      const localIds = new Set(local.map((b) => b.id));
      const lost = [...returned].filter((id) => !localIds.has(id) || (lineCounts.get(id) ?? 0) === 0);
      expect(lost).toEqual([]);
      expect(orphansSeen).toBe(0);
      expect(orphanLines(dbPath)).toBe(0);
      // At every open the search index was whole or marked; after the last sync it is whole.
      expect(unsoundIndexes).toBe(0);
      expect(searchIndexAt(dbPath)).toEqual({ marked: false, agrees: true });
      expect(lostIndexes).toEqual([]);
      expect(catalogueIndexesAt(dbPath)).toEqual({ present: CATALOGUE_INDEXES, noted: [] });

      // Every local bill is on the backend exactly once, as the invoice it holds; a save that
      // never landed locally never reached the backend.
      const held = await control<{ client_uuid: string; invoice_no: string }[]>("bills");
      const copies = new Map<string, string[]>();
      for (const bill of held) copies.set(bill.client_uuid, [...(copies.get(bill.client_uuid) ?? []), bill.invoice_no]);
      const notOnce = local.filter((b) => b.status !== "synced" || JSON.stringify(copies.get(b.id) ?? []) !== JSON.stringify([b.invoice_no]));
      expect(notOnce).toEqual([]);
      const strays = [...attempted.keys()].filter((id) => !localIds.has(id) && copies.has(id));
      expect(strays).toEqual([]);

      // The catalogue equals the backend's.
      for (const table of CATALOGUE_TABLES) {
        const remote = await backendIds(table);
        const mine = localTables[table];
        if (table === "products" || table === "batches") expect(remote.size, table).toBeGreaterThan(0);
        const differ = [...new Set([...remote.keys(), ...mine.keys()])].filter((id) => remote.get(id) !== mine.get(id));
        expect(differ.slice(0, 5), table).toEqual([]);
      }

      const killed = Object.values(killsAt).reduce((a, b) => a + b, 0);
      expect(workKills()).toBeGreaterThanOrEqual(KILLS);
      console.log(
        `kill test: ${killed} kills (${Object.entries(killsAt).map(([k, n]) => `${k} ${n}`).join(", ")}), ` +
          `${savesTried} save calls, ${returned.size} returned and all kept, ${local.length} bills each on the backend once, ` +
          `0 orphan lines at ${opens} opens, catalogue equal; ${((Date.now() - started) / 1000).toFixed(1)} s (seed ${SEED})`,
      );
    },
    20 * 60_000,
  );
});
