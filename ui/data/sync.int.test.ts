// The sync run against the running stand-in: real PostgreSQL with row-level security, the real
// REST layer and procedures, the real backend client; the local store is the bridge double.
// Needs the stand-in started with HALVO_STANDIN_TEST=1.
//
// The run's paging needs tables of more than 1,000 rows, which the stand-in's small seed does not
// have, and the tests change memberships and data-reset stamps. So they bring shops and accounts
// of their own (written straight into the stand-in's database as its superuser, like its seed) and
// never touch the seeded shops other suites rely on. Everything is removed afterwards.
import { createHash, randomUUID } from "node:crypto";
import pg from "pg";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { installSqlBridgeDouble, type SqlBridgeDouble } from "../testing/sqlBridgeDouble";
import { backendClient, ephemeralClient } from "./backend";
import { BACK_OFFICE_ORIGIN } from "./backoffice";
import { EPOCH_CURSOR, NIL_UUID } from "./store";
import type { DataBackend, DataDeps } from "./deps";
import { testDataDeps } from "../testing/dataDeps";
import { LOOK_BACK_MS, runSync } from "./sync";
import { control, demoPassword as readDemoPassword, seedId, standinDatabase } from "../../tests/e2e/standin.ts";

/** The real backend client (signed in below) and network, with a store handle of the test's own. */
function realDeps(): DataDeps {
  return testDataDeps({
    backend: backendClient as unknown as DataBackend,
    fetch: (input, init) => fetch(input, init),
    // Outside the shell its version cannot be read; reports then carry "unknown".
    appVersion: () => Promise.reject("no shell"),
  });
}

let deps: DataDeps;

// Two shops of this suite, one account in each.
const SHOP = seedId("org/sync-int");
const OTHER_SHOP = seedId("org/sync-int-other");
const OWNER = { id: seedId("user/sync-owner@sync.halvo.test"), email: "sync-owner@sync.halvo.test" };
const OTHER_OWNER = { id: seedId("user/sync-other@sync.halvo.test"), email: "sync-other@sync.halvo.test" };

// The main shop's catalogue: 1,001 products whose last three rows share one time, so the first page
// ends between two of them; exactly 1,000 customers (two requests, the second empty).
const PRODUCTS = 1001;
const BATCHES = 7;
const PARTIES = 1000;
const TAX_RULES = 2;
const DEBTORS = 3;

let admin: pg.Client;
let demoPassword: string;
let double: SqlBridgeDouble;

async function removeFixture(): Promise<void> {
  const shops = [SHOP, OTHER_SHOP];
  await admin.query("DELETE FROM public.customer_ledger WHERE org_id = ANY($1::uuid[])", [shops]);
  // Bills another counter uploaded in these shops (their lines go with them).
  await admin.query("DELETE FROM public.bills WHERE org_id = ANY($1::uuid[])", [shops]);
  await admin.query("DELETE FROM public.orgs WHERE id = ANY($1::uuid[])", [shops]);
  await admin.query("DELETE FROM auth.users WHERE id = ANY($1::uuid[])", [[OWNER.id, OTHER_OWNER.id]]);
}

