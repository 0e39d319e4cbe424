// The bill outbox and the balance snapshot against the running stand-in (real PostgreSQL, the
// real ingest and debtors procedures, the real backend client), with the local store in the
// bridge double. Needs the stand-in started with HALVO_STANDIN_TEST=1.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { CartLine } from "./rows";
import { installSqlBridgeDouble, type SqlBridgeDouble } from "../testing/sqlBridgeDouble";
import { backendClient } from "./backend";
import { BATCH_COLUMNS, type BatchRow } from "./backendSchema";
import { checkCreditLimit, refreshPartyBalances } from "./balances";
import {
  getRejectedBills,
  parkReason,
  parkReasonText,
  pushPendingBills,
  retryParkedBill,
  saveOfflineBill,
  type SaveBillInput,
} from "./outbox";
import { upsertRows } from "./store";
import type { DataBackend, DataDeps } from "./deps";
import { testDataDeps } from "../testing/dataDeps";
import { control, seedId } from "../../tests/e2e/standin.ts";

const repoRoot = resolve(import.meta.dirname, "../..");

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
const CASHIER_EMAIL = "cashier@demo.halvo.test";
const INGEST_PATH = "/sb/rest/v1/rpc/ingest_offline_bill";

const DEMO = seedId("org/demo");
/** Seed customer 3: no credit limit. */
const OPEN_CUSTOMER = seedId("party/demo/3");
/** Seed customer 1: limit 5,000.00, and an opening balance. */
const LIMITED_CUSTOMER = seedId("party/demo/1");

interface ServerBill {
  client_uuid: string;
  invoice_no: string;
  provisional_no: string;
  payment_method: string;
  total_minor: number | string;
  paid_minor: number | string;
  cash_given_minor: number | string | null;
  party_id: string | null;
  lines: unknown[];
}

const serverBills = (clientUuid: string) => control<ServerBill[]>(`bills?clientUuid=${clientUuid}`);

let double: SqlBridgeDouble;
let batches: (BatchRow & { product_name: string })[];

async function readSellableBatches(): Promise<(BatchRow & { product_name: string })[]> {
  const { data, error } = await backendClient
    .from("batches")
    .select(BATCH_COLUMNS.join(","))
    .eq("is_active", true)
    .gt("qty_remaining", 50)
    .order("id")
    .limit(2);
  if (error) throw new Error(error.message);
  const rows = data as unknown as BatchRow[];
  const { data: products, error: productError } = await backendClient
    .from("products")
    .select("id,name")
    .in("id", rows.map((b) => b.product_id));
  if (productError) throw new Error(productError.message);
  const names = new Map((products as { id: string; name: string }[]).map((p) => [p.id, p.name]));
  return rows.map((b) => ({ ...b, product_name: names.get(b.product_id) ?? "" }));
}

function line(batch: BatchRow & { product_name: string }, qty: number): CartLine {
  return {
    productId: batch.product_id,
    productName: batch.product_name,
    batchId: batch.id,
    batchNo: batch.batch_no,
    qty,
    unitPriceMinor: batch.sale_price_minor,
  };
}

function sale(over: Partial<SaveBillInput> = {}): SaveBillInput {
  return {
    lines: [line(batches[0], 2), line(batches[1], 1)],
    discountRequestMinor: 0,
    paymentMethod: "cash",
    receivedMinor: 0,
    partyId: null,
    billingName: null,
    notes: null,
    ...over,
  };
}

function localBill(id: string): Record<string, unknown> {
  return double.db.prepare("SELECT * FROM bills WHERE id = ?").get(id) as Record<string, unknown>;
}

beforeAll(async () => {
  const { demoPassword } = JSON.parse(readFileSync(resolve(repoRoot, ".local/dev/standin.json"), "utf8")) as {
    demoPassword: string;
  };
  const { error } = await backendClient.auth.signInWithPassword({ email: CASHIER_EMAIL, password: demoPassword });
  if (error) throw new Error(`sign-in failed: ${error.message}`);
  // The ids computed here must be the seed's, or every test below would test nothing.
  const ids = await control<{ orgs: { demo: string } }>("ids");
  if (ids.orgs.demo !== DEMO) throw new Error(`the demo shop is ${ids.orgs.demo}, not ${DEMO}`);
});

afterAll(async () => {
  await backendClient.auth.signOut({ scope: "local" });
});

beforeEach(async () => {
  double = installSqlBridgeDouble();
  deps = realDeps();
  batches = await readSellableBatches();
  const store = await deps.openStore();
  await store.execute("INSERT INTO org (id, name, currency_code, timezone) VALUES ($1, 'Al-Noor Pharmacy', 'PKR', 'Asia/Karachi')", [
    DEMO,
  ]);
  await store.execute("INSERT INTO local_meta (key, value) VALUES ('org_id', $1)", [DEMO]);
  await upsertRows(store, "batches", BATCH_COLUMNS, batches.map((b) => ({ ...b, is_active: 1 })));
});

