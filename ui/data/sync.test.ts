// The sync run against the in-memory store double and fake backends that give exact control over
// every reply: the cursor rules, the failure table, the join rule and crash safety. The real
// outbox and balance snapshot run inside it (their backend is the same fake); a test replaces
// one of them only where it needs that step to misbehave.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { testDataDeps } from "../testing/dataDeps";
import { installSqlBridgeDouble, type SqlBridgeDouble } from "../testing/sqlBridgeDouble";
import { FakeBackend } from "../testing/syncFakeBackend";
import { RpcFakeBackend } from "../testing/rpcFakeBackend";
import type { DataBackend } from "./deps";
import { UNINDEXED_SEARCH_SQL, searchIndexState, searchRows } from "../testing/searchIndex";
import { EPOCH_CURSOR, NIL_UUID, PRODUCT_SEARCH_SQL, searchProducts, sharedStoreOn } from "./store";
import {
  LOOK_BACK_MS,
  PAGE_SIZE,
  inKeyOrder,
  SHRINK_AFTER_ROWS,
  advanceCursor,
  cursorTimeAt,
  rememberDownload,
  startPosition,
  keysetFilter,
  parseCursor,
  runSync,
  sanitize,
  type SyncDeps,
  type SyncResult,
  type SyncSuccess,
} from "./sync";

// ---- fixtures -----------------------------------------------------------------------------------

const SHOP_A = "a0000000-0000-4000-8000-00000000000a";
const SHOP_B = "b0000000-0000-4000-8000-00000000000b";
const USER = "c0000000-0000-4000-8000-00000000000c";

const CATALOGUE = ["products", "batches", "parties", "tax_rules"] as const;

function uuid(prefix: string, n: number): string {
  return `${prefix.padEnd(8, "0")}-0000-4000-8000-${n.toString(16).padStart(12, "0")}`;
}

/** Backend-style time text: microseconds and a numeric offset, as PostgreSQL writes it. */
function stamp(n: number): string {
  return new Date(Date.parse("2024-05-01T00:00:00.000Z") + n * 1000).toISOString().replace(/\.(\d{3})Z$/, ".$1000+00:00");
}

/** Where a download asks from when it looks back before a cursor at this time. */
function lookBackFrom(ts: string): string {
  return cursorTimeAt(Date.parse(ts) - LOOK_BACK_MS, ts);
}

/** Rows of `stamp(1)` to `stamp(newest)` that lie in the look-back stretch before `stamp(newest)`. */
function inLookBack(newest: number): number {
  return Math.min(newest, LOOK_BACK_MS / 1000 + 1);
}

function product(n: number, org = SHOP_A, updatedAt = stamp(n)) {
  return {
    id: uuid("10", n),
    org_id: org,
    name: `Product ${n}`,
    salt: "paracetamol",
    manufacturer: "Maker",
    barcode: String(8_900_000 + n),
    pack_size: "10s",
    category: "tablets",
    is_active: n % 7 !== 0,
    updated_at: updatedAt,
  };
}
function batch(n: number, org = SHOP_A) {
  return {
    id: uuid("20", n),
    org_id: org,
    product_id: uuid("10", n),
    batch_no: `B${n}`,
    exp_date: "2030-01-01",
    qty_remaining: 50,
    sale_price_minor: 1250,
    currency_code: "PKR",
    is_active: true,
    updated_at: stamp(n),
  };
}
function party(n: number, org = SHOP_A) {
  return {
    id: uuid("30", n),
    org_id: org,
    type: "customer",
    name: `Customer ${n}`,
    phone: `0300${n}`,
    credit_limit_minor: 100_000,
    is_active: true,
    updated_at: stamp(n),
  };
}
function taxRule(n: number, org = SHOP_A) {
  return { id: uuid("40", n), org_id: org, name: `GST ${n}`, rate_bps: 1700, applies_to: "all", is_active: true, updated_at: stamp(n) };
}
function orgRecord(id = SHOP_A, dataResetAt: string | null = null) {
  return {
    id,
    name: id === SHOP_A ? "Shifa Pharmacy" : "Old Pharmacy",
    currency_code: "PKR",
    timezone: "Asia/Karachi",
    data_reset_at: dataResetAt,
    address: "1 Mall Road",
    phone: "042-111",
    receipt_footer: "Thank you",
    drug_licence_no: "DL-1",
    ntn: "NTN-1",
    strn: "STRN-1",
    terms_text: "No returns after 7 days",
  };
}

interface World {
  db: SqlBridgeDouble;
  rest: FakeBackend;
  rpc: RpcFakeBackend;
  /** The run's dependencies: a store handle of this world's own, and the two fakes side by side. */
  deps: SyncDeps;
}

let world: World;

function makeWorld(): World {
  const db = installSqlBridgeDouble();
  const rpc = new RpcFakeBackend();
  const rest = new FakeBackend((input, init) => rpc.fetch(input, init));
  rest.signIn(USER);
  // Table reads from one fake, procedures from the other, one session for both.
  const backend = {
    from: rest.client.from.bind(rest.client),
    rpc: rest.client.rpc.bind(rest.client),
    auth: {
      getSession: async () => ({
        data: { session: rest.session ? { ...rest.session, access_token: "access-token" } : null },
        error: null,
      }),
    },
  } as unknown as DataBackend;
  // A monotonic clock that stands still: a download of several pages takes no time, so the stored
  // positions do not depend on how fast the machine is (settledPosition is tested on its own).
  return { db, rest, rpc, deps: { ...testDataDeps({ backend }), monotonicNow: () => 0 } };
}

/** A member of shop A with a small catalogue on the backend. */
function seedBackend(w: World, sizes = { products: 3, batches: 2, parties: 2, tax_rules: 1 }): void {
  w.rest.rows("org_members").push({ user_id: USER, org_id: SHOP_A, role: "owner", is_active: true });
  w.rest.rows("orgs").push(orgRecord());
  w.rest.rows("bill_formats").push({ org_id: SHOP_A, doc_type: "sale", look: "classic", show: { logo: false } });
  for (let i = 1; i <= sizes.products; i++) w.rest.rows("products").push(product(i));
  for (let i = 1; i <= sizes.batches; i++) w.rest.rows("batches").push(batch(i));
  for (let i = 1; i <= sizes.parties; i++) w.rest.rows("parties").push(party(i));
  for (let i = 1; i <= sizes.tax_rules; i++) w.rest.rows("tax_rules").push(taxRule(i));
}

function sqlite(w: World = world) {
  return w.db.db;
}

function all(table: string, w: World = world): Record<string, unknown>[] {
  return sqlite(w).prepare(`SELECT * FROM ${table} ORDER BY 1`).all() as Record<string, unknown>[];
}

function meta(key: string, w: World = world): string | null {
  const row = sqlite(w).prepare("SELECT value FROM local_meta WHERE key = ?").get(key) as { value: string } | undefined;
  return row?.value ?? null;
}

function setMetaRow(key: string, value: string, w: World = world): void {
  sqlite(w).prepare("INSERT OR REPLACE INTO local_meta (key, value) VALUES (?, ?)").run(key, value);
}

