import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { testDataDeps } from "../testing/dataDeps";
import { installSqlBridgeDouble, type SqlBridgeDouble } from "../testing/sqlBridgeDouble";
import type { DataDeps } from "./deps";
import {
  buildUpsertStatement,
  currentOrgFilter,
  EPOCH_CURSOR,
  getMeta,
  NIL_UUID,
  PER_SHOP_META_KEYS,
  readSyncCursor,
  resetOrgTables,
  searchCustomers,
  searchProducts,
  setMeta,
  upsertRows,
  wipeOtherOrgs,
  writeSyncCursor,
  type MetaKey,
} from "./store";

let double: SqlBridgeDouble;
let deps: DataDeps;

beforeEach(() => {
  double = installSqlBridgeDouble();
  deps = testDataDeps();
});

afterEach(() => {
  double.close();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const SHOP_A = "aaaaaaaa-0000-4000-8000-000000000001";
const SHOP_B = "bbbbbbbb-0000-4000-8000-000000000002";

function rows<T = Record<string, unknown>>(query: string, ...values: unknown[]): T[] {
  return double.db.prepare(query).all(...values) as T[];
}

function seedBillLine(id: string, billId: string): void {
  double.db
    .prepare(
      "INSERT INTO bill_lines (id, bill_id, product_id, product_name, batch_id, batch_no, qty, unit_price_minor, " +
        "line_total_minor, currency_code) VALUES (?, ?, 'p', 'Panadol', 'b', 'B1', 1, 100, 100, 'PKR')",
    )
    .run(id, billId);
}

function seedBill(id: string): void {
  double.db
    .prepare(
      "INSERT INTO bills (id, org_id, provisional_no, payment_method, subtotal_minor, discount_minor, tax_minor, " +
        "total_minor, paid_minor, currency_code, created_at_utc) VALUES (?, ?, 'P-1', 'cash', 100, 0, 0, 100, 100, 'PKR', " +
        "'2025-01-01T00:00:00.000Z')",
    )
    .run(id, SHOP_A);
}

describe("the shared store handle", () => {
  it("loads once for concurrent callers and sweeps orphan lines before handing out the handle", async () => {
    seedBill("bill-1");
    seedBillLine("line-kept", "bill-1");
    seedBillLine("line-orphan", "bill-never-written");

    const [first, second] = await Promise.all([deps.openStore(), deps.openStore()]);
    expect(second).toBe(first);
    expect(await deps.openStore()).toBe(first);
    await first.select("SELECT 1 AS one");

    expect(double.calls.map((c) => c.operation)).toEqual(["load", "execute", "select"]);
    expect(double.calls[1].query).toBe("DELETE FROM bill_lines WHERE bill_id NOT IN (SELECT id FROM bills)");
    expect(rows("SELECT id FROM bill_lines")).toEqual([{ id: "line-kept" }]);
  });

  it("logs a failed sweep and still opens", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => undefined);
    double.failAt(1, { message: "disk I/O error" });
    const store = await deps.openStore();
    expect(log).toHaveBeenCalledWith("orphan bill line sweep failed (harmless):", "disk I/O error");
    expect(await store.select("SELECT 2 AS two")).toEqual([{ two: 2 }]);
  });

  it("keeps a failed open failed for the rest of the run", async () => {
    const failure = 'migration 5 ("customer balance snapshot for the udhaar limit") failed: disk full';
    double.failLoad(failure);
    await expect(deps.openStore()).rejects.toBe(failure);
    await expect(deps.openStore()).rejects.toBe(failure);
    await expect(searchProducts("pan", deps)).rejects.toBe(failure);
    expect(double.calls.filter((c) => c.operation === "load")).toHaveLength(1);
  });
});