afterEach(async () => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  double.close();
});

describe("uploading bills to the stand-in", () => {
  it("uploads cash, card and credit bills once each, with the amounts the counter stored", async () => {
    const cash = await saveOfflineBill(sale({ receivedMinor: 1_000_000, billingName: "Walk-in", notes: "Dr. Khan" }), deps);
    const card = await saveOfflineBill(sale({ paymentMethod: "card", discountRequestMinor: 100 }), deps);
    const credit = await saveOfflineBill(sale({ paymentMethod: "udhaar", partyId: OPEN_CUSTOMER }), deps);

    expect(await pushPendingBills(DEMO, deps)).toEqual({ pushed: 3, pushedWithParty: 1, rejected: 0, remaining: 0 });

    for (const saved of [cash, card, credit]) {
      const [held, ...more] = await serverBills(saved.billId);
      expect(more).toEqual([]);
      const local = localBill(saved.billId);
      expect(local).toMatchObject({ status: "synced", invoice_no: held.invoice_no, balance_pending: 1 });
      expect(held).toMatchObject({ provisional_no: saved.provisionalNo, payment_method: saved.bill.payment_method });
      expect(Number(held.total_minor)).toBe(saved.bill.total_minor);
      expect(Number(held.paid_minor)).toBe(saved.bill.paid_minor);
      expect(held.lines).toHaveLength(2);
    }
    expect(Number((await serverBills(cash.billId))[0].cash_given_minor)).toBe(1_000_000);
    expect((await serverBills(credit.billId))[0]).toMatchObject({ party_id: OPEN_CUSTOMER, payment_method: "other" });
  });

  it("sends a bill again after its answer was lost, and the backend holds it once", async () => {
    const saved = await saveOfflineBill(sale(), deps);
    // The stand-in's own "drop" fault closes the connection before the call is handled, so the
    // answer is lost here instead: the request reaches the server and is handled, then the
    // client sees a network failure.
    const realFetch = globalThis.fetch;
    let dropped = 0;
    vi.stubGlobal("fetch", async (input: RequestInfo | URL, init?: RequestInit) => {
      const response = await realFetch(input, init);
      if (String(input instanceof Request ? input.url : input).includes(INGEST_PATH) && dropped++ === 0) {
        await response.arrayBuffer();
        throw new TypeError("fetch failed");
      }
      return response;
    });

    expect(await pushPendingBills(DEMO, deps)).toEqual({ pushed: 0, pushedWithParty: 0, rejected: 0, remaining: 1 });
    expect(localBill(saved.billId)).toMatchObject({ status: "pending", sync_attempts: 0 });
    const handled = await serverBills(saved.billId);
    expect(handled).toHaveLength(1); // the server did take it

    expect(await pushPendingBills(DEMO, deps)).toMatchObject({ pushed: 1, remaining: 0 });
    const after = await serverBills(saved.billId);
    expect(after).toHaveLength(1);
    expect(localBill(saved.billId)).toMatchObject({ status: "synced", invoice_no: handled[0].invoice_no });
  });

  it("parks a bill whose price changed online, reports it, and uploads it once the price is back", async () => {
    const batch = batches[1];
    const saved = await saveOfflineBill(sale(), deps);
    await control("batch-price", { batchId: batch.id, priceMinor: batch.sale_price_minor + 100 });
    try {
      expect(await pushPendingBills(DEMO, deps)).toEqual({ pushed: 0, pushedWithParty: 0, rejected: 1, remaining: 0 });
    } finally {
      await control("batch-price", { batchId: batch.id, priceMinor: batch.sale_price_minor });
    }
    const [parked] = await getRejectedBills(deps);
    expect(parked).toMatchObject({ id: saved.billId, sync_error: `PRICE_MISMATCH:${batch.product_name}` });
    expect(parkReasonText(parkReason(parked.sync_error))).toBe(
      `The price of ${batch.product_name} was changed online after this sale. Set the old price back, tap Try again, then change it.`,
    );
    expect(await serverBills(saved.billId)).toEqual([]);

    // The back office heard of it, once, and the bill is marked as reported.
    const reports = (await control<{ client_uuid: string; error: string; attempts: number; app_version: string }[]>("bill-problems")).filter((r) => r.client_uuid === saved.billId);
    expect(reports).toEqual([
      expect.objectContaining({ error: `PRICE_MISMATCH:${batch.product_name}`, attempts: 1, app_version: "unknown" }),
    ]);
    expect(localBill(saved.billId).reported_at).not.toBeNull();

    await retryParkedBill(saved.billId, deps);
    expect(await pushPendingBills(DEMO, deps)).toMatchObject({ pushed: 1, rejected: 0, remaining: 0 });
    expect(await serverBills(saved.billId)).toHaveLength(1);
  });

  it("stops at a 503 after one counted attempt, and counts nothing when the connection drops", async () => {
    const first = await saveOfflineBill(sale(), deps);
    const second = await saveOfflineBill(sale(), deps);

    await control("fail", { path: INGEST_PATH, status: 503 });
    expect(await pushPendingBills(DEMO, deps)).toEqual({ pushed: 0, pushedWithParty: 0, rejected: 0, remaining: 2 });
    expect(localBill(first.billId)).toMatchObject({ status: "pending", sync_attempts: 1 });
    expect(localBill(second.billId)).toMatchObject({ status: "pending", sync_attempts: 0 });

    await control("fail", { path: INGEST_PATH, drop: true });
    expect(await pushPendingBills(DEMO, deps)).toEqual({ pushed: 0, pushedWithParty: 0, rejected: 0, remaining: 2 });
    expect(localBill(first.billId)).toMatchObject({ sync_attempts: 1 });
    expect(localBill(second.billId)).toMatchObject({ sync_attempts: 0 });

    expect(await pushPendingBills(DEMO, deps)).toMatchObject({ pushed: 2, remaining: 0 });
    expect(localBill(first.billId)).toMatchObject({ status: "synced", sync_attempts: 0, sync_error: null });
  });
});

