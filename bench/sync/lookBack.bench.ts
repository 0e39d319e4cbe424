// Benchmark: what the catalogue download's look-back costs, in rows downloaded again per run.
//
//   npx tsx bench/sync/lookBack.bench.ts [--hours 8] [--products 5000] [--batches 15000]
//
// A simulated business day of one shop, run through the counter's own runSync against the
// in-memory backend of the unit tests (exact control of the backend's stamps and of the clock; no
// stand-in, no timing figures). Two other counters sell one bill a minute between them, each bill
// lowering the stock of three batches; this counter sells one bill every three minutes and starts
// its quiet run after each; the back office edits a price every 30 minutes and a customer every
// hour and receives 50 new batches every two hours. This counter runs every 5 minutes besides.
// The simulated clock drives both the backend's stamps and the monotonic clock the look-back reads.
//
// Printed per run kind: runs, rows changed after the stored cursor (what a download without the
// look-back takes), rows downloaded, and the difference (rows taken again). Also the first two
// runs of a fresh device, where the first knows nothing of the backend's clock yet. Figures only.
import { loadSettings } from "../../ui/settings-define.ts";

(globalThis as Record<string, unknown>).__HALVO_SETTINGS__ = loadSettings();
(globalThis as Record<string, unknown>).WebSocket ??= class NoWebSocket {};

const { argument } = await import("../lib/harness.ts");
const { installSqlBridgeDouble } = await import("../../ui/testing/sqlBridgeDouble.ts");
const { FakeBackend } = await import("../../ui/testing/syncFakeBackend.ts");
const { RpcFakeBackend } = await import("../../ui/testing/rpcFakeBackend.ts");
const { testDataDeps } = await import("../../ui/testing/dataDeps.ts");
const { LOOK_BACK_MS, runSync, parseCursor } = await import("../../ui/data/sync.ts");
type DataBackend = import("../../ui/data/deps.ts").DataBackend;

const HOURS = Number(argument("hours", "8"));
const PRODUCTS = Number(argument("products", "5000"));
const BATCHES = Number(argument("batches", "15000"));
const PARTIES = 500;

const SHOP = "a0000000-0000-4000-8000-00000000000a";
const USER = "c0000000-0000-4000-8000-00000000000c";
const START = Date.parse("2026-06-01T09:00:00.000Z");
const MIN = 60_000;

const uuid = (prefix: string, n: number) => `${prefix.padEnd(8, "0")}-0000-4000-8000-${n.toString(16).padStart(12, "0")}`;
/** The backend's time text at `ms` (microseconds and a numeric offset, as PostgreSQL writes it). */
const stampAt = (ms: number) => new Date(ms).toISOString().replace(/\.(\d{3})Z$/, ".$1000+00:00");

// A small deterministic generator, so every run of the benchmark sees the same day.
let seed = 12345;
const random = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);

const db = installSqlBridgeDouble();
const rpc = new RpcFakeBackend();
const rest = new FakeBackend((input, init) => rpc.fetch(input, init));
rest.signIn(USER);
let now = START;
// Each change a millisecond after the one before: distinct stamps, in order.
let lastStamp = 0;
const stamp = () => stampAt((lastStamp = Math.max(lastStamp + 1, now)));
const backend = {
  from: rest.client.from.bind(rest.client),
  rpc: rest.client.rpc.bind(rest.client),
  auth: { getSession: async () => ({ data: { session: { ...rest.session, access_token: "t" } }, error: null }) },
} as unknown as DataBackend;
const deps = { ...testDataDeps({ backend, now: () => new Date(now) }), monotonicNow: () => now };

// The shop, its catalogue stamped a week before the day.
rest.rows("org_members").push({ user_id: USER, org_id: SHOP, role: "owner", is_active: true });
rest.rows("orgs").push({ id: SHOP, name: "Bench Pharmacy", currency_code: "PKR", timezone: "Asia/Karachi", data_reset_at: null });
const old = (i: number) => stampAt(START - 7 * 24 * 60 * MIN + i);
for (let i = 1; i <= PRODUCTS; i++) {
  rest.rows("products").push({ id: uuid("10", i), org_id: SHOP, name: `P${i}`, is_active: true, updated_at: old(i) });
}
for (let i = 1; i <= BATCHES; i++) {
  rest.rows("batches").push({
    id: uuid("20", i), org_id: SHOP, product_id: uuid("10", 1 + (i % PRODUCTS)), batch_no: `B${i}`, exp_date: "2030-01-01",
    qty_remaining: 1000, sale_price_minor: 1000, currency_code: "PKR", is_active: true, updated_at: old(i),
  });
}
for (let i = 1; i <= PARTIES; i++) {
  rest.rows("parties").push({ id: uuid("30", i), org_id: SHOP, type: "customer", name: `C${i}`, is_active: true, updated_at: old(i) });
}
rest.rows("tax_rules").push({ id: uuid("40", 1), org_id: SHOP, name: "GST", rate_bps: 1700, applies_to: "all", is_active: true, updated_at: old(1) });