describe("local_meta", () => {
  it("reads null for an absent key and keeps one row per key", async () => {
    const store = await deps.openStore();
    expect(await getMeta(store, "role")).toBeNull();
    await setMeta(store, "role", "cashier");
    await setMeta(store, "role", "viewer");
    expect(await getMeta(store, "role")).toBe("viewer");
    expect(rows("SELECT key, value FROM local_meta")).toEqual([{ key: "role", value: "viewer" }]);
  });

  it("refuses keys outside the key table", async () => {
    const store = await deps.openStore();
    await expect(getMeta(store, "colour" as MetaKey)).rejects.toThrow('unknown local_meta key "colour"');
    await expect(setMeta(store, "colour" as MetaKey, "red")).rejects.toThrow('unknown local_meta key "colour"');
  });
});

describe("currentOrgFilter", () => {
  it("matches every shop without org_id and only the stored shop with it", async () => {
    const store = await deps.openStore();
    await upsertRows(store, "parties", ["id", "org_id", "type", "name", "is_active", "updated_at"], [
      { id: "c1", org_id: SHOP_A, type: "customer", name: "Ali", is_active: 1, updated_at: "t" },
      { id: "c2", org_id: SHOP_B, type: "customer", name: "Sana", is_active: 1, updated_at: "t" },
    ]);
    const query = `SELECT id FROM parties WHERE org_id = ${currentOrgFilter("org_id")} ORDER BY id`;
    expect(await store.select(query)).toEqual([{ id: "c1" }, { id: "c2" }]);
    await setMeta(store, "org_id", SHOP_B);
    expect(await store.select(query)).toEqual([{ id: "c2" }]);
  });

  it("gives the fragment text and takes only plain column names", () => {
    expect(currentOrgFilter("org_id")).toBe("COALESCE((SELECT value FROM local_meta WHERE key = 'org_id'), org_id)");
    expect(() => currentOrgFilter("org_id) OR (1=1")).toThrow("invalid column name");
  });
});

describe("sync cursors", () => {
  it("reads the epoch cursor until one is written, then the latest with its time", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2025-06-15T10:00:00.123Z"));
    const store = await deps.openStore();
    expect(await readSyncCursor(store, "products")).toBe(EPOCH_CURSOR);
    await writeSyncCursor(store, "products", '{"ts":"2025-06-01T00:00:00+00:00","id":"p1"}');
    vi.setSystemTime(new Date("2025-06-15T10:05:00.000Z"));
    await writeSyncCursor(store, "products", '{"ts":"2025-06-02T00:00:00+00:00","id":"p9"}');
    expect(await readSyncCursor(store, "products")).toBe('{"ts":"2025-06-02T00:00:00+00:00","id":"p9"}');
    expect(rows("SELECT table_name, last_synced_at FROM sync_meta")).toEqual([
      { table_name: "products", last_synced_at: "2025-06-15T10:05:00.000Z" },
    ]);
  });
});

