// The REST reads the counter makes, driven with the real client library: the membership read,
// the shop record and receipt format, keyset pages with ties, row-level isolation between shops,
// and the error shapes and statuses the counter classifies.
import { beforeAll, describe, expect, it } from "vitest";
import type { SupabaseClient } from "@supabase/supabase-js";
import { ACCOUNTS, ANON_KEY, BACKEND_URL, control, ephemeralClient, mintToken, signedIn, standin, type Ids } from "./harness.ts";

const EPOCH = "1970-01-01T00:00:00+00:00";
const NIL = "00000000-0000-0000-0000-000000000000";
const PRODUCT_COLUMNS = "id,org_id,name,salt,manufacturer,barcode,pack_size,category,is_active,updated_at";

let ids: Ids;
let cashier: Awaited<ReturnType<typeof signedIn>>;
let secondCashier: Awaited<ReturnType<typeof signedIn>>;

beforeAll(async () => {
  ids = await standin();
  cashier = await signedIn(ACCOUNTS.cashier);
  secondCashier = await signedIn(ACCOUNTS.secondCashier);
});

/** The counter's catalogue page request after the cursor (ts, id). */
function pageAfter(client: SupabaseClient, table: string, columns: string, ts: string, id: string, size: number) {
  return client
    .from(table)
    .select(columns)
    .or(`updated_at.gt."${ts}",and(updated_at.eq."${ts}",id.gt."${id}")`)
    .order("updated_at", { ascending: true })
    .order("id", { ascending: true })
    .limit(size);
}

describe("membership read with maybeSingle", () => {
  it.each([
    ["no membership at all", ACCOUNTS.noMember, "none"],
    ["only an inactive membership", ACCOUNTS.formerStaff, "none"],
    ["one active membership", ACCOUNTS.cashier, "one"],
    ["two active memberships", ACCOUNTS.twoShops, "two"],
  ])("%s", async (_case, email, expected) => {
    const s = await signedIn(email);
    const { data, error, status } = await ephemeralClient(s.accessToken)
      .from("org_members")
      .select("org_id,role")
      .eq("user_id", s.userId)
      .eq("is_active", true)
      .maybeSingle();
    if (expected === "none") {
      expect(error).toBeNull();
      expect(data).toBeNull();
    } else if (expected === "one") {
      expect(error).toBeNull();
      expect(data).toEqual({ org_id: ids.orgs.demo, role: "cashier" });
    } else {
      expect(data).toBeNull();
      expect(error?.code).toBe("PGRST116");
      expect(status).toBe(406);
    }
  });

  it("answers a singular request for two rows, or none, with 406 PGRST116 from the server", async () => {
    const two = await signedIn(ACCOUNTS.twoShops);
    const r2 = await ephemeralClient(two.accessToken).from("org_members").select("org_id").eq("is_active", true).single();
    expect(r2.status).toBe(406);
    expect(r2.error).toMatchObject({ code: "PGRST116", details: "The result contains 2 rows" });
    const none = await signedIn(ACCOUNTS.noMember);
    const r0 = await ephemeralClient(none.accessToken).from("org_members").select("org_id").single();
    expect(r0.status).toBe(406);
    expect(r0.error?.details).toBe("The result contains 0 rows");
  });

  it("sees a membership vanish and come back through the test control", async () => {
    const read = () => cashier.client.from("org_members").select("org_id").eq("user_id", cashier.userId).eq("is_active", true).maybeSingle();
    await control("membership", { email: ACCOUNTS.cashier, active: false });
    try {
      expect((await read()).data).toBeNull();
    } finally {
      await control("membership", { email: ACCOUNTS.cashier, active: true });
    }
    expect((await read()).data).toEqual({ org_id: ids.orgs.demo });
  });
});