function cursorOf(table: string, w: World = world): string | null {
  const row = sqlite(w).prepare("SELECT last_cursor FROM sync_meta WHERE table_name = ?").get(table) as
    | { last_cursor: string }
    | undefined;
  return row?.last_cursor ?? null;
}

function insertRow(table: string, row: Record<string, unknown>, w: World = world): void {
  const cols = Object.keys(row);
  const values = cols.map((c) => (typeof row[c] === "boolean" ? (row[c] ? 1 : 0) : row[c]));
  sqlite(w)
    .prepare(`INSERT OR REPLACE INTO ${table} (${cols.join(", ")}) VALUES (${cols.map(() => "?").join(", ")})`)
    .run(...values);
}

/** A stored bill (with one line) of the given shop, in the given state. */
function insertBill(id: string, org: string, status = "pending", partyId: string | null = null, w: World = world): void {
  insertRow(
    "bills",
    {
      id,
      org_id: org,
      provisional_no: `P-${id.slice(-2)}`,
      party_id: partyId,
      payment_method: partyId ? "other" : "cash",
      subtotal_minor: 2500,
      discount_minor: 0,
      tax_minor: 0,
      total_minor: 2500,
      paid_minor: partyId ? 0 : 2500,
      currency_code: "PKR",
      status,
      created_at_utc: `2024-06-30T10:00:00.0${id.slice(-2)}Z`,
    },
    w,
  );
  insertRow(
    "bill_lines",
    {
      id: `${id.slice(0, -2)}ff`,
      bill_id: id,
      product_id: uuid("10", 1),
      product_name: "Product 1",
      batch_id: uuid("20", 1),
      batch_no: "B1",
      qty: 2,
      unit_price_minor: 1250,
      line_total_minor: 2500,
      currency_code: "PKR",
    },
    w,
  );
}

/** A device that holds shop B: its catalogue, shop row, cursors, per-shop keys and device keys. */
function seedDeviceOfShopB(w: World = world): void {
  setMetaRow("org_id", SHOP_B, w);
  for (const [key, value] of [
    ["role", "cashier"],
    ["nav", "{}"],
    ["nav_logo", ""],
    ["data_reset_at", "2024-01-01T00:00:00+00:00"],
    ["balances_refreshed_at", "2024-07-01T11:59:00.000Z"],
    ["pos_seq", "41"],
    ["auto_print", "0"],
    ["thermal_width", "58"],
    ["hide_dashboard", "1"],
  ]) {
    setMetaRow(key, value, w);
  }
  insertRow("org", { id: SHOP_B, name: "Old Pharmacy", currency_code: "PKR", timezone: "Asia/Karachi" }, w);
  insertRow("products", { ...product(900, SHOP_B) }, w);
  insertRow("batches", { ...batch(900, SHOP_B) }, w);
  insertRow("parties", { ...party(900, SHOP_B) }, w);
  insertRow("tax_rules", { ...taxRule(900, SHOP_B) }, w);
  insertRow("party_balances", { party_id: uuid("30", 900), org_id: SHOP_B, balance_minor: 700, synced_at: "x" }, w);
  for (const t of CATALOGUE) insertRow("sync_meta", { table_name: t, last_cursor: "{}", last_synced_at: "x" }, w);
  insertBill(uuid("50", 0xb1), SHOP_B);
}

/** Replaces some of the run's dependencies for the rest of the test. */
function useDeps(parts: Partial<SyncDeps>): void {
  world.deps = { ...world.deps, ...parts };
}

/** A sync run with the world's dependencies. */
function sync(options: { silent?: boolean } = {}): Promise<SyncResult> {
  return runSync(options, world.deps);
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  // A fresh client per test makes the client library warn about several instances; expected here.
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  world = makeWorld();
});

afterEach(() => {
  world?.db.close();
  vi.restoreAllMocks();
});

// ---- cursors ------------------------------------------------------------------------------------

describe("parseCursor and sanitize", () => {
  const T = "2024-05-01T10:00:00.123456+00:00";
  const I = "0f0e0d0c-0b0a-4909-8807-060504030201";
  const epoch = { ts: EPOCH_CURSOR, id: NIL_UUID };
  it.each<[string, string, { ts: string; id: string }]>([
    ["a JSON cursor", JSON.stringify({ ts: T, id: I }), { ts: T, id: I }],
    ["a JSON cursor with Z and an upper-case id", JSON.stringify({ ts: "2024-05-01T10:00:00Z", id: I.toUpperCase() }), { ts: "2024-05-01T10:00:00Z", id: I.toUpperCase() }],
    ["a fraction of nine digits and a negative offset", JSON.stringify({ ts: "2024-05-01T10:00:00.123456789-05:30", id: I }), { ts: "2024-05-01T10:00:00.123456789-05:30", id: I }],
    ["invalid JSON beginning with {", '{"ts": "2024-05-01', epoch],
    ["JSON whose members are not texts", JSON.stringify({ ts: 5, id: I }), epoch],
    ["JSON without an id", JSON.stringify({ ts: T }), epoch],
    ["a bare timestamp of an older build", T, { ts: T, id: NIL_UUID }],
    ["a bare time with a space instead of T", "2024-05-01 10:00:00+00:00", epoch],
    ["a JSON time with a space instead of T", JSON.stringify({ ts: "2024-05-01 10:00:00+00:00", id: I }), { ts: EPOCH_CURSOR, id: I }],
    ["a bad id", JSON.stringify({ ts: T, id: "not-a-uuid" }), { ts: T, id: NIL_UUID }],
    ["an id that tries to leave the filter", JSON.stringify({ ts: T, id: `${I}"),id.gt.("` }), { ts: T, id: NIL_UUID }],
    ["a time that tries to leave the filter", `${T}",id.gt."x`, epoch],
    ["a time with a trailing newline", `${T}\n`, epoch],
    ["a time without an offset", "2024-05-01T10:00:00", epoch],
    ["JSON null", "null", epoch],
    ["an empty text", "", epoch],
  ])("%s", (_case, text, expected) => {
    expect(parseCursor(text)).toEqual(expected);
  });

  it("puts only sanitized values into the keyset filter", () => {
    expect(keysetFilter({ ts: T, id: I })).toBe(`updated_at.gt."${T}",and(updated_at.eq."${T}",id.gt."${I}")`);
    expect(keysetFilter({ ts: 'x",or(', id: "y" })).toBe(
      `updated_at.gt."${EPOCH_CURSOR}",and(updated_at.eq."${EPOCH_CURSOR}",id.gt."${NIL_UUID}")`,
    );
    expect(sanitize("2024-05-01T10:00:00+0000", I)).toEqual({ ts: EPOCH_CURSOR, id: I });
  });
});