async function createFixture(): Promise<void> {
  await removeFixture();
  // The accounts share the seeded demo password (its hash is copied, never computed here).
  await admin.query(
    `INSERT INTO auth.users (id, email, password_hash, full_name)
     SELECT u.id, u.email, d.password_hash, 'Sync Test'
       FROM (VALUES ($1::uuid, $2::text), ($3::uuid, $4::text)) AS u(id, email),
            (SELECT password_hash FROM auth.users WHERE email = 'cashier@demo.halvo.test') AS d`,
    [OWNER.id, OWNER.email, OTHER_OWNER.id, OTHER_OWNER.email],
  );
  await admin.query(
    `INSERT INTO public.orgs (id, name, currency_code, timezone, address, receipt_footer, terms_text) VALUES
       ($1, 'Sync Test Pharmacy', 'PKR', 'Asia/Karachi', '1 Test Road', 'Thanks', 'No returns'),
       ($2, 'Other Test Chemist', 'PKR', 'Asia/Karachi', NULL, NULL, NULL)`,
    [SHOP, OTHER_SHOP],
  );
  await admin.query(
    `INSERT INTO public.org_members (user_id, org_id, role, is_active) VALUES ($1, $2, 'owner', true), ($3, $4, 'manager', true)`,
    [OWNER.id, SHOP, OTHER_OWNER.id, OTHER_SHOP],
  );
  await admin.query(
    `INSERT INTO public.bill_formats (org_id, doc_type, look, show) VALUES ($1, 'sale', 'compact', '{"logo": false}'), ($1, 'purchase', 'classic', '{}')`,
    [SHOP],
  );
  // Rows share their time in threes (i / 3); the last three, 999 to 1,001, share the greatest
  // time, so the first page of 1,000 ends after the first two of them.
  await admin.query(
    `INSERT INTO public.products (id, org_id, name, salt, manufacturer, barcode, pack_size, category, is_active, updated_at)
     SELECT md5('sync-int/product/' || i)::uuid, $1, 'Sync Product ' || i, 'Salt ' || (i % 9), 'Maker', '7770' || lpad(i::text, 6, '0'),
            '1 x 10', 'General', i % 50 <> 0, timestamptz '2026-02-01 08:00:00.123456+00' + (i / 3) * interval '1 second'
       FROM generate_series(1, $2::int) AS i`,
    [SHOP, PRODUCTS],
  );
  await admin.query(
    `INSERT INTO public.batches (id, org_id, product_id, batch_no, exp_date, qty_remaining, sale_price_minor, currency_code, is_active, updated_at)
     SELECT md5('sync-int/batch/' || i)::uuid, $1, md5('sync-int/product/' || i)::uuid, 'SB' || i, current_date + 200, 40 + i, 1000 + i,
            'PKR', true, timestamptz '2026-02-02 08:00:00+00' + (i - 1) * interval '1 millisecond'
       FROM generate_series(1, $2::int) AS i`,
    [SHOP, BATCHES],
  );
  await admin.query(
    `INSERT INTO public.parties (id, org_id, type, name, phone, credit_limit_minor, is_active, updated_at)
     SELECT md5('sync-int/party/' || i)::uuid, $1, CASE WHEN i % 10 = 0 THEN 'both' ELSE 'customer' END, 'Sync Customer ' || i,
            NULL, CASE WHEN i % 3 = 0 THEN NULL ELSE 100000 END, true,
            timestamptz '2026-02-03 08:00:00+00' + ((i - 1) / 3) * interval '1 second'
       FROM generate_series(1, $2::int) AS i`,
    [SHOP, PARTIES],
  );
  await admin.query(
    `INSERT INTO public.customer_ledger (org_id, party_id, entry_type, amount_minor)
     SELECT $1, md5('sync-int/party/' || i)::uuid, 'opening', 1000 * i FROM generate_series(1, $2::int) AS i`,
    [SHOP, DEBTORS],
  );
  await admin.query(
    `INSERT INTO public.tax_rules (id, org_id, name, rate_bps, applies_to, is_active, updated_at) VALUES
       (md5('sync-int/tax/1')::uuid, $1, 'GST 17%', 1700, 'all', true, '2026-02-04 08:00:00+00'),
       (md5('sync-int/tax/2')::uuid, $1, 'Old GST', 1600, 'all', false, '2026-02-04 08:00:01+00')`,
    [SHOP],
  );
  // The other shop: a handful of rows at the same times, so isolation comes from the shop alone.
  await admin.query(
    `INSERT INTO public.products (id, org_id, name, is_active, updated_at)
     SELECT md5('sync-int-other/product/' || i)::uuid, $1, 'Other Product ' || i, true, timestamptz '2026-02-01 08:00:00.123456+00'
       FROM generate_series(1, 4) AS i`,
    [OTHER_SHOP],
  );
}