describe("shop record and receipt format", () => {
  it("reads the shop by id as one object with the receipt fields", async () => {
    const { data, error } = await cashier.client
      .from("orgs")
      .select("id,name,currency_code,timezone,data_reset_at,address,phone,receipt_footer,drug_licence_no,ntn,strn,terms_text")
      .eq("id", ids.orgs.demo)
      .maybeSingle();
    expect(error).toBeNull();
    expect(data).toMatchObject({ id: ids.orgs.demo, name: "Al-Noor Pharmacy", currency_code: "PKR", drug_licence_no: "DL-LHR-0423-2021" });
    expect(Object.keys(data!)).toHaveLength(12);
  });

  it("reads the sale format only, with show as an object; a shop without one gives no row", async () => {
    const sale = await cashier.client.from("bill_formats").select("look,show").eq("org_id", ids.orgs.demo).eq("doc_type", "sale").maybeSingle();
    expect(sale.error).toBeNull();
    expect(sale.data?.look).toBe("table");
    expect(sale.data?.show).toMatchObject({ tot_tax: false, shop_address: true });
    const none = await secondCashier.client.from("bill_formats").select("look,show").eq("org_id", ids.orgs.second).eq("doc_type", "sale").maybeSingle();
    expect(none).toMatchObject({ data: null, error: null });
  });

  it("changes data_reset_at when the shop's data is reset", async () => {
    const read = async () => (await cashier.client.from("orgs").select("data_reset_at").eq("id", ids.orgs.demo).single()).data!.data_reset_at;
    const before = await read();
    const { data_reset_at } = await control("data-reset", { org: "demo" });
    const after = await read();
    expect(after).toBe(data_reset_at);
    expect(after).not.toBe(before);
    expect(after).toMatch(/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?\+00:00$/);
  });
});

describe("keyset pages of the catalogue", () => {
  it("walks every product exactly once in small pages that split groups of equal updated_at", async () => {
    const all = await cashier.client.from("products").select("id,updated_at").order("updated_at").order("id").limit(1000);
    expect(all.error).toBeNull();
    const expected = (all.data ?? []).map((r) => r.id);
    const times = (all.data ?? []).map((r) => r.updated_at);
    expect(new Set(times).size).toBeLessThan(times.length); // the seed has ties

    const seen: string[] = [];
    let cursor = { ts: EPOCH, id: NIL };
    let tieSplit = false;
    for (let guard = 0; guard < 500; guard++) {
      const page = await pageAfter(cashier.client, "products", "id,updated_at", cursor.ts, cursor.id, 2);
      expect(page.error).toBeNull();
      const rows = page.data as unknown as { id: string; updated_at: string }[];
      if (rows.length === 0) break;
      if (rows[0].updated_at === cursor.ts) tieSplit = true;
      seen.push(...rows.map((r) => r.id));
      const last = rows[rows.length - 1];
      cursor = { ts: last.updated_at, id: last.id };
      if (rows.length < 2) break;
    }
    expect(tieSplit).toBe(true);
    expect(seen).toEqual(expected);
  });

  it.each([
    ["products", PRODUCT_COLUMNS],
    ["batches", "id,org_id,product_id,batch_no,exp_date,qty_remaining,sale_price_minor,currency_code,is_active,updated_at"],
    ["parties", "id,org_id,type,name,phone,credit_limit_minor,is_active,updated_at"],
    ["tax_rules", "id,org_id,name,rate_bps,applies_to,is_active,updated_at"],
  ])("returns %s with exactly the asked columns and times the cursor accepts", async (table, columns) => {
    const page = await pageAfter(cashier.client, table, columns, EPOCH, NIL, 1000);
    expect(page.error).toBeNull();
    const rows = page.data as unknown as Record<string, unknown>[];
    expect(rows.length).toBeGreaterThan(0);
    for (const row of rows) {
      expect(Object.keys(row)).toEqual(columns.split(","));
      expect(row.updated_at).toMatch(/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?([+-]\d{2}:\d{2}|Z)$/);
      expect(typeof row.is_active).toBe("boolean");
    }
    if (table === "batches") expect(rows[0].exp_date).toMatch(/^\d{4}-\d{2}-\d{2}$/);
  });

  it("raises updated_at on a change, so the row comes again after every cursor", async () => {
    const batchId = (await pageAfter(cashier.client, "batches", "id,sale_price_minor,updated_at", EPOCH, NIL, 1)).data![0] as unknown as {
      id: string; sale_price_minor: number; updated_at: string;
    };
    const newest = await cashier.client.from("batches").select("updated_at").order("updated_at", { ascending: false }).limit(1).single();
    await control("batch-price", { batchId: batchId.id, priceMinor: batchId.sale_price_minor + 1 });
    try {
      const after = await pageAfter(cashier.client, "batches", "id,sale_price_minor", newest.data!.updated_at, NIL, 1000);
      expect(after.data).toContainEqual({ id: batchId.id, sale_price_minor: batchId.sale_price_minor + 1 });
    } finally {
      await control("batch-price", { batchId: batchId.id, priceMinor: batchId.sale_price_minor });
    }
  });

  it("reads a range through the Range header and counts with Prefer: count=exact", async () => {
    const res = await fetch(`${BACKEND_URL}/rest/v1/tax_rules?select=id&order=id`, {
      headers: { apikey: ANON_KEY(), Authorization: `Bearer ${cashier.accessToken}`, Range: "1-2", Prefer: "count=exact" },
    });
    expect(res.status).toBe(206);
    expect(res.headers.get("content-range")).toBe("1-2/4");
    expect(await res.json()).toHaveLength(2);
  });
});