describe("advanceCursor", () => {
  const T1 = "2024-05-01T10:00:00+00:00";
  const T2 = "2024-05-01T10:00:00.5+00:00";
  const a = uuid("a", 1);
  const b = uuid("b", 1);
  const c = uuid("c", 1);
  it.each<[string, { updated_at: string; id: string }[], { ts: string; id: string }, { ts: string; id: string }]>([
    ["no rows keep the cursor", [], { ts: T1, id: b }, { ts: T1, id: b }],
    ["a later time moves it", [{ updated_at: T2, id: a }], { ts: T1, id: c }, { ts: T2, id: a }],
    ["a tie on time with a greater id moves it", [{ updated_at: T1, id: c }], { ts: T1, id: b }, { ts: T1, id: c }],
    ["a tie on time with a smaller id does not", [{ updated_at: T1, id: a }], { ts: T1, id: b }, { ts: T1, id: b }],
    ["an earlier time does not", [{ updated_at: EPOCH_CURSOR, id: c }], { ts: T1, id: a }, { ts: T1, id: a }],
    [
      "the greatest pair wins whatever the row order",
      [{ updated_at: T1, id: c }, { updated_at: T2, id: b }, { updated_at: T2, id: a }, { updated_at: T1, id: a }],
      { ts: EPOCH_CURSOR, id: NIL_UUID },
      { ts: T2, id: b },
    ],
  ])("%s", (_case, rows, cursor, expected) => {
    expect(advanceCursor(rows, cursor)).toEqual(expected);
  });
});

describe("inKeyOrder", () => {
  it("orders a group's rows by id and keeps the later of two rows with one id", () => {
    const rows = [
      { id: "c", name: "C" },
      { id: "a", name: "A, first" },
      { id: "b", name: "B" },
      { id: "a", name: "A, changed during the download" },
    ];
    expect(inKeyOrder(rows)).toEqual([
      { id: "a", name: "A, changed during the download" },
      { id: "b", name: "B" },
      { id: "c", name: "C" },
    ]);
  });
});

// ---- the run -------------------------------------------------------------------------------------

describe("a run on a fresh device", () => {
  it("downloads every table, stores the shop and its format, and writes JSON cursors", async () => {
    seedBackend(world);
    const result = await sync();
    expect(result).toEqual({ ok: true, pulled: 8, pushed: 0, rejectedBills: 0 });

    expect(all("products")).toHaveLength(3);
    expect(all("products").find((p) => p.id === uuid("10", 1))).toMatchObject({ is_active: 1, name: "Product 1" });
    expect(meta("org_id")).toBe(SHOP_A);
    expect(meta("role")).toBe("owner");
    expect(all("org")).toEqual([
      {
        ...Object.fromEntries(Object.entries(orgRecord()).filter(([k]) => k !== "data_reset_at")),
        sale_look: "classic",
        sale_show: '{"logo":false}',
      },
    ]);
    expect(JSON.parse(cursorOf("products")!)).toEqual({ ts: stamp(3), id: uuid("10", 3) });
    expect(cursorOf("tax_rules")).toBe(`{"ts":"${stamp(1)}","id":"${uuid("40", 1)}"}`);

    // The requests are the keyset form, in table order, one page each.
    const first = world.rest.requestsTo("products")[0].params;
    expect(first.get("select")).toBe("id,org_id,name,salt,manufacturer,barcode,pack_size,category,is_active,updated_at");
    expect(first.get("or")).toBe(
      `(updated_at.gt."${EPOCH_CURSOR}",and(updated_at.eq."${EPOCH_CURSOR}",id.gt."${NIL_UUID}"))`,
    );
    expect(first.get("order")).toBe("updated_at.asc,id.asc");
    expect(first.get("limit")).toBe(String(PAGE_SIZE));
    expect(world.rest.requests.map((r) => r.table)).toEqual([
      "org_members", "orgs", "bill_formats", "products", "batches", "parties", "tax_rules",
    ]);
  });

  it("stores the epoch cursor for a table that had no rows, and a table downloads what changed and the look-back before it", async () => {
    seedBackend(world, { products: 2, batches: 0, parties: 0, tax_rules: 0 });
    await sync();
    expect(JSON.parse(cursorOf("batches")!)).toEqual({ ts: EPOCH_CURSOR, id: NIL_UUID });

    world.rest.rows("products").push(product(10));
    const second = await sync();
    // Products 1 and 2 lie in the stretch before the cursor that is asked for again.
    expect(second).toMatchObject({ ok: true, pulled: 3 });
    expect(world.rest.requestsTo("products").at(-1)!.params.get("or")).toBe(
      `(updated_at.gt."${lookBackFrom(stamp(2))}",and(updated_at.eq."${lookBackFrom(stamp(2))}",id.gt."${NIL_UUID}"))`,
    );
    expect(JSON.parse(cursorOf("products")!)).toEqual({ ts: stamp(10), id: uuid("10", 10) });
    // A table without rows keeps starting at the beginning.
    expect(world.rest.requestsTo("batches").at(-1)!.params.get("or")).toContain(`"${EPOCH_CURSOR}"`);
  });

  it("pages past ties on updated_at without losing or repeating a row, and a full last page costs an empty request and one asked ahead", async () => {
    seedBackend(world, { products: 0, batches: 0, parties: 0, tax_rules: 0 });
    // 998 rows, then three rows sharing one time: the first two of them end the first page.
    for (let i = 1; i <= 998; i++) world.rest.rows("products").push(product(i));
    const tie = stamp(5000);
    for (const n of [1001, 1002, 1003]) world.rest.rows("products").push(product(n, SHOP_A, tie));
    // Exactly 1,000 parties: two requests, the second empty.
    for (let i = 1; i <= 1000; i++) world.rest.rows("parties").push(party(i));

    const result = await sync();
    expect(result).toMatchObject({ ok: true, pulled: 2001 });
    expect(all("products")).toHaveLength(1001);
    const productPages = world.rest.requestsTo("products");
    // The first page, then the second and (ahead of it, from the same position) the third.
    expect(productPages).toHaveLength(3);
    expect(productPages[1].params.get("or")).toBe(`(updated_at.gt."${tie}",and(updated_at.eq."${tie}",id.gt."${uuid("10", 1002)}"))`);
    expect(productPages[1].params.get("offset")).toBeNull();
    expect(productPages[2].params.get("or")).toBe(productPages[1].params.get("or"));
    expect(productPages[2].params.get("offset")).toBe(String(PAGE_SIZE - 1));
    expect(JSON.parse(cursorOf("products")!)).toEqual({ ts: tie, id: uuid("10", 1003) });
    expect(world.rest.requestsTo("parties")).toHaveLength(3);
  });
});

