// Benchmark: a full first sync of a fresh device — the counter's own runSync, from the stand-in into
// an empty store, for a shop of 100,000 products, 300,000 batches and 5,000 customers (made by
// bench/sync/fixture.ts; bench/sync/run.sh makes and removes it). Goals: at most 1.6 x the stand-in
// serving the same pages alone (measured in the same run), and under 15 seconds; the first sync as
// the cashier meets it at most 1.2 x the same sync through the real shell.
//
//   npx tsx bench/sync/fullSync.bench.ts [--via shell|pipe|double|standin|counter] [--db-dir DIR]
//                                        [--floor-ms MS] [--data-layer-ms MS]
//
// --via shell: the real path. The run happens inside the counter pane of the real executable
//   (halvo-counter, under WebKit's WebDriver): WebKit's script message, the shell's IPC dispatch
//   and permission check, the SQL bridge, the database file in a throwaway configuration
//   directory, and WebKit's own network stack to the stand-in. Needs a display (run.sh uses Xvfb).
// --via pipe: the shell's SQL bridge (platform/sql, the same library and migrations the shell
//   registers) in the helper halvo_bench_bridge_pipe on a database file, over a pipe with one JSON
//   line per call; the run itself in Node. A trivial statement's round trip is reported so that
//   the hop's share can be set apart.
// --via double: the better-sqlite3 double of the UI tests, in memory (a lower bound for the store).
// --via standin: the floor. The stand-in serving the same catalogue pages alone: the same
//   requests in the same order through the same client library, with nothing stored. Prints
//   "floor-ms N" for run.sh to hand to the other runs as --floor-ms.
// --via counter: the first sync as the cashier meets it. The real counter from its sign-in screen:
//   from the press on "Sign in" to the counter screen, and on to the whole catalogue (products,
//   batches, customers) in its database, watched from outside every 50 ms. Printed
//   beside --data-layer-ms, the sync through the real shell in the same run (goal: at most 1.2 x).
// --floor-ms: the floor measured in the same run; each sync figure is printed beside it with the
//   ratio (goal: at most 1.6 x the floor, and under 15 s).
// --db-dir: where the database file lives for shell and pipe (default: the system's temporary
//   directory, on disk here); /dev/shm leaves out the disk.
//
// Each figure is split by timing every bridge call and every backend request: time in the bridge,
// time waiting on the backend alone (requests overlap the bridge: the next page is asked for while
// the current one is stored), and the rest, the counter's own work.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { loadSettings } from "../../ui/settings-define.ts";
import type { SyncBenchOptions, SyncBenchResult } from "./pageSync.ts";
import { BENCH_EMAIL, SIZES } from "./fixture.ts";
import { argument, benchCatalogueSynced, buildPageScript, builtFile, demoPassword, openCounter } from "../lib/harness.ts";

// ui/config.ts reads the build settings from a constant the UI build defines; give it the same.
(globalThis as Record<string, unknown>).__HALVO_SETTINGS__ = loadSettings();
// Node 20 has no WebSocket; the backend client's realtime part is never used.
(globalThis as Record<string, unknown>).WebSocket ??= class NoWebSocket {};

const GOAL_MS = 15_000;
const GOAL_RATIO = 1.6;
/** The first sync as the cashier meets it, against the same sync through the real shell. */
const CASHIER_GOAL_RATIO = 1.2;
const CASHIER_POLL_MS = 50;

type IpcTransport = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

interface Run {
  label: string;
  result: SyncBenchResult;
}

// ---- in Node: the pipe and the double ----------------------------------------------------------

async function inNode(label: string, transport: IpcTransport, options: SyncBenchOptions): Promise<Run> {
  const { runSyncBench } = await import("./pageSync.ts");
  return { label, result: await runSyncBench(options, transport) };
}

async function viaPipe(executable: string, parentDir: string, options: SyncBenchOptions): Promise<Run> {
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
  const transport: IpcTransport = (cmd, args) =>
    new Promise((resolvePromise, reject) => {
      const id = nextId++;
      waiting.set(id, { resolve: resolvePromise, reject });
      child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });
  try {
    return await inNode(`the shell's SQL bridge (platform/sql) over a pipe, database file in ${configDir}`, transport, options);
  } finally {
    child.stdin.end();
    await new Promise((done) => child.once("exit", done));
    rmSync(configDir, { recursive: true, force: true });
  }
}