async function signIn(email: string): Promise<void> {
  await backendClient.auth.signOut({ scope: "local" });
  const { error } = await backendClient.auth.signInWithPassword({ email, password: demoPassword });
  if (error) throw new Error(`sign-in of ${email} failed: ${error.message}`);
}

/** The backend's rows of a table as the REST interface gives them to the owner, in keyset order. */
async function backendRows(table: string, columns: string): Promise<Record<string, unknown>[]> {
  const all: Record<string, unknown>[] = [];
  for (let from = 0; ; from += 1000) {
    const { data, error } = await backendClient.from(table).select(columns).order("updated_at").order("id").range(from, from + 999);
    if (error) throw new Error(error.message);
    all.push(...(data as unknown as Record<string, unknown>[]));
    if (data.length < 1000) return all;
  }
}

function local(table: string): Record<string, unknown>[] {
  return double.db.prepare(`SELECT * FROM ${table} ORDER BY updated_at, id`).all() as Record<string, unknown>[];
}

function count(table: string): number {
  return (double.db.prepare(`SELECT COUNT(*) AS n FROM ${table}`).get() as { n: number }).n;
}

function cursor(table: string): { ts: string; id: string } | null {
  const row = double.db.prepare("SELECT last_cursor FROM sync_meta WHERE table_name = ?").get(table) as
    | { last_cursor: string }
    | undefined;
  return row ? (JSON.parse(row.last_cursor) as { ts: string; id: string }) : null;
}

function meta(key: string): string | null {
  const row = double.db.prepare("SELECT value FROM local_meta WHERE key = ?").get(key) as { value: string } | undefined;
  return row?.value ?? null;
}

/** The backend requests made while `work` runs: REST table reads and procedure calls by path. */
async function recordRequests<T>(work: () => Promise<T>): Promise<{ result: T; requests: URL[] }> {
  const spy = vi.spyOn(globalThis, "fetch");
  try {
    const result = await work();
    const requests = spy.mock.calls
      .map(([input]) => new URL(input instanceof Request ? input.url : String(input)))
      .filter((url) => url.pathname.startsWith("/sb/rest/v1/"));
    return { result, requests };
  } finally {
    spy.mockRestore();
  }
}

const tableOf = (url: URL) => url.pathname.slice("/sb/rest/v1/".length);

/** A connection of its own to the stand-in's database, as its superuser. */
const superuser = standinDatabase;

/**
 * The rows a run stores: for each table, the backend's rows after the position its first request
 * asked from (the later pages go on from there).
 */
async function rowsAfterFirstRequests(requests: URL[]): Promise<number> {
  let n = 0;
  for (const table of ["products", "batches", "parties", "tax_rules"]) {
    const first = requests.find((u) => tableOf(u) === table);
    if (!first) continue;
    const [, ts, id] = /updated_at\.gt\."([^"]*)".*id\.gt\."([^"]*)"/.exec(first.searchParams.get("or") ?? "")!;
    const r = await admin.query(
      `SELECT count(*)::int AS n FROM public.${table} WHERE org_id = $1 AND (updated_at > $2::timestamptz OR (updated_at = $2::timestamptz AND id > $3::uuid))`,
      [SHOP, ts, id],
    );
    n += r.rows[0].n;
  }
  return n;
}

/** Where a products request asked from: the time in its keyset filter. */
function askedFrom(url: URL): string {
  return /updated_at\.gt\."([^"]*)"/.exec(url.searchParams.get("or") ?? "")![1];
}

beforeAll(async () => {
  demoPassword = readDemoPassword();
  admin = await superuser();
  await createFixture();
});

afterAll(async () => {
  await backendClient.auth.signOut({ scope: "local" });
  if (admin) {
    await removeFixture();
    await admin.end();
  }
});

beforeEach(async () => {
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  double = installSqlBridgeDouble();
  deps = realDeps();
  await deps.openStore();
  await signIn(OWNER.email);
});