describe("two pages asked for at a time", () => {
  const ROWS = 5_500;
  const rowsOf = (rows: Record<string, unknown>[]) =>
    rows.map((r) => [r.id, r.name, r.updated_at].join(" ")).sort();
  const late = uuid("10", 9_999);

  // [case, change, plain requests, rows missed, rows taken]
  it.each<[string, ((rows: Record<string, unknown>[]) => void) | null, number, string[], number]>([
    // Nothing changes: after the first two pages every page comes from the rows asked for ahead.
    ["a quiet table", null, 2, [], ROWS],
    // A row of the second page moves past the end (its stamp changed) after that page was
    // answered and before the rows ahead were: they no longer hold that page's last row, so the
    // third page is asked for plainly; the later pages come from rows asked for ahead again, and
    // the moved row comes with the last.
    [
      "a row of the page answered moved to the end",
      (rows) => {
        const row = rows.find((r) => r.id === uuid("10", 1_500))!;
        row.updated_at = stamp(20_000);
        row.name = "Moved";
      },
      3,
      [],
      ROWS + 1,
    ],
    // A row commits late among the second page's rows: the rows ahead hold one row more before
    // that page's last; the page after is asked for plainly. The late row is behind the download's
    // position, as it is for a download one page at a time: the next run's look-back takes it.
    [
      "a row came in among the rows of the page answered",
      (rows) => rows.push(product(9_999, SHOP_A, stamp(10 + 1_500))),
      3,
      [late],
      ROWS,
    ],
  ])("%s: every row taken once, and stored as the backend holds it", async (_case, change, plainRequests, missed, taken) => {
    seedBackend(world, { products: 0, batches: 0, parties: 0, tax_rules: 0 });
    for (let i = 1; i <= ROWS; i++) world.rest.rows("products").push(product(i, SHOP_A, stamp(10 + i)));
    // The change lands just before the backend answers the third request: the rows asked for
    // ahead of the second page.
    if (change !== null) world.rest.changeBefore("products", () => change(world.rest.rows("products")), 3);

    expect(await sync()).toMatchObject({ ok: true, pulled: taken });
    const requests = world.rest.requestsTo("products");
    expect(requests[2].params.get("offset")).toBe(String(PAGE_SIZE - 1));
    expect(requests.filter((r) => r.params.get("offset") === null)).toHaveLength(plainRequests);
    expect(rowsOf(all("products") as Record<string, unknown>[])).toEqual(
      rowsOf(world.rest.rows("products").filter((r) => !missed.includes(String(r.id)))),
    );
    // About one request a page: each page's request went out while the one before was in flight.
    expect(requests.length).toBeLessThanOrEqual(Math.ceil(ROWS / (PAGE_SIZE - 2)) + plainRequests + 1);
  });
});

describe("the look-back before the cursor", () => {
  const T = "2024-05-01T10:00:00.123456+00:00";
  const TMS = Date.parse(T);
  const MIN = 60_000;
  const at = (ms: number) => cursorTimeAt(ms, T);
  const last = { ts: T, id: uuid("10", 7) };
  const oneRequest = { firstSentAt: 5000, lastReceivedAt: 5100, requests: 1 };

  it.each<[string, ms: number, like: string, text: string]>([
    ["a numeric offset, a fraction without its trailing zeros", Date.parse("2024-05-01T09:50:00.120Z"), T, "2024-05-01T09:50:00.12+00:00"],
    ["a whole second without a fraction", Date.parse("2024-05-01T09:50:00Z"), T, "2024-05-01T09:50:00+00:00"],
    ["the offset of the time it stands beside", Date.parse("2024-05-01T09:50:00.5Z"), "2024-05-01T15:00:00+05:00", "2024-05-01T14:50:00.5+05:00"],
    ["Z beside a time written with Z", Date.parse("2024-05-01T09:50:00.001Z"), "2024-05-01T10:00:00Z", "2024-05-01T09:50:00.001Z"],
  ])("writes a look-back time with %s", (_case, ms, like, text) => {
    expect(cursorTimeAt(ms, like)).toBe(text);
    expect(sanitize(text, NIL_UUID).ts).toBe(text);
  });

  it.each<[string, Parameters<typeof rememberDownload>, number | null]>([
    ["nothing known: the whole window before the last row", [last, oneRequest, 0, undefined], TMS - LOOK_BACK_MS],
    ["several requests over 30 s: the window before the first answer", [last, { firstSentAt: 0, lastReceivedAt: 30_000, requests: 3 }, 0, undefined], TMS - 30_000 - LOOK_BACK_MS],
    ["another table stamped the window past it before the run: nothing", [last, oneRequest, TMS + LOOK_BACK_MS, undefined], null],
    ["another table stamped 4 minutes past it: the part of the window after that", [last, oneRequest, TMS + 4 * MIN, undefined], TMS + 4 * MIN - LOOK_BACK_MS],
    ["the same last row, first seen 11 minutes before this download: nothing", [last, oneRequest, 0, { ts: T, firstSeenAt: 5000 - 11 * MIN, from: TMS - LOOK_BACK_MS }], null],
    ["the same last row, first seen 3 minutes before: the rest of the window", [last, oneRequest, 0, { ts: T, firstSeenAt: 5000 - 3 * MIN, from: null }], TMS + 3 * MIN - LOOK_BACK_MS],
    ["a new last row: what was seen of the old one does not count", [last, oneRequest, 0, { ts: at(TMS - 1), firstSeenAt: 5000 - 60 * MIN, from: null }], TMS - LOOK_BACK_MS],
    ["a table never downloaded: nothing", [{ ts: EPOCH_CURSOR, id: NIL_UUID }, oneRequest, TMS, undefined], null],
  ])("rememberDownload: %s", (_case, args, from) => {
    const memory = rememberDownload(...args);
    expect(memory.from).toBe(from);
    expect(memory.ts).toBe(args[0].ts);
    // The first answer that showed the row stays the one remembered.
    expect(memory.firstSeenAt).toBe(args[3]?.ts === args[0].ts ? args[3].firstSeenAt : args[1].lastReceivedAt);
  });

  it.each<[string, Parameters<typeof startPosition>, { ts: string; id: string }]>([
    ["a table never downloaded starts at the beginning", [{ ts: EPOCH_CURSOR, id: NIL_UUID }, undefined], { ts: EPOCH_CURSOR, id: NIL_UUID }],
    ["nothing remembered (a restart): the whole window", [last, undefined], { ts: at(TMS - LOOK_BACK_MS), id: NIL_UUID }],
    ["remembered as settled: right after the cursor", [last, { ts: T, firstSeenAt: 0, from: null }], last],
    ["remembered with a start: there", [last, { ts: T, firstSeenAt: 0, from: TMS - 2 * MIN }], { ts: at(TMS - 2 * MIN), id: NIL_UUID }],
    ["remembered for another cursor (its write failed): the whole window", [last, { ts: at(TMS + 1), firstSeenAt: 0, from: null }], { ts: at(TMS - LOOK_BACK_MS), id: NIL_UUID }],
    ["a window reaching before the epoch: the beginning", [{ ts: "1970-01-01T00:05:00+00:00", id: uuid("10", 1) }, undefined], { ts: EPOCH_CURSOR, id: NIL_UUID }],
  ])("startPosition: %s", (_case, args, start) => {
    expect(startPosition(...args)).toEqual(start);
  });

  it("a row committed late, stamped before rows already taken, comes in the next run", async () => {
    seedBackend(world, { products: 3, batches: 2, parties: 0, tax_rules: 0 });
    await sync();
    expect(JSON.parse(cursorOf("products")!)).toEqual({ ts: stamp(3), id: uuid("10", 3) });
    // A transaction that changed product 1 and added product 20 at the time of product 2 (before
    // the cursor) commits only now, with a batch of the new product.
    Object.assign(world.rest.rows("products")[0], { name: "Late Name", updated_at: stamp(2) });
    world.rest.rows("products").push(product(20, SHOP_A, stamp(2)));
    world.rest.rows("batches").push({ ...batch(20), updated_at: stamp(1) });

    expect(await sync()).toMatchObject({ ok: true });
    expect(all("products").find((p) => p.id === uuid("10", 1))).toMatchObject({ name: "Late Name" });
    expect(all("products").map((p) => p.id)).toContain(uuid("10", 20));
    expect(all("batches").map((b) => b.id)).toContain(uuid("20", 20));
    // The cursor stays on the greatest row.
    expect(JSON.parse(cursorOf("products")!)).toEqual({ ts: stamp(3), id: uuid("10", 3) });
  });

  it("a quiet table stops asking again once the backend's clock is known to be past the window", async () => {
    let clock = 0;
    useDeps({ monotonicNow: () => clock });
    seedBackend(world, { products: 3, batches: 0, parties: 0, tax_rules: 0 });
    const starts = () => world.rest.requestsTo("products").map((r) => /updated_at\.gt\."([^"]*)"/.exec(r.params.get("or")!)![1]);
    await sync();
    clock += 5 * 60_000;
    await sync();
    clock += 5 * 60_000 + 1;
    await sync();
    await sync();
    const t3 = Date.parse(stamp(3));
    expect(starts()).toEqual([
      EPOCH_CURSOR,
      // First seen at 0 (the first answer); at 5 minutes the backend was at least that far past it.
      lookBackFrom(stamp(3)),
      cursorTimeAt(t3 + 5 * 60_000 - LOOK_BACK_MS, stamp(3)),
      // At 10 minutes the window has passed: right after the cursor, nothing repeated.
      stamp(3),
    ]);
    expect(await sync()).toMatchObject({ ok: true, pulled: 0 });
  });

  it("a table well behind another one the backend stamped since stops asking again at once", async () => {
    seedBackend(world, { products: 3, batches: 0, parties: 0, tax_rules: 0 });
    world.rest.rows("batches").push(batch(3 + 11 * 60));
    await sync();
    // The batches' answer, which came after the products were asked for, held a row 11 minutes past
    // the products' cursor: only the batch, the newest table, is asked for again.
    expect(await sync()).toMatchObject({ ok: true, pulled: 1 });
    const productStarts = world.rest.requestsTo("products").map((r) => r.params.get("or"));
    expect(productStarts[1]).toContain(`"${stamp(3)}"`);
    expect(world.rest.requestsTo("batches")[1].params.get("or")).toContain(lookBackFrom(stamp(3 + 11 * 60)));
    // After a restart nothing is remembered: the first run looks back the whole window before every
    // cursor once, and then knows again.
    useDeps({ openStore: sharedStoreOn() });
    expect(await sync()).toMatchObject({ ok: true, pulled: 3 + 1 });
    expect(await sync()).toMatchObject({ ok: true, pulled: 1 });
  });
});