describe("the balance snapshot from the stand-in", () => {
  it("takes an uploaded credit bill into the snapshot and clears its mark", async () => {
    const store = await deps.openStore();
    await store.execute(
      "INSERT INTO parties (id, org_id, type, name, phone, credit_limit_minor, is_active, updated_at) " +
        "VALUES ($1, $2, 'customer', 'Ahmed Khan', NULL, 500000, 1, '2026-01-03T08:00:00+00:00')",
      [LIMITED_CUSTOMER, DEMO],
    );
    const credit = await saveOfflineBill(sale({ paymentMethod: "udhaar", partyId: LIMITED_CUSTOMER }), deps);
    await pushPendingBills(DEMO, deps);
    expect(localBill(credit.billId).balance_pending).toBe(1);

    await refreshPartyBalances(DEMO, deps);
    const row = double.db.prepare("SELECT balance_minor FROM party_balances WHERE party_id = ?").get(LIMITED_CUSTOMER) as {
      balance_minor: number;
    };
    expect(localBill(credit.billId).balance_pending).toBe(0);
    const ledger = await control<{ amount_minor: number | string }[]>(`ledger?party=${LIMITED_CUSTOMER}`);
    expect(row.balance_minor).toBe(ledger.reduce((sum, entry) => sum + Number(entry.amount_minor), 0));
    expect(row.balance_minor).toBeGreaterThanOrEqual(credit.bill.total_minor);
    // A customer who paid everything back (seed customer 2) has no row.
    expect(double.db.prepare("SELECT COUNT(*) AS n FROM party_balances WHERE party_id = ?").get(seedId("party/demo/2"))).toEqual({ n: 0 });

    // The limit check now counts the snapshot alone for this customer.
    // The stand-in keeps its ledger between runs, so the limit is set above what is owed now.
    const owed = row.balance_minor;
    const limit = owed + 50_000;
    await store.execute("UPDATE parties SET credit_limit_minor = $1 WHERE id = $2", [limit, LIMITED_CUSTOMER]);
    expect(await checkCreditLimit(LIMITED_CUSTOMER, limit - owed, deps)).toEqual({ ok: true });
    expect(await checkCreditLimit(LIMITED_CUSTOMER, limit - owed + 1, deps)).toMatchObject({ ok: false, owedMinor: owed });
  });

  it("keeps the previous snapshot when the download fails", async () => {
    const store = await deps.openStore();
    await store.execute(
      "INSERT INTO party_balances (party_id, org_id, balance_minor, synced_at) VALUES ($1, $2, 123, '2026-12-01T00:00:00.000Z')",
      [OPEN_CUSTOMER, DEMO],
    );
    await control("fail", { path: "/sb/rest/v1/rpc/get_debtors", status: 500 });
    await expect(refreshPartyBalances(DEMO, deps)).rejects.toThrow(/^get_debtors: injected failure \(500\)$/);
    expect(double.db.prepare("SELECT balance_minor FROM party_balances").all()).toEqual([{ balance_minor: 123 }]);
  });
});