afterEach(async () => {
  double.close();
  vi.restoreAllMocks();
  // Leave the shop as the fixture made it for the next test.
  await control("membership", { email: OWNER.email, org: SHOP, active: true });
});

describe("first sync of a fresh device", () => {
  it("downloads every row of the member's shop once, with JSON cursors, paging past ties and a full last page", async () => {
    const { result, requests } = await recordRequests(() => runSync({}, deps));
    expect(result).toEqual({ ok: true, pulled: PRODUCTS + BATCHES + PARTIES + TAX_RULES, pushed: 0, rejectedBills: 0 });

    // Every table holds exactly the backend's rows (no row lost, none twice), as 1/0 booleans.
    const columns = {
      products: "id,org_id,name,salt,manufacturer,barcode,pack_size,category,is_active,updated_at",
      batches: "id,org_id,product_id,batch_no,exp_date,qty_remaining,sale_price_minor,currency_code,is_active,updated_at",
      parties: "id,org_id,type,name,phone,credit_limit_minor,is_active,updated_at",
      tax_rules: "id,org_id,name,rate_bps,applies_to,is_active,updated_at",
    };
    for (const [table, cols] of Object.entries(columns)) {
      const remote: Record<string, unknown>[] = (await backendRows(table, cols)).map((r) => ({ ...r, is_active: r.is_active ? 1 : 0 }));
      expect(local(table), table).toEqual(remote);
      const last = remote.at(-1)!;
      expect(cursor(table), table).toEqual({ ts: last.updated_at, id: last.id });
    }
    expect(count("products")).toBe(PRODUCTS);
    expect(local("products").every((p) => p.org_id === SHOP)).toBe(true);

    // Products: the first page ends inside a run of three rows with one time; the second request
    // starts after the second of them and brings only the third.
    const products = local("products");
    const [p999, p1000, p1001] = products.slice(998);
    expect(p999.updated_at).toBe(p1001.updated_at);
    // With it goes the request ahead (from the same position, the page's rows less one skipped),
    // which the stand-in answers with the third row alone.
    const productPages = requests.filter((u) => tableOf(u) === "products");
    expect(productPages).toHaveLength(3);
    const afterP1000 = `(updated_at.gt."${p1000.updated_at}",and(updated_at.eq."${p1000.updated_at}",id.gt."${p1000.id}"))`;
    expect(productPages.slice(1).map((u) => [u.searchParams.get("or"), u.searchParams.get("offset")])).toEqual([
      [afterP1000, null],
      [afterP1000, "999"],
    ]);
    // Customers: exactly 1,000 rows take two requests, and one asked ahead.
    expect(requests.filter((u) => tableOf(u) === "parties")).toHaveLength(3);
    expect(requests.filter((u) => tableOf(u) === "tax_rules")).toHaveLength(1);

    // The shop, its sale format, the role and the balance snapshot.
    expect(double.db.prepare("SELECT * FROM org").all()).toEqual([
      expect.objectContaining({ id: SHOP, name: "Sync Test Pharmacy", address: "1 Test Road", sale_look: "compact", sale_show: '{"logo":false}' }),
    ]);
    expect(meta("org_id")).toBe(SHOP);
    expect(meta("role")).toBe("owner");
    expect(count("party_balances")).toBe(DEBTORS);

    // A second run asks again, from the look-back before the cursor, only where a commit that
    // came late could still hide: the tax rules, the newest table. Their rows, taken after the
    // other tables were asked for, show the backend's clock was long past those tables' cursors,
    // so they go on right after them. Nothing changes in the store.
    const before = Object.fromEntries(Object.keys(columns).map((table) => [table, local(table)]));
    const cursors = Object.fromEntries(Object.keys(columns).map((table) => [table, cursor(table)]));
    const again = await recordRequests(() => runSync({}, deps));
    expect(again.result).toMatchObject({ ok: true, pulled: TAX_RULES });
    for (const table of Object.keys(columns)) {
      expect(local(table), table).toEqual(before[table]);
      expect(cursor(table), table).toEqual(cursors[table]);
    }
    const firstRequest = (table: string) => again.requests.find((u) => tableOf(u) === table)!;
    for (const table of ["products", "batches", "parties"]) {
      expect(firstRequest(table).searchParams.get("or"), table).toContain(`id.gt."${cursors[table]!.id}"`);
    }
    expect(Date.parse(askedFrom(firstRequest("tax_rules")))).toBe(Date.parse(cursors.tax_rules!.ts) - LOOK_BACK_MS);
  });

  it("picks up a changed row in the next run, after the stored cursor", async () => {
    await runSync({}, deps);
    const product = local("products")[10];
    const changed = await control<{ updated_at: string }>("update-row", { table: "products", id: product.id, set: { name: "Renamed Product" } });
    const { result, requests } = await recordRequests(() => runSync({}, deps));
    expect(result).toMatchObject({ ok: true });
    expect(local("products").at(-1)).toMatchObject({ id: product.id, name: "Renamed Product" });
    expect(Date.parse(cursor("products")!.ts)).toBe(Date.parse(changed.updated_at));
    expect(cursor("products")!.id).toBe(product.id);
    expect(count("products")).toBe(PRODUCTS);
    expect(requests.filter((u) => tableOf(u) === "products").length).toBeGreaterThan(0);
  });

  it("two calls made together give one result object", async () => {
    const { result, requests } = await recordRequests(() => Promise.all([runSync({}, deps), runSync({ silent: true }, deps)]));
    expect(result[0]).toBe(result[1]);
    expect(result[0].ok).toBe(true);
    expect(requests.filter((u) => tableOf(u) === "org_members")).toHaveLength(1);
  });
});