describe("the store's page cache after a large download", () => {
  const shrinks = () => world.db.statements().filter((c) => c.query === "PRAGMA shrink_memory").length;

  it("is handed back once a run has stored the whole of a large catalogue, and kept after a small run", async () => {
    const half = SHRINK_AFTER_ROWS / 2;
    seedBackend(world, { products: half, batches: half, parties: 0, tax_rules: 0 });
    expect(await sync()).toMatchObject({ ok: true, pulled: SHRINK_AFTER_ROWS });
    expect(shrinks()).toBe(1);
    // After every catalogue row and cursor is written.
    const ran = world.db.statements();
    const shrinkAt = ran.findIndex((c) => c.query === "PRAGMA shrink_memory");
    const lastCatalogueWrite = ran.findLastIndex((c) => /\b(products|batches|sync_meta)\b/.test(c.query ?? "") && !/^\s*SELECT/i.test(c.query ?? ""));
    expect(shrinkAt).toBeGreaterThan(lastCatalogueWrite);
    expect(all("products")).toHaveLength(half);
    expect(all("batches")).toHaveLength(half);

    world.rest.rows("products").push(product(half + 1));
    // One new product, and the products and batches of the look-back stretch again.
    expect(await sync()).toMatchObject({ ok: true, pulled: 1 + 2 * inLookBack(half) });
    expect(shrinks()).toBe(1);
  });

  it("a run one row short of the mark keeps it", async () => {
    seedBackend(world, { products: SHRINK_AFTER_ROWS - 1, batches: 0, parties: 0, tax_rules: 0 });
    expect(await sync()).toMatchObject({ ok: true, pulled: SHRINK_AFTER_ROWS - 1 });
    expect(shrinks()).toBe(0);
  });
});