async function viaDouble(options: SyncBenchOptions): Promise<Run> {
  const { default: Database } = await import("better-sqlite3");
  const { SqlBridgeCore, applyMigrations, LOCAL_DB_NAME } = await import("../../ui/testing/sqlBridgeDouble.ts");
  const db = new Database(":memory:");
  applyMigrations(db);
  const core = new SqlBridgeCore(new Map([[LOCAL_DB_NAME, db]]));
  // Arguments and results cross JSON, as over the real wire.
  const transport: IpcTransport = async (cmd, args) => {
    if (!cmd.startsWith("sql|")) throw `unknown command ${cmd}`;
    const result = core.call(cmd.slice(4), JSON.parse(JSON.stringify(args)) as Record<string, unknown>);
    return result === undefined ? null : JSON.parse(JSON.stringify(result));
  };
  try {
    return await inNode("the better-sqlite3 bridge double, in memory", transport, options);
  } finally {
    db.close();
  }
}

// ---- in the real shell -------------------------------------------------------------------------

async function viaShell(executable: string, parentDir: string, options: SyncBenchOptions): Promise<Run> {
  const script = await buildPageScript("bench/sync/vite.page.config.ts", "pageSync.js");
  // The shell's database and the page's storage go to throwaway directories, never the user's.
  const session = await openCounter({
    binary: executable,
    homeParent: parentDir,
    driverOutput: "ignore",
    client: {
      // The session's closing answers "no such window" once the program has shut its window; not news.
      logLevel: "silent",
      // The whole sync is one script call; the client must wait for it.
      connectionRetryTimeout: 900_000,
      connectionRetryCount: 0,
    },
  });
  const { home, browser } = session;
  try {
    await browser.setTimeout({ script: 900_000 });
    await browser.waitUntil(async () => (await browser.execute(() => document.readyState)) === "complete");
    await browser.execute(script);
    const result = (await browser.executeAsync(
      (opts: SyncBenchOptions, done: (r: unknown) => void) => {
        const bench = (window as unknown as { __halvoSyncBench: (o: SyncBenchOptions) => Promise<unknown> }).__halvoSyncBench;
        bench(opts).then(done, (error: unknown) => done({ error: error instanceof Error ? error.message : String(error) }));
      },
      options,
    )) as SyncBenchResult | { error: string };
    if ("error" in result) throw new Error(`the sync failed in the page: ${result.error}`);
    return {
      label: `the real shell (${executable}): WebKit script message, IPC dispatch, SQL bridge; database under ${home}`,
      result,
    };
  } finally {
    await session.close();
  }
}

// ---- as the cashier meets it: the real counter from its sign-in screen ---------------------------