describe("per-shop wipes", () => {
  async function seedTwoShops() {
    const store = await deps.openStore();
    for (const table of ["products", "batches", "parties", "tax_rules", "party_balances"]) {
      await writeSyncCursor(store, table, EPOCH_CURSOR);
    }
    const product = (id: string, org: string) => ({ id, org_id: org, name: id, is_active: 1, updated_at: "t" });
    await upsertRows(store, "products", ["id", "org_id", "name", "is_active", "updated_at"], [
      product("pa", SHOP_A),
      product("pb", SHOP_B),
    ]);
    await upsertRows(store, "party_balances", ["party_id", "org_id", "balance_minor", "synced_at"], [
      { party_id: "ca", org_id: SHOP_A, balance_minor: 500, synced_at: "t" },
      { party_id: "cb", org_id: SHOP_B, balance_minor: 700, synced_at: "t" },
    ]);
    await upsertRows(store, "org", ["id", "name", "currency_code", "timezone"], [
      { id: SHOP_A, name: "A", currency_code: "PKR", timezone: "Asia/Karachi" },
      { id: SHOP_B, name: "B", currency_code: "PKR", timezone: "Asia/Karachi" },
    ]);
    seedBill("bill-a");
    await setMeta(store, "org_id", SHOP_A);
    await setMeta(store, "pos_seq", "17");
    for (const key of PER_SHOP_META_KEYS) await setMeta(store, key, "x");
    double.calls.length = 0;
    return store;
  }

  it("resetOrgTables drops the listed cursors first, then the shop's rows of those tables", async () => {
    const store = await seedTwoShops();
    await resetOrgTables(store, SHOP_A, ["products", "party_balances"]);
    expect(double.statements().map((c) => [c.query, c.values])).toEqual([
      ["DELETE FROM sync_meta WHERE table_name = $1", ["products"]],
      ["DELETE FROM sync_meta WHERE table_name = $1", ["party_balances"]],
      ["DELETE FROM products WHERE org_id = $1", [SHOP_A]],
      ["DELETE FROM party_balances WHERE org_id = $1", [SHOP_A]],
    ]);
    expect(rows("SELECT id FROM products")).toEqual([{ id: "pb" }]);
    expect(rows("SELECT party_id FROM party_balances")).toEqual([{ party_id: "cb" }]);
    expect(rows("SELECT table_name FROM sync_meta ORDER BY table_name")).toEqual([
      { table_name: "batches" },
      { table_name: "parties" },
      { table_name: "tax_rules" },
    ]);
  });

  it("wipeOtherOrgs keeps one shop, drops every cursor and the per-shop keys, keeps bills and device keys", async () => {
    const store = await seedTwoShops();
    await wipeOtherOrgs(store, SHOP_B, ["products", "party_balances"], PER_SHOP_META_KEYS);
    expect(rows("SELECT id FROM products")).toEqual([{ id: "pb" }]);
    expect(rows("SELECT party_id FROM party_balances")).toEqual([{ party_id: "cb" }]);
    expect(rows("SELECT id FROM org")).toEqual([{ id: SHOP_B }]);
    expect(rows("SELECT count(*) AS n FROM sync_meta")).toEqual([{ n: 0 }]);
    expect(rows("SELECT key FROM local_meta ORDER BY key")).toEqual([{ key: "org_id" }, { key: "pos_seq" }]);
    expect(rows("SELECT id FROM bills")).toEqual([{ id: "bill-a" }]);
    expect(double.statements()[0].query).toBe("DELETE FROM sync_meta");
  });

  it("wipeOtherOrgs with the nil UUID leaves no shop's rows", async () => {
    const store = await seedTwoShops();
    await wipeOtherOrgs(store, NIL_UUID, ["products", "party_balances"], PER_SHOP_META_KEYS);
    expect(rows("SELECT count(*) AS n FROM products")).toEqual([{ n: 0 }]);
    expect(rows("SELECT count(*) AS n FROM org")).toEqual([{ n: 0 }]);
    expect(rows("SELECT count(*) AS n FROM bills")).toEqual([{ n: 1 }]);
  });

  it("refuses table names that are not plain identifiers", async () => {
    const store = await seedTwoShops();
    await expect(resetOrgTables(store, SHOP_A, ["products; DROP TABLE bills"])).rejects.toThrow("invalid table name");
    await expect(wipeOtherOrgs(store, SHOP_A, ["bills --"], [])).rejects.toThrow("invalid table name");
    expect(double.statements()).toEqual([]);
  });
});