describe("failure table", () => {
  function snapshot(w: World = world): string {
    return JSON.stringify(
      ["org", "products", "batches", "parties", "tax_rules", "party_balances", "sync_meta", "bills", "bill_lines", "local_meta"].map(
        (t) => all(t, w),
      ),
    );
  }

  it("without a session: failure no-session and the store is not even opened", async () => {
    const openStore = vi.fn();
    useDeps({ openStore });
    world.rest.session = null;
    expect(await sync()).toEqual({ ok: false, error: "no-session" });
    expect(openStore).not.toHaveBeenCalled();
    expect(world.rest.requests).toHaveLength(0);
  });

  it("a store that cannot be opened rejects the run with the store's error, and the next call runs again", async () => {
    useDeps({ openStore: () => Promise.reject("unable to open database file") });
    await expect(sync()).rejects.toBe("unable to open database file");
    await expect(sync()).rejects.toBe("unable to open database file");
  });

  it.each([
    ["the membership read fails", () => world.rest.failOn("org_members", { status: 500, message: "JWT expired", code: "PGRST301" }), "JWT expired"],
    [
      "two active memberships",
      () => world.rest.rows("org_members").push({ user_id: USER, org_id: SHOP_B, role: "cashier", is_active: true }),
      "JSON object requested, multiple (or no) rows returned",
    ],
  ])("%s: failure with the client's message and nothing touched", async (_case, arrange, message) => {
    seedBackend(world);
    seedDeviceOfShopB();
    insertBill(uuid("50", 0xa1), SHOP_A);
    arrange();
    const before = snapshot();
    expect(await sync()).toEqual({ ok: false, error: message });
    expect(snapshot()).toBe(before);
    expect(world.rpc.calls).toHaveLength(0);
  });

  it("no active membership wipes the shop's data and keeps bills, org_id and device keys", async () => {
    seedBackend(world);
    world.rest.rows("org_members")[0].is_active = false;
    seedDeviceOfShopB();
    insertRow("products", product(1), world); // a row of another shop goes too
    const billsBefore = JSON.stringify([all("bills"), all("bill_lines")]);

    expect(await sync()).toEqual({ ok: false, error: "no-membership" });
    for (const t of ["sync_meta", "products", "batches", "parties", "tax_rules", "party_balances", "org"]) {
      expect(all(t), t).toEqual([]);
    }
    expect(Object.fromEntries(all("local_meta").map((r) => [r.key, r.value]))).toEqual({
      org_id: SHOP_B,
      pos_seq: "41",
      auto_print: "0",
      thermal_width: "58",
      hide_dashboard: "1",
    });
    expect(JSON.stringify([all("bills"), all("bill_lines")])).toBe(billsBefore);
    expect(world.rpc.calls).toHaveLength(0);
    expect(world.rest.requests.map((r) => r.table)).toEqual(["org_members"]);
  });

  it("a shop switch wipes the old shop except its bills, then downloads the new shop from the start", async () => {
    seedBackend(world);
    seedDeviceOfShopB();
    const result = await sync({ silent: true });
    expect(result).toMatchObject({ ok: true, pulled: 8 });
    expect(meta("org_id")).toBe(SHOP_A);
    expect(all("org").map((r) => r.id)).toEqual([SHOP_A]);
    for (const t of ["products", "batches", "parties", "tax_rules", "party_balances"]) {
      expect(all(t).filter((r) => r.org_id !== SHOP_A), t).toEqual([]);
    }
    expect(all("bills").map((b) => [b.org_id, b.status])).toEqual([[SHOP_B, "pending"]]);
    expect(all("bill_lines")).toHaveLength(1);
    expect(meta("nav")).toBeNull();
    expect(meta("pos_seq")).toBe("41");
    // The old shop's bill is neither uploaded nor counted.
    expect(world.rpc.callsTo("ingest_offline_bill")).toHaveLength(0);
    // The snapshot was emptied, so even a silent run refreshes it.
    expect(world.rpc.callsTo("get_debtors")).toHaveLength(1);
  });

  it("an error while uploading ends the run with its message after the membership steps", async () => {
    seedBackend(world);
    useDeps({ pushPendingBills: () => Promise.reject("disk I/O error") });
    expect(await sync()).toEqual({ ok: false, error: "disk I/O error" });
    expect(meta("org_id")).toBe(SHOP_A);
    expect(world.rest.requestsTo("orgs")).toHaveLength(0);
  });

  it("a failed shop record read comes after the upload and stops before any download", async () => {
    seedBackend(world);
    insertBill(uuid("50", 0xa1), SHOP_A);
    world.rest.failOn("orgs", { status: 500, message: "canceling statement due to statement timeout" });
    expect(await sync()).toEqual({ ok: false, error: "canceling statement due to statement timeout" });
    expect(all("bills")[0]).toMatchObject({ status: "synced", invoice_no: "INV-1" });
    expect(meta("role")).toBe("owner");
    expect(world.rest.requestsTo("products")).toHaveLength(0);
    expect(all("org")).toEqual([]);
  });

  it("without a shop record row the run skips the shop row and still downloads", async () => {
    seedBackend(world);
    world.rest.rows("orgs").length = 0;
    expect(await sync()).toMatchObject({ ok: true, pulled: 8 });
    expect(all("org")).toEqual([]);
    expect(world.rest.requestsTo("bill_formats")).toHaveLength(0);
  });

  it.each<[string, (w: World) => void, { sale_look: string | null; sale_show: string | null }]>([
    ["a failed read keeps the stored format", (w) => w.rest.failOn("bill_formats", { status: 500, message: "boom" }), { sale_look: "compact", sale_show: '{"ntn":false}' }],
    ["no format row stores none", (w) => (w.rest.rows("bill_formats").length = 0), { sale_look: null, sale_show: null }],
    ["a row without switches stores an empty object", (w) => (w.rest.rows("bill_formats")[0].show = null), { sale_look: "classic", sale_show: "{}" }],
  ])("sale format: %s", async (_case, arrange, expected) => {
    seedBackend(world);
    setMetaRow("org_id", SHOP_A);
    insertRow("org", { id: SHOP_A, name: "Before", currency_code: "PKR", timezone: "UTC", sale_look: "compact", sale_show: '{"ntn":false}' });
    arrange(world);
    expect(await sync()).toMatchObject({ ok: true });
    expect(all("org")[0]).toMatchObject({ name: "Shifa Pharmacy", ...expected });
  });

  it("a failed catalogue page keeps earlier tables' cursors, this table's rows so far and its old cursor", async () => {
    seedBackend(world, { products: 2, batches: 1500, parties: 2, tax_rules: 1 });
    setMetaRow("org_id", SHOP_A);
    const oldCursor = JSON.stringify({ ts: EPOCH_CURSOR, id: NIL_UUID });
    insertRow("sync_meta", { table_name: "batches", last_cursor: oldCursor, last_synced_at: "then" });
    world.rest.failOn("batches", { status: 500, message: "connection reset" }, 2);

    expect(await sync()).toEqual({ ok: false, error: "batches: connection reset" });
    expect(JSON.parse(cursorOf("products")!)).toEqual({ ts: stamp(2), id: uuid("10", 2) });
    expect(all("batches")).toHaveLength(1000);
    expect(all("sync_meta").find((r) => r.table_name === "batches")).toEqual({
      table_name: "batches",
      last_cursor: oldCursor,
      last_synced_at: "then",
    });
    expect(world.rest.requestsTo("parties")).toHaveLength(0);

    // The next run asks again from the old position and finishes (the two products again, from
    // the look-back before their cursor).
    expect(await sync()).toMatchObject({ ok: true, pulled: 1500 + 2 + 2 + 1 });
    expect(all("batches")).toHaveLength(1500);
  });

  it("a disk that fills up during the catalogue download stops the run with its message; the next run goes on from there", async () => {
    seedBackend(world, { products: 2, batches: 1500, parties: 2, tax_rules: 1 });
    setMetaRow("org_id", SHOP_A);
    // The batches' write is where the disk runs out: the store refuses its statement.
    await world.deps.openStore();
    const before = world.db.statements().length;
    expect(await sync()).toMatchObject({ ok: true });
    const ran = world.db.statements().slice(before);
    const cut = ran.findIndex((c) => c.query?.startsWith("INSERT OR REPLACE INTO batches")) + 1;
    expect(cut).toBeGreaterThan(0);

    world.db.close();
    world = makeWorld();
    seedBackend(world, { products: 2, batches: 1500, parties: 2, tax_rules: 1 });
    setMetaRow("org_id", SHOP_A);
    await world.deps.openStore();
    world.db.failAt(cut, { message: "database or disk is full" });
    expect(await sync()).toEqual({ ok: false, error: "database or disk is full" });
    // Nothing of the refused write, and the table's old (absent) position.
    expect(all("batches")).toHaveLength(0);
    expect(cursorOf("batches")).toBeNull();

    expect(await sync()).toMatchObject({ ok: true });
    expect(all("batches")).toHaveLength(1500);
  });

  it("a full page that cannot move the position fails the run instead of asking for it again and again", async () => {
    seedBackend(world, { products: 0, batches: 0, parties: 0, tax_rules: 0 });
    // Times the filter cannot carry (a space instead of T): the position would fall back to the start.
    for (let i = 1; i <= PAGE_SIZE; i++) world.rest.rows("products").push(product(i, SHOP_A, "2024-05-01 10:00:00+00"));
    expect(await sync()).toEqual({ ok: false, error: "products: the backend sent rows the download cannot page past" });
    expect(world.rest.requestsTo("products")).toHaveLength(1);
    expect(cursorOf("products")).toBeNull();
  });

  it("a failed balance snapshot still succeeds, reports balancesError and keeps the old snapshot", async () => {
    seedBackend(world);
    setMetaRow("org_id", SHOP_A);
    insertRow("party_balances", { party_id: uuid("30", 1), org_id: SHOP_A, balance_minor: 600, synced_at: "old" });
    world.rpc.fail("get_debtors", { kind: "status", status: 500, message: "debtors view broken" });
    const result = await sync();
    expect(result).toEqual({ ok: true, pulled: 8, pushed: 0, rejectedBills: 0, balancesError: "get_debtors: debtors view broken" });
    expect(all("party_balances")).toEqual([{ party_id: uuid("30", 1), org_id: SHOP_A, balance_minor: 600, synced_at: "old" }]);
    expect(console.error).toHaveBeenCalledWith(
      "party balance snapshot failed; keeping the previous one:",
      "get_debtors: debtors view broken",
    );
  });

  it("counts uploads and parked bills of this run in the result", async () => {
    seedBackend(world);
    setMetaRow("org_id", SHOP_A);
    insertBill(uuid("50", 0xa1), SHOP_A);
    insertBill(uuid("50", 0xa2), SHOP_A);
    world.rpc.fail("ingest_offline_bill", { kind: "status", status: 400, message: "PRICE_MISMATCH:Product 1" });
    useDeps({ fetch: async () => new Response("{}", { status: 200 }) });
    expect(await sync()).toEqual({ ok: true, pulled: 8, pushed: 1, rejectedBills: 1 });
  });

  it.each<[string, unknown, number]>([
    ["true", true, 1],
    ["false", false, 0],
    ["null", null, 0],
    ["the text 'true'", "true", 1],
  ])("stores a downloaded is_active of %s as %i, and a withdrawn product drops out of search", async (_case, active, stored) => {
    seedBackend(world);
    const withdrawn = { ...product(5), name: "Withdrawn syrup", is_active: active };
    world.rest.rows("products").push(withdrawn);
    expect(await sync()).toMatchObject({ ok: true });
    expect(all("products").find((p) => p.id === withdrawn.id)).toMatchObject({ is_active: stored });
    const found = (await searchProducts("withdrawn", world.deps)).map((p) => p.id);
    expect(found).toEqual(stored === 1 ? [withdrawn.id] : []);
  });

  it.each<[string, string | null, number]>([
    ["a credit bill", uuid("30", 1), 1],
    ["only a cash bill", null, 0],
  ])("a silent run two minutes after a refresh that uploaded %s downloads the debtors %i time(s)", async (_case, partyId, downloads) => {
    seedBackend(world);
    world.rpc.debtors = [{ party_id: uuid("30", 1), balance_minor: 600 }];
    expect(await sync()).toMatchObject({ ok: true });
    const before = world.rpc.callsTo("get_debtors").length;
    setMetaRow("balances_refreshed_at", new Date(Date.now() - 120_000).toISOString());
    insertBill(uuid("50", 0xc1), SHOP_A, "pending", partyId);

    expect(await sync({ silent: true })).toMatchObject({ ok: true, pushed: 1 });
    expect(world.rpc.callsTo("get_debtors").length - before).toBe(downloads);
    // The uploaded credit bill stops waiting for the snapshot only when the snapshot was refreshed.
    expect(all("bills").find((b) => b.id === uuid("50", 0xc1))).toMatchObject({ status: "synced", balance_pending: 1 - downloads });
  });
});

