// The two procedures the counter calls: ingest_offline_bill (acceptance, idempotency, each
// refusal code, the row-level refusal) and get_debtors (read in ranges, shop isolation).
import { randomUUID } from "node:crypto";
import { beforeAll, describe, expect, it } from "vitest";
import type { SupabaseClient } from "@supabase/supabase-js";
import { ACCOUNTS, control, seedId, signedIn, standin, type Ids } from "./harness.ts";

let ids: Ids;
let cashier: SupabaseClient;

interface Line {
  product_id: string;
  batch_id: string;
  product_name: string;
  qty: number;
  unit_price_minor: number;
  line_total_minor: number;
}

/** Product i of the demo pharmacy, batch k (both fixed by the seed), at its current price. */
async function line(i: number, k: number, qty: number): Promise<Line> {
  const batch = await control(`row?table=batches&id=${await seedId(`batch/demo/${i}/${k}`)}`);
  const product = await control(`row?table=products&id=${batch.product_id}`);
  return {
    product_id: batch.product_id,
    batch_id: batch.id,
    product_name: product.name,
    qty,
    unit_price_minor: Number(batch.sale_price_minor),
    line_total_minor: qty * Number(batch.sale_price_minor),
  };
}

function bill(lines: Line[], extra: Record<string, unknown> = {}): Record<string, unknown> {
  const total = lines.reduce((s, l) => s + l.line_total_minor, 0);
  return {
    p_org_id: ids.orgs.demo,
    p_client_uuid: randomUUID(),
    p_lines: lines,
    p_discount_minor: 0,
    p_method: "cash",
    p_paid_minor: total,
    p_party_id: null,
    p_created_at: new Date().toISOString(),
    p_provisional_no: "P-1",
    ...extra,
  };
}

async function storedBills(clientUuid: string): Promise<any[]> {
  return control(`bills?org=demo&clientUuid=${clientUuid}`);
}

beforeAll(async () => {
  ids = await standin();
  cashier = (await signedIn(ACCOUNTS.cashier)).client;
});