describe("upsertRows", () => {
  const columns = ["id", "org_id", "name", "salt", "is_active", "updated_at"];
  const product = (i: number) => ({ id: `p${i}`, org_id: SHOP_A, name: `Product ${i}`, salt: `salt ${i}`, is_active: 1, updated_at: "t" });

  it("writes 120 rows as statements of 50, 50 and 20 rows numbered through each chunk", async () => {
    const store = await deps.openStore();
    double.calls.length = 0;
    await upsertRows(store, "products", columns, Array.from({ length: 120 }, (_, i) => product(i)));
    const statements = double.statements();
    expect(statements.map((s) => s.values!.length / columns.length)).toEqual([50, 50, 20]);
    const second = statements[1];
    expect(second.query!.startsWith("INSERT OR REPLACE INTO products (id, org_id, name, salt, is_active, updated_at) VALUES ($1, $2, $3, $4, $5, $6), ($7, ")).toBe(true);
    expect(second.query!.endsWith("($295, $296, $297, $298, $299, $300)")).toBe(true);
    expect(second.values!.slice(0, 6)).toEqual(["p50", SHOP_A, "Product 50", "salt 50", 1, "t"]);
    expect(rows("SELECT count(*) AS n FROM products")).toEqual([{ n: 120 }]);
  });

  it("stores a missing member as NULL and replaces whole rows", async () => {
    const store = await deps.openStore();
    await upsertRows(store, "products", columns, [product(1)]);
    const { salt: _dropped, ...withoutSalt } = product(1);
    await upsertRows(store, "products", columns, [{ ...withoutSalt, name: "Renamed" }]);
    expect(rows("SELECT id, name, salt FROM products")).toEqual([{ id: "p1", name: "Renamed", salt: null }]);
  });

  it("issues nothing for no rows, and keeps earlier chunks when a later one fails", async () => {
    const store = await deps.openStore();
    double.calls.length = 0;
    await upsertRows(store, "products", columns, []);
    expect(double.statements()).toEqual([]);
    double.failAt(2, { message: "database or disk is full" });
    await expect(upsertRows(store, "products", columns, Array.from({ length: 120 }, (_, i) => product(i)))).rejects.toBe(
      "database or disk is full",
    );
    expect(rows("SELECT count(*) AS n FROM products")).toEqual([{ n: 50 }]);
  });

  it("builds the statement text for one chunk", () => {
    expect(buildUpsertStatement("org", ["id", "name"], [{ id: "a", name: "A" }, { id: "b" }])).toEqual({
      query: "INSERT OR REPLACE INTO org (id, name) VALUES ($1, $2), ($3, $4)",
      values: ["a", "A", "b", null],
    });
    expect(() => buildUpsertStatement("org", ["id"], [])).not.toThrow();
  });

  it("refuses names that are not plain identifiers", async () => {
    const store = await deps.openStore();
    await expect(upsertRows(store, "products", ["id", "name) VALUES (1, 2); --"], [product(1)])).rejects.toThrow(
      "invalid column name",
    );
  });
});