describe("data reset", () => {
  async function syncedShopA(): Promise<void> {
    seedBackend(world);
    world.rpc.debtors = [{ party_id: uuid("30", 1), balance_minor: 600 }];
    expect(await sync()).toMatchObject({ ok: true });
  }

  it.each<[string, string | null, string | null, boolean]>([
    ["a null stamp never resets and keeps the stored one", null, "2024-06-01T00:00:00+00:00", false],
    ["an unchanged stamp does not reset", "2024-06-01T00:00:00+00:00", "2024-06-01T00:00:00+00:00", false],
    ["a stamp that changes from null resets", "2024-06-01T00:00:00+00:00", null, true],
    ["a new stamp resets", "2024-06-02T00:00:00+00:00", "2024-06-01T00:00:00+00:00", true],
  ])("%s", async (_case, backendStamp, storedStamp, resets) => {
    await syncedShopA();
    if (storedStamp === null) sqlite().prepare("DELETE FROM local_meta WHERE key = 'data_reset_at'").run();
    else setMetaRow("data_reset_at", storedStamp);
    (world.rest.rows("orgs")[0] as { data_reset_at: string | null }).data_reset_at = backendStamp;
    const taxCursor = cursorOf("tax_rules");

    const result = await sync({ silent: true });
    // Reset or not, every row comes again: from the start after a reset, from the look-back before
    // the cursors otherwise (the small catalogue lies within it).
    expect(result).toMatchObject({ ok: true, pulled: 3 + 2 + 2 + 1 });
    expect(world.rest.requestsTo("products").at(-1)!.params.get("or")).toContain(resets ? `"${EPOCH_CURSOR}"` : lookBackFrom(stamp(3)));
    expect(meta("data_reset_at")).toBe(resets ? backendStamp : storedStamp);
    // The tax rule's own row is older; the products' rows, stamped later, bound the backend's clock.
    expect(world.rest.requestsTo("tax_rules").at(-1)!.params.get("or")).toContain(lookBackFrom(stamp(3)));
    expect(cursorOf("tax_rules")).toBe(taxCursor);
    // A reset empties the snapshot, so the quiet run refreshes it; otherwise the recent refresh stands.
    expect(world.rpc.callsTo("get_debtors")).toHaveLength(resets ? 2 : 1);
    expect(all("party_balances")).toHaveLength(1);
  });
});

describe("one run at a time", () => {
  it("calls made while a run is in flight get the same result object; the next call starts a new run", async () => {
    seedBackend(world);
    const refresh = vi.fn(async () => undefined);
    useDeps({ refreshPartyBalances: refresh });
    const first = sync({ silent: true });
    const second = sync({ silent: false });
    const [a, b] = await Promise.all([first, second]);
    expect(a).toBe(b);
    expect(a.ok).toBe(true);
    expect(world.rest.requestsTo("org_members")).toHaveLength(1);
    expect(refresh).toHaveBeenCalledTimes(1);

    const third = await sync();
    expect(third).not.toBe(a);
    expect(world.rest.requestsTo("org_members")).toHaveLength(2);
  });

  it("a failed run clears the marker too", async () => {
    world.rest.session = null;
    const [a, b] = await Promise.all([sync(), sync()]);
    expect(a).toBe(b);
    world.rest.signIn(USER);
    seedBackend(world);
    expect(await sync()).toMatchObject({ ok: true });
  });
});

// ---- crash safety -------------------------------------------------------------------------------

