// Downloaded pages are stored as all-or-nothing writes (upsertPage over the bridge's
// execute_batch): the 50-row statements of up to twenty pages go in one call and one transaction.
// Checked here: the statements are those of upsertRows, a failure leaves nothing of the write, and
// a sync run cut between and inside those writes (and the search index's rebuild after the
// products) is repaired by the next run.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { testDataDeps } from "../testing/dataDeps";
import { installSqlBridgeDouble, type SqlBridgeDouble } from "../testing/sqlBridgeDouble";
import { FakeBackend } from "../testing/syncFakeBackend";
import { catalogueIndexState, searchIndexState } from "../testing/searchIndex";
import { RpcFakeBackend } from "../testing/rpcFakeBackend";
import type { DataBackend, DataDeps } from "./deps";
import { upsertPage, upsertRows, type BatchStatement, type Store } from "./store";
import { runSync } from "./sync";

const SHOP = "a0000000-0000-4000-8000-00000000000a";
const USER = "c0000000-0000-4000-8000-00000000000c";

const uuid = (prefix: string, n: number) => `${prefix.padEnd(8, "0")}-0000-4000-8000-${n.toString(16).padStart(12, "0")}`;
const stamp = (n: number) => new Date(Date.parse("2024-05-01T00:00:00.000Z") + n * 1000).toISOString().replace("Z", "000+00:00");

let double: SqlBridgeDouble;
// The store handle of the test's own on the installed bridge (a fresh one is a new run).
let deps: DataDeps;
const openLocalStore = () => deps.openStore();

beforeEach(() => {
  double = installSqlBridgeDouble();
  deps = testDataDeps();
});

afterEach(() => {
  double.close();
});

const count = (table: string) => (double.db.prepare(`SELECT count(*) AS n FROM ${table}`).get() as { n: number }).n;