describe("ingest_offline_bill accepts a bill", () => {
  it("answers an invoice number, stores bill and lines, and lowers stock", async () => {
    const lines = [await line(1, 1, 2), await line(3, 1, 1)];
    const before = await Promise.all(lines.map((l) => control(`row?table=batches&id=${l.batch_id}`)));
    const args = bill(lines, { p_cash_given_minor: 100_000, p_billing_name: "Walk-in", p_notes: "test bill" });
    const { data, error, status } = await cashier.rpc("ingest_offline_bill", args);
    expect(error).toBeNull();
    expect(status).toBe(200);
    expect(data.invoice_no).toMatch(/^ANP-\d{6}$/);
    const [stored] = await storedBills(args.p_client_uuid as string);
    expect(stored).toMatchObject({ invoice_no: data.invoice_no, provisional_no: "P-1", payment_method: "cash", billing_name: "Walk-in" });
    expect(stored.lines.map((l: any) => [l.batch_id, l.qty])).toEqual(lines.map((l) => [l.batch_id, l.qty]));
    const after = await Promise.all(lines.map((l) => control(`row?table=batches&id=${l.batch_id}`)));
    after.forEach((b, n) => expect(b.qty_remaining).toBe(Math.max(0, before[n].qty_remaining - lines[n].qty)));
  });

  it("numbers a shop's bills one after another", async () => {
    const a = await cashier.rpc("ingest_offline_bill", bill([await line(5, 1, 1)]));
    const b = await cashier.rpc("ingest_offline_bill", bill([await line(5, 1, 1)]));
    const n = (r: typeof a) => Number(String(r.data.invoice_no).slice(4));
    expect(n(b)).toBe(n(a) + 1);
  });

  it("treats a repeated client id as the same bill, even after the price changed", async () => {
    const l = await line(8, 1, 1);
    const args = bill([l]);
    const first = await cashier.rpc("ingest_offline_bill", args);
    const stock = (await control(`row?table=batches&id=${l.batch_id}`)).qty_remaining;
    await control("batch-price", { batchId: l.batch_id, priceMinor: l.unit_price_minor + 100 });
    try {
      const again = await cashier.rpc("ingest_offline_bill", args);
      expect(again.error).toBeNull();
      expect(again.data.invoice_no).toBe(first.data.invoice_no);
    } finally {
      await control("batch-price", { batchId: l.batch_id, priceMinor: l.unit_price_minor });
    }
    expect((await control(`row?table=batches&id=${l.batch_id}`)).qty_remaining).toBe(stock);
    expect(await storedBills(args.p_client_uuid as string)).toHaveLength(1);
  });

  it("lands a bill once when the same client id arrives several times at once", async () => {
    const args = bill([await line(9, 1, 1)]);
    const replies = await Promise.all(Array.from({ length: 5 }, () => cashier.rpc("ingest_offline_bill", args)));
    const numbers = new Set(replies.map((r) => r.data?.invoice_no));
    expect(replies.every((r) => r.error === null)).toBe(true);
    expect(numbers.size).toBe(1);
    expect(await storedBills(args.p_client_uuid as string)).toHaveLength(1);
  });

  // A bill that landed but whose answer was lost is sent again by the counter, perhaps after the
  // uploader's rights changed: the repeat is the same bill, with the first answer, stored once.
  // Someone outside the shop who did not upload it learns nothing from repeating it.
  type RepeatCase = [change: string, membership: { active: boolean; role?: string }, who: string, answer: "first" | "NOT_ORG_MEMBER"];
  const repeats: RepeatCase[] = [
    ["the uploader became a viewer", { active: true, role: "viewer" }, ACCOUNTS.formerStaff, "first"],
    ["the uploader left the shop", { active: false }, ACCOUNTS.formerStaff, "first"],
    ["another member of the shop sends it", { active: true, role: "viewer" }, ACCOUNTS.cashier, "first"],
    ["a member of another shop sends it", { active: true, role: "viewer" }, ACCOUNTS.secondCashier, "NOT_ORG_MEMBER"],
  ];
  it.each(repeats)("answers a repeated client id after %s", async (_change, membership, who, answer) => {
    await control("membership", { email: ACCOUNTS.formerStaff, org: "demo", active: true, role: "cashier" });
    try {
      const uploader = (await signedIn(ACCOUNTS.formerStaff)).client;
      const l = await line(6, 1, 1);
      const args = bill([l]);
      const first = await uploader.rpc("ingest_offline_bill", args);
      expect(first.error).toBeNull();
      const stock = (await control(`row?table=batches&id=${l.batch_id}`)).qty_remaining;

      await control("membership", { email: ACCOUNTS.formerStaff, org: "demo", ...membership });
      const sender = who === ACCOUNTS.formerStaff ? uploader : (await signedIn(who)).client;
      const again = await sender.rpc("ingest_offline_bill", args);
      if (answer === "first") {
        expect(again.error).toBeNull();
        expect(again.data).toEqual({ invoice_no: first.data.invoice_no, repeat: true });
      } else {
        expect(again.data).toBeNull();
        expect(again.error?.message.startsWith(answer)).toBe(true);
        expect(JSON.stringify(again.error)).not.toContain(first.data.invoice_no);
      }
      expect(await storedBills(args.p_client_uuid as string)).toHaveLength(1);
      expect((await control(`row?table=batches&id=${l.batch_id}`)).qty_remaining).toBe(stock);
    } finally {
      // As the seed made it: a former cashier of the shop.
      await control("membership", { email: ACCOUNTS.formerStaff, org: "demo", active: false, role: "cashier" });
    }
  });

  it("puts a credit sale on the customer's ledger, and get_debtors shows it", async () => {
    const party = await seedId("party/demo/3"); // no credit limit, owes nothing at seed time
    const before = (await cashier.rpc("get_debtors", { p_org_id: ids.orgs.demo }).eq("party_id", party)).data ?? [];
    const l = await line(10, 1, 3);
    const args = bill([l], { p_method: "other", p_paid_minor: 0, p_party_id: party });
    expect((await cashier.rpc("ingest_offline_bill", args)).error).toBeNull();
    const owed = (await cashier.rpc("get_debtors", { p_org_id: ids.orgs.demo }).eq("party_id", party)).data!;
    expect(Number(owed[0].balance_minor)).toBe(Number(before[0]?.balance_minor ?? 0) + l.line_total_minor);
  });
});