async function asCashier(executable: string, parentDir: string, options: SyncBenchOptions): Promise<void> {
  const { LOCAL_DB_NAME } = await import("../../ui/data/store.ts");
  const { COUNTER_TEXT } = await import("../../ui/counter/counterTexts.ts");
  const session = await openCounter({ binary: executable, homeParent: parentDir, driverOutput: "ignore", client: { logLevel: "silent" } });
  const { browser } = session;
  try {
    const user = browser.$('input[autocomplete="username"]');
    await user.waitForExist({ timeout: 60_000 });
    await user.setValue(options.email);
    await browser.$('input[autocomplete="current-password"]').setValue(options.password);
    const submit = browser.$("button[type=submit]");
    await submit.waitForClickable({ timeout: 30_000 });
    const t0 = performance.now();
    await submit.click();
    // What the window shows, read from outside: the counter screen's title, and how far the
    // catalogue has come (each table's last row number: cheap beside the download's writes; a
    // fresh device's rows are numbered as they arrive).
    const look = () =>
      browser
        .execute(
          async (title: string, db: string) => {
            const handler = (window as unknown as { webkit: { messageHandlers: { halvo: { postMessage(m: unknown): Promise<unknown> } } } })
              .webkit.messageHandlers.halvo;
            const screen = document.querySelector("h1")?.textContent === title;
            if (!screen) return { screen, products: 0, batches: 0, parties: 0 };
            const query =
              "SELECT (SELECT coalesce(max(rowid), 0) FROM products) AS products, (SELECT coalesce(max(rowid), 0) FROM batches) AS batches, " +
              "(SELECT coalesce(max(rowid), 0) FROM parties) AS parties";
            const rows = (await handler.postMessage({ cmd: "sql|select", args: { db, query, values: [] } })) as Record<string, number>[];
            return { screen, ...(rows[0] as { products: number; batches: number; parties: number }) };
          },
          COUNTER_TEXT.title,
          LOCAL_DB_NAME,
        )
        .catch(() => ({ screen: false, products: 0, batches: 0, parties: 0 }));
    let screenMs = 0;
    let syncedMs = 0;
    const deadline = t0 + 600_000;
    while (performance.now() < deadline) {
      const state = await look();
      const at = performance.now() - t0;
      if (state.screen && screenMs === 0) screenMs = at;
      const arrived = state.products >= SIZES.products && state.batches >= SIZES.batches && state.parties >= SIZES.customers;
      if (arrived && (await benchCatalogueSynced(browser, LOCAL_DB_NAME, SIZES))) {
        syncedMs = at;
        break;
      }
      await new Promise((wait) => setTimeout(wait, CASHIER_POLL_MS));
    }
    if (syncedMs === 0) throw new Error("the counter never finished its first sync");
    console.log('the first sync as the cashier meets it: the real counter, from the press on "Sign in"');
    console.log(
      `  (${SIZES.products.toLocaleString("en")} products, ${SIZES.batches.toLocaleString("en")} batches; ` +
        `watched every ${CASHIER_POLL_MS} ms; ${load()})`,
    );
    console.log(`  to the counter screen: ${seconds(screenMs)}`);
    console.log(`  to the whole catalogue stored (products, batches, customers): ${seconds(syncedMs)}`);
    const dataLayerMs = Number(argument("data-layer-ms", "0"));
    if (dataLayerMs > 0) {
      const ratio = syncedMs / dataLayerMs;
      console.log(
        `  beside the same sync through the real shell in this run (${seconds(dataLayerMs)}): ratio ${ratio.toFixed(2)} ` +
          `(goal <= ${CASHIER_GOAL_RATIO}: ${ratio <= CASHIER_GOAL_RATIO ? "met" : "NOT met"})`,
      );
    }
  } finally {
    await session.close();
  }
}

// ---- figures -----------------------------------------------------------------------------------

const seconds = (ms: number) => `${(ms / 1000).toFixed(2)} s`;
// The machine's load when a figure was taken: the sync shares two cores with the stand-in, so a
// busy machine slows both sides, not in the same proportion.
const load = () => `load average ${loadavg().map((l) => l.toFixed(2)).join(" ")}`;
const share = (part: number, whole: number) => `${((100 * part) / whole).toFixed(0)}%`;

function report({ label, result: r }: Run): void {
  const c = r.counts;
  console.log(`full first sync of a fresh device: ${r.pulled.toLocaleString("en")} catalogue rows`);
  console.log(`  (${c.products} products, ${c.batches} batches, ${c.parties} parties, ${c.tax_rules} tax rules; ${c.party_balances} balances)`);
  console.log(`  through ${label}`);
  console.log(`  wall time ${seconds(r.wallMs)}, ${Math.round(r.pulled / (r.wallMs / 1000)).toLocaleString("en")} rows/s (${load()})`);
  console.log(`  in the SQL bridge: ${seconds(r.bridgeMs)} (${share(r.bridgeMs, r.wallMs)}), ${r.bridgeCalls} calls`);
  for (const [kind, calls, ms] of r.kinds.slice(0, 3)) {
    console.log(`    ${kind}: ${calls} calls, ${seconds(ms)}, ${(ms / calls).toFixed(2)} ms each`);
  }
  console.log(
    `  backend: ${r.requests} requests, ${seconds(r.requestMs)} in all; waiting on it alone (bridge idle): ` +
      `${seconds(r.waitOnlyMs)} (${share(r.waitOnlyMs, r.wallMs)})`,
  );
  console.log(`  the counter's own work (neither busy): ${seconds(r.ownMs)} (${share(r.ownMs, r.wallMs)})`);
  console.log(
    `  one trivial statement's round trip: ${r.roundTripMs.toFixed(3)} ms on average ` +
      `(x ${r.bridgeCalls} calls ~ ${seconds(r.roundTripMs * r.bridgeCalls)} of the bridge figure is the hop itself)`,
  );
  const floorMs = Number(argument("floor-ms", "0"));
  if (floorMs > 0) {
    const ratio = r.wallMs / floorMs;
    console.log(
      `  beside the stand-in serving the same pages alone (${seconds(floorMs)}): ratio ${ratio.toFixed(2)} ` +
        `(goal <= ${GOAL_RATIO}: ${ratio <= GOAL_RATIO ? "met" : "NOT met"})`,
    );
  }
  console.log(`  goal under ${seconds(GOAL_MS)}: ${r.wallMs < GOAL_MS ? "met" : "NOT met"}`);
  // For run.sh: the cashier's first sync is printed beside this figure.
  console.log(`wall-ms ${r.wallMs.toFixed(0)}`);
}