describe("upsertPage", () => {
  const columns = ["id", "org_id", "name", "salt", "is_active", "updated_at"];
  const product = (i: number) => ({ id: `p${i}`, org_id: SHOP, name: `Product ${i}`, salt: i % 2 ? null : `salt ${i}`, is_active: 1, updated_at: "t" });
  const rows = (n: number) => Array.from({ length: n }, (_, i) => product(i));

  it("sends the statements of upsertRows in one call", async () => {
    const store = await openLocalStore();
    double.calls.length = 0;
    await upsertRows(store, "products", columns, rows(120));
    const chunked = double.statements().map(({ query, values }) => ({ query, values }));
    double.db.exec("DELETE FROM products");
    double.calls.length = 0;

    await upsertPage(store, "products", columns, rows(120));
    const paged = double.statements();
    expect(paged.map(({ query, values }) => ({ query, values }))).toEqual(chunked);
    expect(paged.map((s) => s.values!.length / columns.length)).toEqual([50, 50, 20]);
    expect(new Set(paged.map((s) => s.batch)).size).toBe(1);
    expect(paged[0].batch).toBeDefined();
    expect(count("products")).toBe(120);

    double.calls.length = 0;
    await upsertPage(store, "products", columns, []);
    expect(double.calls).toEqual([]);
  });

  it("sends the text of full chunks once", async () => {
    const sent: BatchStatement[][] = [];
    const store: Store = {
      execute: async () => ({ rowsAffected: 0, lastInsertId: 0 }),
      select: async () => [],
      executeBatch: async (statements) => {
        sent.push(statements);
        return [];
      },
    };
    await upsertPage(store, "products", columns, rows(120));
    expect(sent).toHaveLength(1);
    const [first, second, third] = sent[0];
    expect(first.query).toMatch(/^INSERT OR REPLACE INTO products \(id, org_id, name, salt, is_active, updated_at\) VALUES \(\$1, /);
    expect(second).toEqual({ values: rows(120).slice(50, 100).flatMap((r) => columns.map((c) => r[c as keyof typeof r])) });
    expect(third.query).toMatch(/\(\$115, \$116, \$117, \$118, \$119, \$120\)$/);
    expect(third.values).toHaveLength(120);
  });

  it.each([
    { name: "first statement", at: 1 },
    { name: "middle statement", at: 2 },
    { name: "last statement", at: 3 },
  ])("leaves nothing of the page when its $name fails", async ({ at }) => {
    const store = await openLocalStore();
    double.failAt(at, { message: "database or disk is full" });
    await expect(upsertPage(store, "products", columns, rows(120))).rejects.toBe("database or disk is full");
    expect(count("products")).toBe(0);
    // A statement the database itself refuses inside the page undoes the page as well.
    const broken = [...rows(60), { ...product(999), name: null }];
    await expect(upsertPage(store, "products", columns, broken)).rejects.toBe("NOT NULL constraint failed: products.name");
    expect(count("products")).toBe(0);
  });

  it("refuses names that are not plain identifiers before anything is sent", async () => {
    const store = await openLocalStore();
    double.calls.length = 0;
    await expect(upsertPage(store, "products; --", columns, rows(1))).rejects.toThrow("invalid table name");
    await expect(upsertPage(store, "products", ["id", "name) VALUES (1); --"], rows(1))).rejects.toThrow("invalid column name");
    expect(double.calls).toEqual([]);
  });

  it("writes chunk by chunk through a store without batches", async () => {
    const { executeBatch: _none, ...plain } = await openLocalStore();
    const store: Store = plain;
    double.calls.length = 0;
    await upsertPage(store, "products", columns, rows(70));
    expect(double.statements().map((s) => s.batch)).toEqual([undefined, undefined]);
    expect(count("products")).toBe(70);
  });
});

// ---- a sync run cut between and inside page writes ---------------------------------------------

interface World {
  db: SqlBridgeDouble;
  rest: FakeBackend;
  backend: DataBackend;
}

function makeWorld(batchCount = 5030): World {
  const db = installSqlBridgeDouble();
  const rpc = new RpcFakeBackend();
  const rest = new FakeBackend((input, init) => rpc.fetch(input, init));
  rest.signIn(USER);
  const backend = {
    from: rest.client.from.bind(rest.client),
    rpc: rest.client.rpc.bind(rest.client),
    auth: {
      getSession: async () => ({ data: { session: rest.session ? { ...rest.session, access_token: "t" } : null }, error: null }),
    },
  } as unknown as DataBackend;
  deps = testDataDeps({ backend });
  rest.rows("org_members").push({ user_id: USER, org_id: SHOP, role: "owner", is_active: true });
  rest.rows("orgs").push({ id: SHOP, name: "Shifa", currency_code: "PKR", timezone: "Asia/Karachi", data_reset_at: null });
  // 120 products: one page, three statements. 5,030 batches: six pages written together (a
  // hundred and one statements).
  for (let i = 1; i <= 120; i++) {
    rest.rows("products").push({ id: uuid("10", i), org_id: SHOP, name: `Product ${i}`, salt: null, manufacturer: null, barcode: null,
      pack_size: null, category: null, is_active: i % 9 !== 0, updated_at: stamp(i) });
  }
  for (let i = 1; i <= batchCount; i++) {
    rest.rows("batches").push({ id: uuid("20", i), org_id: SHOP, product_id: uuid("10", 1 + (i % 120)), batch_no: `B${i}`, exp_date: "2030-01-01",
      qty_remaining: i, sale_price_minor: 100 * i, currency_code: "PKR", is_active: true, updated_at: stamp(i % 2500) });
  }
  rest.rows("parties").push({ id: uuid("30", 1), org_id: SHOP, type: "customer", name: "Ali", phone: null, credit_limit_minor: 0,
    is_active: true, updated_at: stamp(1) });
  return { db, rest, backend };
}

function state(w: World) {
  const all = (table: string) => w.db.db.prepare(`SELECT * FROM ${table} ORDER BY 1`).all();
  return {
    products: all("products"),
    batches: all("batches"),
    parties: all("parties"),
    tax_rules: all("tax_rules"),
    org: all("org"),
    cursors: w.db.db.prepare("SELECT table_name, last_cursor FROM sync_meta ORDER BY 1").all(),
    search_index: searchIndexState(w.db.db),
    indexes: catalogueIndexState(w.db.db),
  };
}

const tableOf = (query: string) => /^INSERT OR REPLACE INTO (\w+)/.exec(query)![1];
const rowsIn = (query: string, values: unknown[]) => values.length / /\(([^)]*)\) VALUES/.exec(query)![1].split(",").length;