describe("ingest_offline_bill refusals", () => {
  type Case = [name: string, code: string, make: () => Promise<{ who?: string; args: Record<string, unknown> }>];
  const cases: Case[] = [
    ["an empty cart", "EMPTY_CART", async () => ({ args: bill([]) })],
    ["a quantity of 0", "INVALID_QTY", async () => ({ args: bill([{ ...(await line(2, 1, 1)), qty: 0, line_total_minor: 0 }]) })],
    ["a fractional quantity", "INVALID_QTY", async () => ({ args: bill([{ ...(await line(2, 1, 1)), qty: 1.5 }]) })],
    ["no client id", "MISSING_CLIENT_UUID", async () => ({ args: { ...bill([await line(2, 1, 1)]), p_client_uuid: undefined } })],
    ["a client id that is not a UUID", "MISSING_CLIENT_UUID", async () => ({ args: bill([await line(2, 1, 1)], { p_client_uuid: "bill-1" }) })],
    ["a line total other than quantity times price", "LINE_TOTAL_MISMATCH", async () => {
      const l = await line(2, 1, 2);
      return { args: bill([{ ...l, line_total_minor: l.line_total_minor + 1 }]) };
    }],
    ["a batch that does not exist", "BATCH_NOT_FOUND", async () => ({ args: bill([{ ...(await line(2, 1, 1)), batch_id: randomUUID() }]) })],
    ["a batch of the other shop", "BATCH_NOT_FOUND", async () => ({ args: bill([{ ...(await line(2, 1, 1)), batch_id: await seedId("batch/second/1") }]) })],
    ["a batch of another product", "BATCH_PRODUCT_MISMATCH", async () => ({ args: bill([{ ...(await line(2, 1, 1)), product_id: await seedId("product/demo/3") }]) })],
    ["a customer that does not exist", "PARTY_NOT_FOUND", async () => ({ args: bill([await line(2, 1, 1)], { p_party_id: randomUUID(), p_paid_minor: 0, p_method: "other" }) })],
    ["a customer of the other shop", "PARTY_NOT_FOUND", async () => ({ args: bill([await line(2, 1, 1)], { p_party_id: await seedId("party/second/1"), p_paid_minor: 0, p_method: "other" }) })],
    ["a customer name of 121 characters", "FIELD_TOO_LONG", async () => ({ args: bill([await line(2, 1, 1)], { p_billing_name: "n".repeat(121) }) })],
    ["a remark of 301 characters", "FIELD_TOO_LONG", async () => ({ args: bill([await line(2, 1, 1)], { p_notes: "r".repeat(301) }) })],
    ["a short payment without a customer", "SHORT_PAID_NO_PARTY", async () => ({ args: bill([await line(2, 1, 2)], { p_paid_minor: 1 }) })],
    ["a viewer", "NOT_STAFF", async () => ({ who: ACCOUNTS.viewer, args: bill([await line(2, 1, 1)]) })],
    ["a member of another shop", "NOT_ORG_MEMBER", async () => ({ who: ACCOUNTS.secondCashier, args: bill([await line(2, 1, 1)]) })],
    ["an account without a shop", "NOT_ORG_MEMBER", async () => ({ who: ACCOUNTS.noMember, args: bill([await line(2, 1, 1)]) })],
  ];

  it.each(cases)("refuses %s with %s and stores nothing", async (_name, code, make) => {
    const { who, args } = await make();
    const client = who ? (await signedIn(who)).client : cashier;
    const stock = (await control(`row?table=batches&id=${await seedId("batch/demo/2/1")}`)).qty_remaining;
    const { data, error, status } = await client.rpc("ingest_offline_bill", args);
    expect(data).toBeNull();
    expect(status).toBe(400);
    expect(error?.code).toBe("P0001");
    expect(error?.message.startsWith(code)).toBe(true);
    if (typeof args.p_client_uuid === "string" && /^[0-9a-f-]{36}$/.test(args.p_client_uuid)) {
      expect(await storedBills(args.p_client_uuid)).toEqual([]);
    }
    expect((await control(`row?table=batches&id=${await seedId("batch/demo/2/1")}`)).qty_remaining).toBe(stock);
  });

  it("names the product after PRICE_MISMATCH when the shop's price has changed", async () => {
    const l = await line(1, 1, 1);
    await control("batch-price", { batchId: l.batch_id, priceMinor: l.unit_price_minor + 250 });
    try {
      const { error, status } = await cashier.rpc("ingest_offline_bill", bill([l]));
      expect(status).toBe(400);
      expect(error?.message).toBe("PRICE_MISMATCH:Paramol 500mg Tablet");
    } finally {
      await control("batch-price", { batchId: l.batch_id, priceMinor: l.unit_price_minor });
    }
  });

  it("refuses a discount from a cashier without the discount right by row-level security (403, 42501)", async () => {
    const client = (await signedIn(ACCOUNTS.noDiscount)).client;
    const l = await line(4, 1, 1);
    const refused = await client.rpc("ingest_offline_bill", bill([l], { p_discount_minor: 100, p_paid_minor: l.line_total_minor - 100 }));
    expect(refused.status).toBe(403);
    expect(refused.error?.code).toBe("42501");
    expect(refused.error?.message).toContain("row-level security");
    const plain = await client.rpc("ingest_offline_bill", bill([l]));
    expect(plain.error).toBeNull();
  });

  it("refuses unknown arguments as an unknown procedure (404, PGRST202)", async () => {
    const { status, error } = await cashier.rpc("ingest_offline_bill", { ...bill([await line(2, 1, 1)]), p_surprise: 1 });
    expect(status).toBe(404);
    expect(error?.code).toBe("PGRST202");
  });
});