describe("searchProducts", () => {
  const TODAY = "2025-06-15";

  function addProduct(id: string, name: string, extra: { salt?: string; barcode?: string; active?: number } = {}) {
    double.db
      .prepare("INSERT INTO products (id, org_id, name, salt, barcode, is_active, updated_at) VALUES (?, ?, ?, ?, ?, ?, 't')")
      .run(id, SHOP_A, name, extra.salt ?? null, extra.barcode ?? null, extra.active ?? 1);
  }

  function addBatch(id: string, productId: string, exp: string, qty: number, extra: { active?: number; price?: number } = {}) {
    double.db
      .prepare(
        "INSERT INTO batches (id, org_id, product_id, batch_no, exp_date, qty_remaining, sale_price_minor, currency_code, " +
          "is_active, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'PKR', ?, 't')",
      )
      .run(id, SHOP_A, productId, `B-${id}`, exp, qty, extra.price ?? 1000, extra.active ?? 1);
  }

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date(`${TODAY}T10:00:00.000Z`));
  });

  it("gives nothing for an empty text without asking the database", async () => {
    expect(await searchProducts("   ", deps)).toEqual([]);
    expect(double.calls).toEqual([]);
  });

  it("matches name or salt ignoring case, and the barcode only exactly", async () => {
    addProduct("p1", "Panadol 500mg", { salt: "Paracetamol" });
    addProduct("p2", "Calpol Syrup", { salt: "paracetamol" });
    addProduct("p3", "Brufen", { salt: "Ibuprofen", barcode: "8961234567890" });
    addProduct("p4", "Panadol Extra", { active: 0 });
    const names = async (text: string) => (await searchProducts(text, deps)).map((p) => p.name);
    expect(await names("  PARACET ")).toEqual(["Calpol Syrup", "Panadol 500mg"]);
    expect(await names("pan")).toEqual(["Panadol 500mg"]);
    expect(await names("8961234567890")).toEqual(["Brufen"]);
    expect(await names("896123")).toEqual([]);
  });

  describe("takes %, _ and \\ in the text literally", () => {
    beforeEach(() => {
      addProduct("p1", "Zinc 50% cream");
      addProduct("p2", "Zinc 500 mg");
      addProduct("p3", "Vit_C");
      addProduct("p4", "VitaC");
      addProduct("p5", "Rx\\Pan");
      addProduct("p6", "RxPan");
      addProduct("p7", "Odd", { salt: "a\\%b" });
    });

    it.each<[string, string[]]>([
      ["50%", ["Zinc 50% cream"]],
      ["50", ["Zinc 50% cream", "Zinc 500 mg"]],
      ["t_c", ["Vit_C"]],
      ["\\", ["Odd", "Rx\\Pan"]],
      ["x\\p", ["Rx\\Pan"]],
      ["\\%", ["Odd"]],
      ["%", ["Odd", "Zinc 50% cream"]],
      ["_", ["Vit_C"]],
    ])("%j finds %j", async (text, names) => {
      expect((await searchProducts(text, deps)).map((p) => p.name)).toEqual(names);
    });
  });

  it("keeps sellable batches only, earliest expiry first, and puts products without one last", async () => {
    addProduct("p-a", "Amox", { salt: "amoxicillin" }); // first by name
    addBatch("a-expired", "p-a", "2025-06-14", 10); // expired yesterday
    addProduct("p-b", "Amoxicillin 250", { salt: "amoxicillin" });
    addBatch("b-late", "p-b", "2026-01-01", 5);
    addBatch("b-empty", "p-b", "2025-09-01", 0);
    addBatch("b-today", "p-b", TODAY, 3);
    addBatch("b-inactive", "p-b", "2025-07-01", 9, { active: 0 });
    addProduct("p-c", "Amoxicillin 500", { salt: "amoxicillin" });

    const result = await searchProducts("amox", deps);
    expect(result.map((p) => [p.name, p.batches.map((b) => b.batch_id)])).toEqual([
      ["Amoxicillin 250", ["b-today", "b-late"]],
      ["Amox", []],
      ["Amoxicillin 500", []],
    ]);
    expect(result[0]).toEqual({
      id: "p-b",
      name: "Amoxicillin 250",
      salt: "amoxicillin",
      batches: [
        { batch_id: "b-today", batch_no: "B-b-today", exp_date: TODAY, qty_remaining: 3, sale_price_minor: 1000, currency_code: "PKR" },
        { batch_id: "b-late", batch_no: "B-b-late", exp_date: "2026-01-01", qty_remaining: 5, sale_price_minor: 1000, currency_code: "PKR" },
      ],
    });
  });

  it.each<[zone: string, instant: string, offered: string[]]>([
    // 00:30 on the 16th in the shop, still the 15th in UTC: the 15th's batch is no longer sold
    ["Asia/Karachi", "2025-06-15T19:30:00Z", ["b-16th"]],
    // 23:30 on the 15th in the shop, already the 16th in UTC: the 15th's batch is still sold
    ["America/Bogota", "2025-06-16T04:30:00Z", ["b-15th", "b-16th"]],
  ])("offers batches by the shop's calendar date (%s at %s)", async (zone, instant, offered) => {
    double.db.prepare("INSERT INTO org (id, name, currency_code, timezone) VALUES (?, 'Shop', 'PKR', ?)").run(SHOP_A, zone);
    vi.setSystemTime(new Date(instant));
    addProduct("p-z", "Zyrtec");
    addBatch("b-15th", "p-z", "2025-06-15", 2);
    addBatch("b-16th", "p-z", "2025-06-16", 2);
    const [hit] = await searchProducts("zyrtec", deps);
    expect(hit.batches.map((b) => b.batch_id)).toEqual(offered);
  });

  it("returns at most 12 products", async () => {
    for (let i = 10; i < 25; i += 1) addProduct(`p${i}`, `Cetirizine ${i}`);
    const result = await searchProducts("ceti", deps);
    expect(result.map((p) => p.name)).toEqual(Array.from({ length: 12 }, (_, i) => `Cetirizine ${i + 10}`));
  });

  it("reads at most 200 joined rows", async () => {
    addProduct("p-first", "Augmentin A");
    for (let i = 0; i < 250; i += 1) addBatch(`b${String(i).padStart(3, "0")}`, "p-first", "2027-01-01", 1);
    addProduct("p-second", "Augmentin B");
    addBatch("b-second", "p-second", "2027-01-01", 1);
    const result = await searchProducts("augmentin", deps);
    expect(result.map((p) => [p.name, p.batches.length])).toEqual([["Augmentin A", 200]]);
  });
});