describe("data reset", () => {
  it("refetches products, batches, customers and balances, but not tax rules", async () => {
    await runSync({}, deps);
    const taxCursor = cursor("tax_rules");
    // Local edits that only a refetch undoes (and one that must survive it).
    double.db.prepare("UPDATE products SET name = 'stale'").run();
    double.db.prepare("UPDATE parties SET name = 'stale'").run();
    double.db.prepare("DELETE FROM party_balances WHERE rowid IN (SELECT rowid FROM party_balances LIMIT 1)").run();
    double.db.prepare("UPDATE tax_rules SET name = 'kept'").run();
    const { data_reset_at: stamp } = await control<{ data_reset_at: string }>("data-reset", { org: SHOP });

    const { result, requests } = await recordRequests(() => runSync({ silent: true }, deps));
    // Products, batches and customers from the start; the tax rules after their cursor, or from
    // the look-back before it when they are the newest table (the earlier tests change other rows).
    expect(result).toEqual({ ok: true, pulled: await rowsAfterFirstRequests(requests), pushed: 0, rejectedBills: 0 });
    expect(result.ok && result.pulled).toBeGreaterThanOrEqual(PRODUCTS + BATCHES + PARTIES);
    expect(double.db.prepare("SELECT COUNT(*) AS n FROM products WHERE name = 'stale'").get()).toEqual({ n: 0 });
    expect(double.db.prepare("SELECT COUNT(*) AS n FROM parties WHERE name = 'stale'").get()).toEqual({ n: 0 });
    expect(count("products")).toBe(PRODUCTS);
    expect(count("party_balances")).toBe(DEBTORS);
    expect(double.db.prepare("SELECT DISTINCT name FROM tax_rules").all()).toEqual([{ name: "kept" }]);
    expect(cursor("tax_rules")).toEqual(taxCursor);
    expect(requests.filter((u) => tableOf(u) === "products")[0].searchParams.get("or")).toContain(EPOCH_CURSOR);
    // The quiet run refreshed the emptied snapshot.
    expect(requests.filter((u) => tableOf(u) === "rpc/get_debtors")).toHaveLength(1);
    expect(meta("data_reset_at")).toBe(stamp);

    // The same stamp does not reset again.
    const again = await recordRequests(() => runSync({}, deps));
    expect(again.result).toMatchObject({ ok: true, pulled: await rowsAfterFirstRequests(again.requests) });
    expect(again.requests.filter((u) => tableOf(u) === "products")[0].searchParams.get("or")).not.toContain(EPOCH_CURSOR);
    expect(meta("data_reset_at")).toBe(stamp);
  });
});