describe("row-level isolation between two shops", () => {
  it.each(["products", "batches", "parties", "tax_rules", "orgs", "bill_formats"])("%s: each shop's member sees only that shop", async (table) => {
    const column = table === "orgs" ? "id" : "org_id";
    for (const [who, own] of [[cashier, ids.orgs.demo], [secondCashier, ids.orgs.second]] as const) {
      const r = await who.client.from(table).select(column).limit(1000);
      expect(r.error).toBeNull();
      const owners = new Set((r.data as unknown as Record<string, string>[]).map((row) => row[column]));
      if (table === "bill_formats" && own === ids.orgs.second) expect(owners.size).toBe(0);
      else expect([...owners]).toEqual([own]);
    }
  });

  it("gives nothing when a member names the other shop outright", async () => {
    const org = await cashier.client.from("orgs").select("id").eq("id", ids.orgs.second).maybeSingle();
    expect(org).toMatchObject({ data: null, error: null });
    const products = await cashier.client.from("products").select("id").eq("org_id", ids.orgs.second);
    expect(products.data).toEqual([]);
  });

  it("shows nothing to an account without a shop", async () => {
    const none = await signedIn(ACCOUNTS.noMember);
    for (const table of ["products", "batches", "parties", "tax_rules", "orgs"]) {
      expect((await none.client.from(table).select("id")).data).toEqual([]);
    }
  });
});

describe("errors in the REST interface's shape", () => {
  const get = (path: string, token: string | null) =>
    fetch(`${BACKEND_URL}/rest/v1/${path}`, { headers: { apikey: ANON_KEY(), ...(token ? { Authorization: `Bearer ${token}` } : {}) } });

  it.each([
    ["an unknown table", "no_such_table?select=id", "user", 404, "PGRST205"],
    ["an unknown column", "products?select=id,secret_column", "user", 400, "42703"],
    ["an unknown operator", "products?name=like2.x", "user", 400, "PGRST100"],
    ["a column name that is not a name", "products?select=id&na%22me=eq.x", "user", 400, "PGRST100"],
    ["an unbalanced logic tree", "products?or=(name.eq.x", "user", 400, "PGRST100"],
    ["a value of the wrong type", "products?is_active=eq.maybe", "user", 400, "22P02"],
    ["a token with a bad signature", "products?select=id", "forged", 401, "PGRST301"],
    ["an expired token", "products?select=id", "expired", 401, "PGRST303"],
    ["no user token (the public key alone)", "products?select=id", null, 401, "42501"],
  ])("%s", async (_case, path, tokenKind, status, code) => {
    const token =
      tokenKind === "user" ? cashier.accessToken
      : tokenKind === "forged" ? cashier.accessToken.slice(0, -4) + "AAAA"
      : tokenKind === "expired" ? mintToken({ sub: cashier.userId, role: "authenticated", aud: "authenticated", exp: Math.floor(Date.now() / 1000) - 10 })
      : null;
    const res = await get(path, token);
    expect(res.status).toBe(status);
    const body = await res.json();
    expect(Object.keys(body).sort()).toEqual(["code", "details", "hint", "message"]);
    expect(body.code).toBe(code);
  });

  it("treats quotes, commas and SQL in values as plain data", async () => {
    const tricky = [`x'; DROP TABLE products; --`, `a,b)`, `quote " inside`];
    for (const value of tricky) {
      const r = await cashier.client.from("products").select("id").eq("name", value);
      expect(r).toMatchObject({ error: null, data: [] });
      const q = await cashier.client.from("products").select("id").or(`name.eq."${value.replaceAll('"', '\\"')}",barcode.eq."${value.replaceAll('"', '\\"')}"`);
      expect(q).toMatchObject({ error: null, data: [] });
    }
    const exact = await cashier.client.from("products").select("name").or(`name.eq."Paramol 500mg Tablet",name.eq."x,y"`);
    expect(exact.data).toEqual([{ name: "Paramol 500mg Tablet" }]);
    expect((await cashier.client.from("products").select("id").limit(1)).data).toHaveLength(1);
  });
});