describe("searchCustomers", () => {
  function addParty(id: string, name: string, type: string, phone: string | null, active = 1) {
    double.db
      .prepare(
        "INSERT INTO parties (id, org_id, type, name, phone, credit_limit_minor, is_active, updated_at) VALUES (?, ?, ?, ?, ?, 50000, ?, 't')",
      )
      .run(id, SHOP_A, type, name, phone, active);
  }

  it("finds active customers by name or phone, ordered by name, at most 10", async () => {
    addParty("c1", "Bilal Traders", "both", "0300-1112223");
    addParty("c2", "Ayesha Khan", "customer", "0321-5550000");
    addParty("s1", "Ali Pharma Supply", "supplier", "0300-9999999");
    addParty("c3", "Alia Old", "customer", "0300-0000001", 0);
    expect(await searchCustomers("0300", deps)).toEqual([
      { id: "c1", type: "both", name: "Bilal Traders", phone: "0300-1112223", credit_limit_minor: 50000 },
    ]);
    expect((await searchCustomers("a", deps)).map((c) => c.id)).toEqual(["c2", "c1"]);
    expect(await searchCustomers(" ", deps)).toEqual([]);

    for (let i = 0; i < 12; i += 1) addParty(`z${i}`, `Zara ${String(i).padStart(2, "0")}`, "customer", null);
    expect((await searchCustomers("zara", deps)).map((c) => c.name)).toEqual(
      Array.from({ length: 10 }, (_, i) => `Zara ${String(i).padStart(2, "0")}`),
    );
  });

  it.each<[string, string[]]>([
    ["100%", ["c1"]],
    ["0_1", ["c3"]],
    ["0%7", ["c5"]],
    ["0\\5", ["c7"]],
    ["\\", ["c7"]],
  ])("takes %j literally in names and phones: %j", async (text, ids) => {
    addParty("c1", "100% Cash", "customer", null);
    addParty("c2", "1000 Stores", "customer", null);
    addParty("c3", "Underscore", "customer", "0300_1234");
    addParty("c4", "Plain", "customer", "030091234");
    addParty("c5", "Percent", "customer", "0300%77");
    addParty("c6", "Digits", "customer", "030077");
    addParty("c7", "Backslash", "customer", "0300\\55");
    addParty("c8", "Letter", "customer", "0300x55");
    expect((await searchCustomers(text, deps)).map((c) => c.id)).toEqual(ids);
  });
});