describe("get_debtors", () => {
  it("reads the same rows in ranges as in one request, ordered by party_id, each owing more than 0", async () => {
    const full = await cashier.rpc("get_debtors", { p_org_id: ids.orgs.demo }).select("party_id,balance_minor").order("party_id").range(0, 999);
    expect(full.error).toBeNull();
    const rows = full.data as { party_id: string; balance_minor: number }[];
    expect(rows.length).toBeGreaterThan(5);
    expect(rows.every((r) => Number(r.balance_minor) > 0)).toBe(true);
    expect(rows.map((r) => r.party_id)).toEqual([...rows.map((r) => r.party_id)].sort());
    expect(rows.map((r) => r.party_id)).not.toContain(await seedId("party/demo/2")); // paid everything back

    const paged: typeof rows = [];
    for (let from = 0; ; from += 4) {
      const page = await cashier.rpc("get_debtors", { p_org_id: ids.orgs.demo }).select("party_id,balance_minor").order("party_id").range(from, from + 3);
      expect(page.error).toBeNull();
      paged.push(...(page.data as typeof rows));
      if ((page.data as typeof rows).length < 4) break;
    }
    expect(paged).toEqual(rows);
  });

  it("gives a member of another shop nothing for this shop, and its own shop's debtors", async () => {
    const second = (await signedIn(ACCOUNTS.secondCashier)).client;
    expect((await second.rpc("get_debtors", { p_org_id: ids.orgs.demo })).data).toEqual([]);
    const own = await second.rpc("get_debtors", { p_org_id: ids.orgs.second });
    expect(own.data).toEqual([{ party_id: await seedId("party/second/1"), balance_minor: 7700 }]);
  });
});