const TABLES = ["products", "batches", "parties", "tax_rules"] as const;

/** Catalogue rows after the stored cursors: what a download without the look-back takes. */
function changedAfterCursors(): number {
  let n = 0;
  for (const table of TABLES) {
    const row = db.db.prepare("SELECT last_cursor FROM sync_meta WHERE table_name = ?").get(table) as { last_cursor: string } | undefined;
    const c = parseCursor(row?.last_cursor ?? "");
    for (const r of rest.rows(table)) {
      const ts = String(r.updated_at);
      if (ts > c.ts || (ts === c.ts && String(r.id) > c.id)) n++;
    }
  }
  return n;
}

function touch(table: string, n: number, change: Record<string, unknown>): void {
  const row = rest.rows(table)[n];
  Object.assign(row, change, { updated_at: stamp() });
}
function sellThreeBatches(): void {
  for (let k = 0; k < 3; k++) {
    const row = rest.rows("batches")[Math.floor(random() * rest.rows("batches").length)];
    touch("batches", rest.rows("batches").indexOf(row), { qty_remaining: Math.max(0, Number(row.qty_remaining) - 1) });
  }
}

interface Tally { runs: number; changed: number; pulled: number }
const tallies = new Map<string, Tally>();
async function run(kind: string, silent: boolean): Promise<void> {
  const changed = changedAfterCursors();
  const result = await runSync({ silent }, deps);
  if (!result.ok) throw new Error(`run failed: ${result.error}`);
  const t = tallies.get(kind) ?? { runs: 0, changed: 0, pulled: 0 };
  t.runs++;
  t.changed += changed;
  t.pulled += result.pulled;
  tallies.set(kind, t);
}

// The day. A fresh device joins two hours in (its first two runs are counted apart); this
// counter's runs are counted from then on.
let newBatch = BATCHES;
let joined = false;
for (let minute = 1; minute <= HOURS * 60; minute++) {
  now = START + minute * MIN;
  sellThreeBatches(); // the other counters' bill of this minute
  if (minute % 30 === 0) touch("batches", Math.floor(random() * BATCHES), { sale_price_minor: 1100 });
  if (minute % 60 === 0) touch("parties", Math.floor(random() * PARTIES), { name: "Edited" });
  if (minute % 120 === 0) {
    for (let k = 0; k < 50; k++) {
      newBatch++;
      rest.rows("batches").push({
        id: uuid("20", newBatch), org_id: SHOP, product_id: uuid("10", 1 + (newBatch % PRODUCTS)), batch_no: `B${newBatch}`,
        exp_date: "2031-01-01", qty_remaining: 200, sale_price_minor: 1000, currency_code: "PKR", is_active: true, updated_at: stamp(),
      });
    }
  }
  if (minute < 120) continue;
  if (!joined) {
    joined = true;
    now += 10_000;
    await run("fresh device, first run", false);
    continue;
  }
  if (minute === 121) {
    await run("fresh device, second run", false);
    continue;
  }
  if (minute % 3 === 0) {
    now += 20_000;
    sellThreeBatches(); // this counter's bill, uploaded by the quiet run that follows
    await run("quiet run after this counter's bill", true);
  }
  if (minute % 5 === 0) {
    now = START + minute * MIN + 40_000;
    await run("every 5 minutes", false);
  }
}

console.log(`look-back window: ${LOOK_BACK_MS / MIN} minutes; a day of ${HOURS} h; ${PRODUCTS} products, ${BATCHES} batches, ${PARTIES} customers`);
console.log("run kind                              runs  changed rows/run  downloaded rows/run  taken again/run");
let all: Tally = { runs: 0, changed: 0, pulled: 0 };
for (const [kind, t] of tallies) {
  console.log(
    `${kind.padEnd(36)} ${String(t.runs).padStart(5)}  ${(t.changed / t.runs).toFixed(1).padStart(16)}  ${(t.pulled / t.runs).toFixed(1).padStart(19)}  ${((t.pulled - t.changed) / t.runs).toFixed(1).padStart(15)}`,
  );
  if (!kind.startsWith("fresh")) all = { runs: all.runs + t.runs, changed: all.changed + t.changed, pulled: all.pulled + t.pulled };
}
console.log(
  `${"the day's runs together".padEnd(36)} ${String(all.runs).padStart(5)}  ${(all.changed / all.runs).toFixed(1).padStart(16)}  ${(all.pulled / all.runs).toFixed(1).padStart(19)}  ${((all.pulled - all.changed) / all.runs).toFixed(1).padStart(15)}`,
);
db.close();