describe("a sync run cut between and inside writes of pages", () => {
  let w: World;
  beforeEach(() => {
    double.close();
    w = makeWorld();
    double = w.db;
  });

  it("is repaired by the next run, and a cut write leaves none of its pages", async () => {
    await openLocalStore();
    const before = w.db.statements().length;
    expect(await runSync({}, deps)).toMatchObject({ ok: true, pulled: 5151 });
    const ran = w.db.statements().slice(before);
    const expected = state(w);
    expect(expected.search_index).toEqual({ marked: false, agrees: true });
    expect(expected.indexes).toEqual({ present: ["idx_batches_product", "idx_products_barcode", "idx_products_listing"], noted: [] });
    // Three writes of pages; the search index's rebuild after the products (two statements); the
    // products' two secondary indexes and the batches' one, each noted and dropped before the
    // table's download (two statements an index) and built after it (one each, and one statement
    // a table to remove the notes).
    const isPageWrite = (s: (typeof ran)[number]) => s.batch !== undefined && /^INSERT OR REPLACE INTO/.test(s.query ?? "");
    const writes = new Set(ran.filter(isPageWrite).map((s) => s.batch)).size;
    expect(writes).toBe(3);
    expect(ran.filter(isPageWrite)).toHaveLength(3 + 101 + 1);
    expect(ran.filter((s) => s.batch !== undefined)).toHaveLength(3 + 101 + 1 + 2 + (2 * 2 + 2 + 1) + (2 * 1 + 1 + 1));

    // Every cut of a whole run is the sync suite's own crash test; here: the first, a middle and
    // the last statement of each write of pages, and the statements on either side of it.
    const cuts = new Set<number>();
    for (const b of new Set(ran.map((s) => s.batch).filter((b) => b !== undefined))) {
      const at = ran.flatMap((s, i) => (s.batch === b ? [i + 1] : []));
      for (const cut of [at[0] - 1, at[0], at[Math.floor(at.length / 2)], at.at(-1)!, at.at(-1)! + 1]) {
        if (cut >= 1 && cut <= ran.length) cuts.add(cut);
      }
    }
    for (const cut of cuts) {
      const statement = ran[cut - 1];
      // Position of the cut inside its page's write: the statements of that batch before it.
      const inPage = !isPageWrite(statement) ? -1 : ran.slice(0, cut - 1).filter((s) => s.batch === statement.batch).length;
      const pageSize = statement.batch === undefined ? 0 : ran.filter((s) => s.batch === statement.batch).length;
      for (const when of statement.operation === "execute" ? (["before", "after"] as const) : (["before"] as const)) {
        w.db.close();
        w = makeWorld();
        double = w.db;
        await openLocalStore();
        // The process dies at the cut: every later call fails until the next run.
        w.db.failAt(cut, { message: "disk I/O error", when, mode: "crash" });
        await runSync({}, deps);
        if (inPage >= 0 && !(when === "after" && inPage === pageSize - 1)) {
          // Killed inside a write of pages (or with that write refused): the table holds exactly
          // the rows of the earlier writes, nothing of this one.
          const table = tableOf(statement.query!);
          const earlier = ran.filter((s) => isPageWrite(s) && s.batch! < statement.batch! && tableOf(s.query!) === table);
          expect(count(table), `cut ${cut} (${when}), statement ${inPage + 1} of its page`).toBe(
            earlier.reduce((sum, s) => sum + rowsIn(s.query!, s.values!), 0),
          );
        }
        // The search index is whole, or marked out of step and so left unused by the search.
        const between = searchIndexState(w.db.db);
        expect(between.marked || between.agrees, `cut ${cut} (${when}): index ${JSON.stringify(between)}`).toBe(true);
        // Each catalogue index is there or noted to be built again, never lost.
        const indexes = catalogueIndexState(w.db.db);
        expect([...indexes.present, ...indexes.noted].sort(), `cut ${cut} (${when})`).toEqual(expected.indexes.present);
        w.db.recover();
        // The next run of the counter: a store handle opened afresh.
        deps = testDataDeps({ backend: w.backend });
        expect(await runSync({}, deps), `cut ${cut} (${when})`).toMatchObject({ ok: true });
        expect(state(w), `cut ${cut} (${when}) of ${ran.length}`).toEqual(expected);
      }
    }
  }, 120_000);
});

describe("writes of pages sent before the one before them is answered", () => {
  // 21 pages of batches: two writes (20 pages and 1), the second sent without waiting for the
  // first's answer.
  const BATCHES = 20_500;

  it("keeps page order, and a refused write fails the run with nothing lost after the next run", async () => {
    double.close();
    let w = makeWorld(BATCHES);
    double = w.db;
    await openLocalStore();
    const before = w.db.statements().length;
    expect(await runSync({}, deps)).toMatchObject({ ok: true, pulled: 120 + BATCHES + 1 });
    const ran = w.db.statements().slice(before);
    const expected = state(w);
    const batchWrites = ran.filter((s) => s.batch !== undefined && /^INSERT OR REPLACE INTO batches/.test(s.query ?? ""));
    const writeIds = [...new Set(batchWrites.map((s) => s.batch))];
    expect(writeIds).toHaveLength(2);
    // The writes go in page order: the download position (updated_at, then id) of each write's
    // first row ascends.
    const position = (values: unknown[]) => `${String(values[9])} ${String(values[0])}`;
    const firstRows = writeIds.map((b) => position(batchWrites.find((s) => s.batch === b)!.values!));
    expect(firstRows).toEqual([...firstRows].sort());

    for (const refused of [0, 1]) {
      // The first statement of the refused write fails; the database refuses it, nothing crashes.
      const at = ran.indexOf(batchWrites.find((s) => s.batch === writeIds[refused])!) + 1;
      w.db.close();
      w = makeWorld(BATCHES);
      double = w.db;
      await openLocalStore();
      w.db.failAt(at, { message: "database or disk is full" });
      expect(await runSync({}, deps), `write ${refused + 1} refused`).toEqual({ ok: false, error: "database or disk is full" });
      // The download of the batches is not recorded as done; the products' is.
      const cursors = (w.db.db.prepare("SELECT table_name FROM sync_meta ORDER BY 1").all() as { table_name: string }[]).map((r) => r.table_name);
      expect(cursors, `write ${refused + 1} refused`).toEqual(["products"]);
      expect(count("batches"), `write ${refused + 1} refused`).toBeLessThan(BATCHES);
      deps = testDataDeps({ backend: w.backend });
      expect(await runSync({}, deps), `write ${refused + 1} refused, next run`).toMatchObject({ ok: true });
      expect(state(w), `write ${refused + 1} refused, next run`).toEqual(expected);
    }
  }, 120_000);
});