describe("membership", () => {
  it("a shop switch wipes the old shop except its bills and downloads the new one from the start", async () => {
    await runSync({}, deps);
    // A bill of the old shop waits in the outbox.
    const billId = "5f3b1c2a-0d4e-4f6a-8b9c-0a1b2c3d4e5f";
    double.db
      .prepare(
        `INSERT INTO bills (id, org_id, provisional_no, payment_method, subtotal_minor, discount_minor, tax_minor, total_minor,
           paid_minor, currency_code, status, created_at_utc) VALUES (?, ?, 'P-9', 'cash', 100, 0, 0, 100, 100, 'PKR', 'pending', ?)`,
      )
      .run(billId, SHOP, new Date().toISOString());
    double.db.prepare("INSERT INTO local_meta (key, value) VALUES ('nav', '{}'), ('pos_seq', '9')").run();

    await signIn(OTHER_OWNER.email);
    const { result, requests } = await recordRequests(() => runSync({}, deps));
    expect(result).toEqual({ ok: true, pulled: 4, pushed: 0, rejectedBills: 0 });
    expect(meta("org_id")).toBe(OTHER_SHOP);
    expect(meta("role")).toBe("manager");
    expect(meta("nav")).toBeNull();
    expect(meta("pos_seq")).toBe("9");
    expect(double.db.prepare("SELECT id FROM org").all()).toEqual([{ id: OTHER_SHOP }]);
    for (const table of ["products", "batches", "parties", "tax_rules", "party_balances"]) {
      expect(double.db.prepare(`SELECT COUNT(*) AS n FROM ${table} WHERE org_id != ?`).get(OTHER_SHOP), table).toEqual({ n: 0 });
    }
    expect(count("products")).toBe(4);
    expect(cursor("batches")).toEqual({ ts: EPOCH_CURSOR, id: NIL_UUID });
    // Every table started again from the beginning.
    for (const table of ["products", "batches", "parties", "tax_rules"]) {
      const first = requests.find((u) => tableOf(u) === table)!;
      expect(first.searchParams.get("or"), table).toContain(`id.gt."${NIL_UUID}"`);
    }
    // The old shop's bill stays, untouched and not uploaded.
    expect(double.db.prepare("SELECT org_id, status FROM bills").all()).toEqual([{ org_id: SHOP, status: "pending" }]);
    expect(requests.filter((u) => tableOf(u) === "rpc/ingest_offline_bill")).toHaveLength(0);
  });

  it("a lost membership wipes the shop's data and reports no-membership", async () => {
    await runSync({}, deps);
    double.db.prepare("INSERT INTO local_meta (key, value) VALUES ('thermal_width', '58')").run();
    await control("membership", { email: OWNER.email, org: SHOP, active: false });

    expect(await runSync({}, deps)).toEqual({ ok: false, error: "no-membership" });
    for (const table of ["products", "batches", "parties", "tax_rules", "party_balances", "org", "sync_meta"]) {
      expect(count(table), table).toBe(0);
    }
    expect(meta("role")).toBeNull();
    expect(meta("org_id")).toBe(SHOP);
    expect(meta("thermal_width")).toBe("58");

    // Back in the shop, the same device downloads everything again.
    await control("membership", { email: OWNER.email, org: SHOP, active: true });
    expect(await runSync({}, deps)).toMatchObject({ ok: true, pulled: PRODUCTS + BATCHES + PARTIES + TAX_RULES });
  });
});