describe("a run interrupted between any two statements", () => {
  interface Scenario {
    name: string;
    silent: boolean;
    arrange(w: World): void;
  }

  const scenarios: Scenario[] = [
    {
      name: "shop switch, upload, data reset, two-page download and balance refresh",
      silent: false,
      arrange(w) {
        seedBackend(w, { products: 1005, batches: 3, parties: 2, tax_rules: 1 });
        (w.rest.rows("orgs")[0] as { data_reset_at: string | null }).data_reset_at = "2024-06-01T00:00:00+00:00";
        w.rpc.debtors = [{ party_id: uuid("30", 1), balance_minor: 600 }];
        seedDeviceOfShopB(w);
        insertBill(uuid("50", 0xa1), SHOP_A, "pending", uuid("30", 1), w);
        insertBill(uuid("50", 0xa2), SHOP_A, "synced", uuid("30", 2), w);
        sqlite(w).prepare("UPDATE bills SET balance_pending = 1 WHERE id = ?").run(uuid("50", 0xa2));
      },
    },
    {
      name: "data reset of the same shop in quiet runs after a recent balance refresh",
      silent: true,
      arrange(w) {
        seedBackend(w, { products: 4, batches: 3, parties: 2, tax_rules: 1 });
        (w.rest.rows("orgs")[0] as { data_reset_at: string | null }).data_reset_at = "2024-06-02T00:00:00+00:00";
        w.rpc.debtors = [{ party_id: uuid("30", 2), balance_minor: 900 }];
        setMetaRow("org_id", SHOP_A, w);
        setMetaRow("data_reset_at", "2024-06-01T00:00:00+00:00", w);
        setMetaRow("balances_refreshed_at", new Date(Date.now() - 60_000).toISOString(), w);
        insertRow("org", { id: SHOP_A, name: "Shifa Pharmacy", currency_code: "PKR", timezone: "UTC" }, w);
        for (const n of [1, 2, 50]) insertRow("products", product(n), w);
        insertRow("parties", party(1), w);
        insertRow("party_balances", { party_id: uuid("30", 1), org_id: SHOP_A, balance_minor: 300, synced_at: "old" }, w);
        for (const t of CATALOGUE) {
          insertRow("sync_meta", { table_name: t, last_cursor: JSON.stringify({ ts: stamp(2), id: uuid("10", 2) }), last_synced_at: "x" }, w);
        }
      },
    },
  ];

  /** The store's contents without the device-time stamps that differ from run to run. */
  function state(w: World): unknown {
    const strip = (rows: Record<string, unknown>[], ...cols: string[]) =>
      rows.map((r) => Object.fromEntries(Object.entries(r).filter(([k]) => !cols.includes(k))));
    return {
      org: all("org", w),
      products: all("products", w),
      batches: all("batches", w),
      parties: all("parties", w),
      tax_rules: all("tax_rules", w),
      party_balances: strip(all("party_balances", w), "synced_at"),
      sync_meta: strip(all("sync_meta", w), "last_synced_at"),
      bills: strip(all("bills", w), "reported_at"),
      bill_lines: all("bill_lines", w),
      local_meta: all("local_meta", w).map((r) => (r.key === "balances_refreshed_at" ? { key: r.key, value: "<set>" } : r)),
      search_index: searchIndexState(sqlite(w)),
    };
  }

  /** The product search gives the rows of the search without its index, whatever the index's state. */
  async function expectSearchCorrect(w: World, label: string): Promise<void> {
    const store = await w.deps.openStore();
    for (const text of ["product 1", "oduct 100", "paracetamol", "8900002", "pr"]) {
      expect(await searchRows(store, PRODUCT_SEARCH_SQL, text), `${label}: "${text}"`).toEqual(
        await searchRows(store, UNINDEXED_SEARCH_SQL, text),
      );
    }
  }

  /** A new device in the scenario's state, its store already open (the open's own sweep is not the run's). */
  async function freshWorld(s: Scenario): Promise<World> {
    world.db.close();
    world = makeWorld();
    s.arrange(world);
    await world.deps.openStore();
    return world;
  }

  it.each(scenarios)("$name: the next run repairs every cut", async (s) => {
    // The uninterrupted run fixes what the device must end up holding, and how many bridge
    // statements the run takes.
    const ref = await freshWorld(s);
    const before = ref.db.statements().length;
    expect(await sync({ silent: s.silent })).toMatchObject({ ok: true });
    const ran = ref.db.statements().slice(before);
    const statements = ran.length;
    const expected = state(ref);
    expect(expected).toMatchObject({ search_index: { marked: false, agrees: true } });
    const sends = (w: World) => w.rpc.callsTo("ingest_offline_bill").map((c) => String(c.body.p_client_uuid));
    const referenceSends = sends(ref).sort();
    expect(new Set(referenceSends).size, "an uninterrupted run sends each bill once").toBe(referenceSends.length);
    // The statements that record an upload's answer; a bill is sent again only when the cut
    // stopped its own record from being written.
    const recordOf = new Map(
      ran.flatMap((c, i) => (c.query?.startsWith("UPDATE bills SET status = 'synced'") ? [[i + 1, String(c.values![1])]] : [])),
    );
    expect(statements).toBeGreaterThan(20);
    // The whole catalogue comes down from the start here: the substring index is marked out of
    // step before the first products are written, so they are written without its row-by-row upkeep.
    const marked = ran.findIndex((c) => c.operation === "execute" && (c.query ?? "").startsWith("INSERT INTO products_search_stale"));
    const firstProducts = ran.findIndex((c) => c.operation === "execute" && (c.query ?? "").startsWith("INSERT OR REPLACE INTO products ("));
    expect(firstProducts, "products written").toBeGreaterThan(-1);
    expect(marked, "index marked out of step").toBeGreaterThan(-1);
    expect(marked, "marked before the first products page").toBeLessThan(firstProducts);

    // What a cut run answers: a cut in the parked-bill report or the page cache hint is only
    // logged; a cut in the balance snapshot (everything after the last cursor) is reported beside
    // a successful run; any other cut fails the run with the store's error.
    const lastCursorWrite = ran.findLastIndex((c) => c.operation === "execute" && /\bsync_meta\b/.test(c.query ?? ""));
    const cutOutcome = (cut: number): "logged" | "balances" | "fails" => {
      const query = ran[cut - 1].query ?? "";
      if (/\breported_at\b/.test(query) || query === "PRAGMA shrink_memory") return "logged";
      return cut - 1 > lastCursorWrite ? "balances" : "fails";
    };

    // A cut either stops the statement ("before") or lets a write commit and loses its answer
    // ("after"; for a read that is the same as "before").
    for (let cut = 1; cut <= statements; cut++) for (const when of ran[cut - 1].operation === "execute" ? (["before", "after"] as const) : (["before"] as const)) {
      const w = await freshWorld(s);
      w.db.failAt(cut, { message: "disk I/O error", when });
      // The cut run gives a result, never rejects, and says what happened.
      const interrupted: SyncResult = await sync({ silent: s.silent });
      const outcome = cutOutcome(cut);
      if (outcome === "fails") {
        expect(interrupted, `cut ${cut} (${when})`).toEqual({ ok: false, error: expect.stringContaining("disk I/O error") });
      } else {
        expect(interrupted, `cut ${cut} (${when})`).toMatchObject({ ok: true });
        expect((interrupted as SyncSuccess).balancesError, `cut ${cut} (${when})`).toEqual(
          outcome === "balances" ? expect.stringContaining("disk I/O error") : undefined,
        );
      }
      // Between the two runs the search index is either whole or marked out of step (and then
      // not used): the search answers as the plain query does.
      const between = searchIndexState(sqlite(w));
      expect(between.marked || between.agrees, `cut ${cut} (${when}): index ${JSON.stringify(between)}`).toBe(true);
      await expectSearchCorrect(w, `cut ${cut} (${when})`);

      expect(await sync({ silent: s.silent }), `cut ${cut}`).toMatchObject({ ok: true });
      expect(state(w), `cut ${cut} (${when}) of ${statements}`).toEqual(expected);
      // Every call the backend received, not the bills it holds: a bill sent twice shows here.
      const resent = when === "before" ? recordOf.get(cut) : undefined;
      expect(sends(w).sort(), `cut ${cut} (${when})`).toEqual([...referenceSends, ...(resent ? [resent] : [])].sort());
    }
  }, 180_000);
});