// ---- the floor: the stand-in serving the pages alone --------------------------------------------

async function serveOnly(options: SyncBenchOptions): Promise<void> {
  const { backendClient } = await import("../../ui/data/backend.ts");
  const { CATALOGUE_COLUMNS } = await import("../../ui/data/backendSchema.ts");
  const { keysetFilter, PAGE_SIZE } = await import("../../ui/data/sync.ts");
  const { error } = await backendClient.auth.signInWithPassword({ email: options.email, password: options.password });
  if (error) throw new Error(`sign-in failed: ${error.message}`);
  try {
    let rows = 0;
    let requests = 0;
    const t0 = performance.now();
    for (const table of ["products", "batches", "parties", "tax_rules"] as const) {
      let cursor = { ts: "1970-01-01T00:00:00+00:00", id: "00000000-0000-0000-0000-000000000000" };
      for (;;) {
        const page = await backendClient
          .from(table)
          .select(CATALOGUE_COLUMNS[table].join(","))
          .or(keysetFilter(cursor))
          .order("updated_at", { ascending: true })
          .order("id", { ascending: true })
          .limit(PAGE_SIZE);
        requests++;
        if (page.error) throw new Error(`${table}: ${page.error.message}`);
        const data = (page.data ?? []) as unknown as { updated_at: string; id: string }[];
        rows += data.length;
        if (data.length > 0) cursor = { ts: data[data.length - 1].updated_at, id: data[data.length - 1].id };
        if (data.length < PAGE_SIZE) break;
      }
    }
    const ms = performance.now() - t0;
    console.log("the stand-in serving the same catalogue pages alone (nothing stored), through the counter's client in Node:");
    console.log(`  ${rows.toLocaleString("en")} rows in ${requests} requests: ${seconds(ms)} (${load()})`);
    console.log(`floor-ms ${ms.toFixed(0)}`);
  } finally {
    await backendClient.auth.signOut({ scope: "local" });
  }
}

async function main(): Promise<void> {
  const options: SyncBenchOptions = { email: BENCH_EMAIL, password: demoPassword() };
  const via = argument("via", builtFile("halvo_bench_bridge_pipe") ? "pipe" : "double");
  const dbDir = argument("db-dir", tmpdir());
  let run: Run;
  if (via === "standin") {
    await serveOnly(options);
    return;
  }
  if (via === "shell" || via === "counter") {
    const executable = builtFile("halvo-counter");
    if (!executable) throw new Error("halvo-counter is not built (make build)");
    if (via === "counter") {
      await asCashier(executable, dbDir, options);
      return;
    }
    run = await viaShell(executable, dbDir, options);
  } else if (via === "pipe") {
    const executable = builtFile("halvo_bench_bridge_pipe");
    if (!executable) throw new Error("halvo_bench_bridge_pipe is not built (make build)");
    run = await viaPipe(executable, dbDir, options);
  } else {
    run = await viaDouble(options);
  }
  report(run);
}

await main().then(
  () => process.exit(0),
  (error: unknown) => {
    console.log(`full sync benchmark (${argument("via", "default")}): ${error instanceof Error ? error.message : String(error)}`);
    process.exit(1);
  },
);