describe("a transaction that commits after a sync run has read past its stamps", () => {
  // The stand-in stamps `updated_at` when a row changes inside its transaction. A transaction still
  // open while the counter downloads commits later with stamps below rows the counter has taken;
  // the next run must still bring its rows.
  const BATCH = (i: number) => seedId(`batch-for-late/${i}`);
  const batchId = (i: number) => createHash("md5").update(`sync-int/batch/${i}`).digest("hex").replace(/^(.{8})(.{4})(.{4})(.{4})(.{12})$/, "$1-$2-$3-$4-$5");
  const productId = (i: number) => createHash("md5").update(`sync-int/product/${i}`).digest("hex").replace(/^(.{8})(.{4})(.{4})(.{4})(.{12})$/, "$1-$2-$3-$4-$5");

  interface Late {
    /** Commits the transaction (and waits for whoever made it). */
    commit(): Promise<void>;
    /** The rows the next run must bring, as the backend then holds them. */
    expected(): Promise<Record<string, unknown>[]>;
    /** Puts the shop back as the fixture made it. */
    undo(): Promise<void>;
  }

  async function batchRows(ids: string[]): Promise<Record<string, unknown>[]> {
    const r = await admin.query(
      `SELECT id::text, qty_remaining::int, sale_price_minor::int, to_json(updated_at) #>> '{}' AS updated_at
         FROM public.batches WHERE id = ANY($1::uuid[]) ORDER BY id`,
      [ids],
    );
    return r.rows;
  }

  const cases: [string, () => Promise<Late>][] = [
    [
      "a back-office transaction changes a batch's price and adds a batch",
      async () => {
        const tx = await superuser();
        await tx.query("BEGIN");
        await tx.query("UPDATE public.batches SET sale_price_minor = sale_price_minor + 500 WHERE id = $1", [batchId(2)]);
        await tx.query(
          `INSERT INTO public.batches (id, org_id, product_id, batch_no, exp_date, qty_remaining, sale_price_minor, currency_code, is_active)
           VALUES ($1, $2, $3, 'LATE-1', current_date + 300, 25, 1999, 'PKR', true)`,
          [BATCH(1), SHOP, productId(5)],
        );
        return {
          commit: async () => {
            await tx.query("COMMIT");
            await tx.end();
          },
          expected: () => batchRows([batchId(2), BATCH(1)]),
          undo: async () => {
            await admin.query("DELETE FROM public.batches WHERE id = $1", [BATCH(1)]);
            await admin.query("UPDATE public.batches SET sale_price_minor = 1002 WHERE id = $1", [batchId(2)]);
          },
        };
      },
    ],
    [
      "another counter's bill lowers a batch's stock and its upload is still under way",
      async () => {
        // The other counter's upload is held inside its transaction right after it lowered the
        // stock, until this test lets it go: the stand-in's procedure, with a pause after its
        // stock update that only requests of the REST interface take.
        const holder = await superuser();
        await holder.query("SELECT pg_advisory_lock(774411)");
        await admin.query("DROP TRIGGER IF EXISTS test_hold_after_stock ON public.batches");
        await admin.query(`CREATE OR REPLACE FUNCTION app.test_hold_after_stock() RETURNS trigger LANGUAGE plpgsql AS $$
          BEGIN
            IF coalesce(current_setting('request.jwt.claims', true), '') <> '' THEN PERFORM pg_advisory_xact_lock(774411); END IF;
            RETURN NULL;
          END $$`);
        await admin.query(
          "CREATE TRIGGER test_hold_after_stock AFTER UPDATE ON public.batches FOR EACH STATEMENT EXECUTE FUNCTION app.test_hold_after_stock()",
        );
        const removeHold = async () => {
          await admin.query("DROP TRIGGER IF EXISTS test_hold_after_stock ON public.batches");
          await admin.query("DROP FUNCTION IF EXISTS app.test_hold_after_stock()");
        };
        const other = ephemeralClient();
        const { error } = await other.auth.signInWithPassword({ email: OWNER.email, password: demoPassword });
        if (error) throw new Error(`the other counter's sign-in failed: ${error.message}`);
        // The client sends a call only when its answer is asked for: asked for at once here.
        const upload = Promise.resolve(other.rpc("ingest_offline_bill", {
          p_org_id: SHOP,
          p_client_uuid: seedId(`late-bill/${Date.now()}`),
          p_lines: [{ product_id: productId(3), batch_id: batchId(3), product_name: "Sync Product 3", qty: 2, unit_price_minor: 1003, line_total_minor: 2006 }],
          p_discount_minor: 0,
          p_method: "cash",
          p_paid_minor: 2006,
          p_party_id: null,
          p_created_at: new Date().toISOString(),
          p_provisional_no: "P-1",
        }));
        let released = false;
        const release = async () => {
          if (released) return;
          released = true;
          await holder.query("SELECT pg_advisory_unlock(774411)");
          await holder.end();
        };
        // Wait until the upload has lowered the stock and waits on the hold (or has ended: then
        // its answer says why).
        let settled = false;
        void upload.finally(() => (settled = true));
        for (;;) {
          const waiting = await admin.query("SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND objid = 774411 AND NOT granted");
          if (waiting.rowCount) break;
          if (settled) {
            await release();
            await removeHold();
            const { error: failed } = await upload;
            throw new Error(`the other counter's upload ended before the hold: ${failed?.message ?? "no error"}`);
          }
          await new Promise((r) => setTimeout(r, 50));
        }
        return {
          commit: async () => {
            await release();
            const { data, error: failed } = await upload;
            if (failed) throw new Error(`the other counter's upload failed: ${failed.message}`);
            expect(data.invoice_no).toBeTruthy();
          },
          expected: () => batchRows([batchId(3)]),
          undo: async () => {
            await release();
            await upload.catch(() => undefined);
            await removeHold();
            await admin.query("UPDATE public.batches SET qty_remaining = 43 WHERE id = $1", [batchId(3)]);
          },
        };
      },
    ],
  ];

  it.each(cases)("%s: the next run brings its rows", async (_name, open) => {
    expect(await runSync({}, deps)).toMatchObject({ ok: true });
    const late = await open();
    const localBatch = (id: string) => (local("batches") as Record<string, unknown>[]).find((row) => row.id === id);
    const sameRow = (row: Record<string, unknown> | undefined, backend: Record<string, unknown>) =>
      row !== undefined &&
      row.qty_remaining === backend.qty_remaining &&
      row.sale_price_minor === backend.sale_price_minor &&
      Date.parse(String(row.updated_at)) === Date.parse(String(backend.updated_at));
    try {
      // Something else commits meanwhile, stamped after the open transaction's rows.
      const moved = await control<{ updated_at: string }>("update-row", { table: "batches", id: batchId(7), set: { batch_no: `SB7-${randomUUID().slice(0, 8)}` } });
      // This counter's run completes past the open transaction's stamps.
      expect(await runSync({}, deps)).toMatchObject({ ok: true });
      expect(Date.parse(cursor("batches")!.ts)).toBe(Date.parse(moved.updated_at));
      const before = new Map((local("batches") as Record<string, unknown>[]).map((row) => [row.id, row]));

      await late.commit();
      const committed = await late.expected();
      expect(committed.length).toBeGreaterThan(0);
      for (const row of committed) {
        expect(Date.parse(String(row.updated_at)), "stamped before the cursor").toBeLessThan(Date.parse(cursor("batches")!.ts));
        expect(sameRow(before.get(row.id) as Record<string, unknown> | undefined, row), "not downloaded before its commit").toBe(false);
      }
      expect(await runSync({}, deps)).toMatchObject({ ok: true });
      for (const row of committed) expect(sameRow(localBatch(row.id as string), row), `${row.id} downloaded`).toBe(true);
    } finally {
      await late.undo();
    }
  });
});
