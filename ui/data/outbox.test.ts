import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { CartLine } from "./rows";
import { testDataDeps } from "ui/testing/dataDeps";
import { installSqlBridgeDouble, type SqlBridgeDouble } from "ui/testing/sqlBridgeDouble";
import { bridgePipeExecutable, installSqlBridgePipe } from "ui/testing/sqlBridgePipe";
import { RpcFakeBackend } from "ui/testing/rpcFakeBackend";
import { BILL_PROBLEM_URL } from "./backoffice";
import type { DataDeps } from "./deps";
import {
  MAX_PUSH_ATTEMPTS,
  NO_INVOICE_NO,
  NO_INVOICE_NO_LOG,
  PARKED_REPORT_FAILED_LOG,
  POS_SEQ_REPAIRED_LOG,
  buildIngestArgs,
  classifyPushError,
  countPendingBills,
  getRejectedBills,
  parkReason,
  parkReasonText,
  pushPendingBills,
  reportParkedBills,
  retryParkedBill,
  saveOfflineBill,
  type SaveBillInput,
} from "./outbox";

const SHOP = "11111111-1111-4111-8111-111111111111";
const OTHER_SHOP = "22222222-2222-4222-8222-222222222222";
const PARTY = "33333333-3333-4333-8333-333333333333";

type Double = SqlBridgeDouble;
let double: Double;
let backend: RpcFakeBackend;
/** How the fake shell answers the application version. */
let appVersionReply: () => Promise<string> = async () => "0.3.23";
/** Problem reports go to the back office through the dependencies' fetch; tests answer them here. */
let fetchFake: typeof fetch;
let deps: DataDeps;

// Ids are unique across every clock of a test, as the platform's random ones are.
let lastId = 0;

/** The test's dependencies with a clock starting at `start`. */
function clockAt(start = Date.parse("2026-12-15T04:05:00.000Z")): DataDeps {
  let tick = 0;
  return {
    ...deps,
    // Each save a second later, so "oldest first" is well defined.
    now: () => new Date(start + 1000 * tick++),
    uuid: () => `aaaaaaaa-0000-4000-8000-${String(++lastId).padStart(12, "0")}`,
  };
}

function seedShop(orgId = SHOP, currency = "PKR"): void {
  double.db
    .prepare("INSERT OR REPLACE INTO org (id, name, currency_code, timezone) VALUES (?, ?, ?, ?)")
    .run(orgId, "Demo Pharmacy", currency, "Asia/Karachi");
  double.db
    .prepare("INSERT OR REPLACE INTO local_meta (key, value) VALUES ('org_id', ?)")
    .run(orgId);
}

function seedBatch(id: string, qty: number, price: number, productId = "prod-1"): void {
  double.db
    .prepare(
      "INSERT OR REPLACE INTO batches (id, org_id, product_id, batch_no, exp_date, qty_remaining, sale_price_minor, " +
        "currency_code, is_active, updated_at) VALUES (?, ?, ?, ?, '2030-01-01', ?, ?, 'PKR', 1, '2026-01-01T00:00:00+00:00')",
    )
    .run(id, SHOP, productId, `B-${id}`, qty, price);
}

function line(qty: number, unitPriceMinor: number, batchId = "batch-1", productId = "prod-1"): CartLine {
  return { productId, productName: "Panadol 500mg", batchId, batchNo: `B-${batchId}`, qty, unitPriceMinor };
}

function cashSale(over: Partial<SaveBillInput> = {}): SaveBillInput {
  return {
    lines: [line(1, 450)],
    discountRequestMinor: 0,
    paymentMethod: "cash",
    receivedMinor: 0,
    partyId: null,
    billingName: null,
    notes: null,
    ...over,
  };
}

function bill(id: string): Record<string, unknown> {
  return double.db.prepare("SELECT * FROM bills WHERE id = ?").get(id) as Record<string, unknown>;
}

function meta(key: string): string | undefined {
  return (double.db.prepare("SELECT value FROM local_meta WHERE key = ?").get(key) as { value: string } | undefined)
    ?.value;
}

function count(table: string): number {
  return (double.db.prepare(`SELECT COUNT(*) AS n FROM ${table}`).get() as { n: number }).n;
}

/** A new run of the counter: a fresh store handle (opened and swept on first use). */
function newRun(): void {
  deps = testDataDeps({
    backend: backend.backend,
    fetch: (input, init) => fetchFake(input, init),
    appVersion: () => appVersionReply(),
  });
}

/** How the bridge under test is installed: the in-memory double unless a block says otherwise. */
let install: () => Promise<Double> = async () => installSqlBridgeDouble();

beforeEach(async () => {
  appVersionReply = async () => "0.3.23";
  lastId = 0;
  double = await install();
  backend = new RpcFakeBackend();
  fetchFake = vi.fn(async () => new Response("{}", { status: 200 }));
  newRun();
  seedShop();
  seedBatch("batch-1", 10, 450);
});

afterEach(() => {
  vi.restoreAllMocks();
  double.close();
});





describe("reportParkedBills", () => {
  async function parkTwo(): Promise<string[]> {
    const clock = clockAt();
    const ids = [(await saveOfflineBill(cashSale(), clock)).billId, (await saveOfflineBill(cashSale(), clock)).billId];
    double.db
      .prepare("UPDATE bills SET status = 'rejected', sync_error = 'NOT_STAFF: viewer', sync_attempts = 1")
      .run();
    return ids;
  }

  function replies(...statuses: number[]) {
    const fetchMock = vi.fn(async (_url: string, _init: RequestInit) => {
      const status = statuses.shift() ?? 200;
      return new Response(status === 204 ? null : "{}", { status });
    });
    fetchFake = fetchMock as unknown as typeof fetch;
    return fetchMock;
  }

  it("posts one report per unreported parked bill and marks each accepted one", async () => {
    const [first, second] = await parkTwo();
    const fetchMock = replies(200, 204);
    await reportParkedBills(SHOP, deps);

    expect(fetchMock).toHaveBeenCalledTimes(2);
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe(BILL_PROBLEM_URL);
    expect(init.method).toBe("POST");
    expect(init.headers).toEqual({ Authorization: "Bearer access-token", "Content-Type": "application/json" });
    expect(JSON.parse(String(init.body))).toEqual({
      clientUuid: first,
      provisionalNo: "P-1",
      error: "NOT_STAFF: viewer",
      attempts: 1,
      totalMinor: 450,
      currency: "PKR",
      appVersion: "0.3.23",
    });
    expect(bill(first).reported_at).toMatch(/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/);
    expect(bill(second).reported_at).not.toBeNull();

    // Reported bills are not sent again.
    await reportParkedBills(SHOP, deps);
    expect(fetchMock).toHaveBeenCalledTimes(2);
  });

  it("stops at a reply outside 200-299; the rest waits for the next run", async () => {
    const [first, second] = await parkTwo();
    const fetchMock = replies(500);
    await reportParkedBills(SHOP, deps);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect([bill(first).reported_at, bill(second).reported_at]).toEqual([null, null]);
  });

  it('sends "unknown" when the shell cannot tell its version, and nothing without a session', async () => {
    await parkTwo();
    appVersionReply = () => Promise.reject("unknown command app|version");
    const fetchMock = replies(200, 200);
    backend.accessToken = null;
    await reportParkedBills(SHOP, deps);
    expect(fetchMock).not.toHaveBeenCalled();

    backend.accessToken = "access-token";
    await reportParkedBills(SHOP, deps);
    expect(JSON.parse(String(fetchMock.mock.calls[0][1].body)).appVersion).toBe("unknown");
  });

  it("gives up on a report after 10 seconds with an error", async () => {
    await parkTwo();
    fetchFake = vi.fn(() => new Promise<Response>(() => undefined));
    vi.useFakeTimers();
    try {
      const report = reportParkedBills(SHOP, deps);
      const settled = expect(report).rejects.toThrow("timed out after 10000 ms");
      await vi.advanceTimersByTimeAsync(9_999);
      expect(bill((double.db.prepare("SELECT id FROM bills LIMIT 1").get() as { id: string }).id).reported_at).toBeNull();
      await vi.advanceTimersByTimeAsync(1);
      await settled;
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("classifyPushError", () => {
  it.each([
    [{ status: 0 }, "offline"],
    [{}, "offline"], // status absent counts as 0
    [{ status: 401, message: "PRICE_MISMATCH:x" }, "offline"],
    [{ status: 400, code: "PGRST301" }, "offline"],
    [{ status: 403, code: "42501" }, "refused"],
    [{ status: 400, message: "PRICE_MISMATCH:Panadol" }, "refused"],
    [{ status: 500, message: "SHORT_PAID_NO_PARTY" }, "refused"],
    [{ status: 400, message: "error: PRICE_MISMATCH" }, "failed"], // a refusal code counts only at the start
    [{ status: 500 }, "server-down"],
    [{ status: 503, code: "PGRST002" }, "server-down"],
    [{ status: 404, code: "PGRST202" }, "failed"],
    [{ status: 409 }, "failed"],
  ])("%j is %s", (error, kind) => {
    expect(classifyPushError(error)).toBe(kind);
  });
});

describe("parkReason", () => {
  it.each([
    ["PRICE_MISMATCH:Panadol", { reason: "price", item: "Panadol" }],
    ["PRICE_MISMATCH:", { reason: "price" }],
    ["PRICE_MISMATCH", { reason: "price" }],
    ["LINE_TOTAL_MISMATCH:x", { reason: "damaged" }],
    ["BATCH_NOT_FOUND", { reason: "itemGone" }],
    ["BATCH_PRODUCT_MISMATCH", { reason: "itemGone" }],
    ["PARTY_NOT_FOUND", { reason: "customerGone" }],
    ['new row violates row-level security policy for table "bills"', { reason: "role" }],
    ["NOT_STAFF", { reason: "viewer" }],
    ["NOT_ORG_MEMBER", { reason: "notMember" }],
    ["SHORT_PAID_NO_PARTY", { reason: "shortCash" }],
    ["FIELD_TOO_LONG", { reason: "tooLong" }],
    ["INVALID_QTY", { reason: "noItems" }],
    ["EMPTY_CART", { reason: "noItems" }],
    ["MISSING_CLIENT_UUID", { reason: "noItems" }],
    ["upstream unavailable", { reason: "other" }],
    ["", { reason: "other" }],
    [null, { reason: "other" }],
  ])("%j gives %j", (error, reason) => {
    expect(parkReason(error)).toEqual(reason);
  });

  it.each([
    [{ reason: "price", item: "Brufen $& 400" } as const, "The price of Brufen $& 400 was changed online after this sale. Set the old price back, tap Try again, then change it."],
    [{ reason: "price" } as const, "The price of  was changed online after this sale. Set the old price back, tap Try again, then change it."],
    [{ reason: "other" } as const, "The server would not take it after several tries."],
    [{ reason: "viewer" } as const, "This login can only view, not bill."],
  ])("shows %j as its text, the item taken literally", (reason, text) => {
    expect(parkReasonText(reason)).toBe(text);
  });
});

/**
 * The save and upload cases, run on the in-memory double and again on the shell's real SQL bridge
 * on a database file, so that the two cannot disagree unseen.
 */
function saveAndUploadCases(): void {
  describe("saveOfflineBill", () => {
    it("numbers bills from pos_seq: the first is P-1, then one more than the stored number", async () => {
      const clock = clockAt();
      expect((await saveOfflineBill(cashSale(), clock)).provisionalNo).toBe("P-1");
      expect((await saveOfflineBill(cashSale(), clock)).provisionalNo).toBe("P-2");
      expect(meta("pos_seq")).toBe("2");

      // One sequence per device: a switch to another shop does not restart it.
      double.db.prepare("UPDATE local_meta SET value = '41' WHERE key = 'pos_seq'").run();
      seedShop(OTHER_SHOP);
      const saved = await saveOfflineBill(cashSale(), clock);
      expect(saved.provisionalNo).toBe("P-42");
      expect(bill(saved.billId)).toMatchObject({ org_id: OTHER_SHOP, provisional_no: "P-42" });
    });

    // "pos_seq" lost or damaged while bills exist: the numbers go on after the highest bill of the
    // device (whatever its shop and the order its bills were saved in), and the log says so once.
    it.each<[string, string | null, string[], string, number]>([
      ["missing", null, ["P-7", "P-12", "P-9"], "P-13", 1],
      ["unreadable", "12abc", ["P-7", "P-12", "P-9"], "P-13", 1],
      ["empty", "", ["P-3"], "P-4", 1],
      ["behind the latest bill", "5", ["P-7", "P-12", "P-9"], "P-13", 1],
      ["behind an older bill only", "9", ["P-7", "P-12", "P-9"], "P-13", 1],
      ["ahead of every bill", "20", ["P-7", "P-12", "P-9"], "P-21", 0],
      ["missing, without bills", null, [], "P-1", 0],
      ["unreadable, without bills", "x", [], "P-1", 0],
      ["missing, with bills not numbered by this device", null, ["X-40", "P-", "P-4a"], "P-1", 1],
    ])("with pos_seq %s: after %j the next bill is %s", async (_label, stored, existing, next, logged) => {
      const log = vi.spyOn(console, "error").mockImplementation(() => undefined);
      const clock = clockAt();
      existing.forEach((no, i) => {
        double.db
          .prepare(
            "INSERT INTO bills (id, org_id, provisional_no, payment_method, subtotal_minor, discount_minor, tax_minor, " +
              "total_minor, paid_minor, currency_code, status, created_at_utc) VALUES (?, ?, ?, 'cash', 450, 0, 0, 450, 450, 'PKR', 'synced', ?)",
          )
          .run(`bbbbbbbb-0000-4000-8000-${String(i).padStart(12, "0")}`, i % 2 ? OTHER_SHOP : SHOP, no, `2026-12-1${i}T00:00:00.000Z`);
      });
      if (stored !== null) double.db.prepare("INSERT INTO local_meta (key, value) VALUES ('pos_seq', ?)").run(stored);
      const repairs = () => log.mock.calls.filter(([first]) => first === POS_SEQ_REPAIRED_LOG).length;

      const saved = await saveOfflineBill(cashSale(), clock);
      expect(saved.provisionalNo).toBe(next);
      expect(meta("pos_seq")).toBe(next.slice(2));
      expect(repairs()).toBe(logged);
      // From there on the stored number leads again, without another word in the log.
      expect((await saveOfflineBill(cashSale(), clock)).provisionalNo).toBe(`P-${Number(next.slice(2)) + 1}`);
      expect(repairs()).toBe(logged);
    });

    it("never gives two concurrent saves the same number", async () => {
      const clock = clockAt();
      const saves = await Promise.all([saveOfflineBill(cashSale(), clock), saveOfflineBill(cashSale(), clock)]);
      expect(saves.map((s) => s.provisionalNo).sort()).toEqual(["P-1", "P-2"]);
    });

    it("stores a credit sale as method other, with the customer, nothing paid and no name", async () => {
      const saved = await saveOfflineBill(
        cashSale({ paymentMethod: "udhaar", partyId: PARTY, billingName: "Typed name", notes: " needs receipt " }),
        clockAt(),
      );
      expect(bill(saved.billId)).toMatchObject({
        payment_method: "other",
        party_id: PARTY,
        total_minor: 450,
        paid_minor: 0,
        billing_name: null,
        notes: "needs receipt",
        cash_given_minor: null,
        change_minor: null,
        status: "pending",
        sync_attempts: 0,
        balance_pending: 0,
      });
      expect(buildIngestArgs(saved.bill, saved.lines)).toMatchObject({ p_method: "other", p_paid_minor: 0, p_party_id: PARTY });
    });

    it.each([
      ["cash with change", 500, { paid_minor: 450, cash_given_minor: 500, change_minor: 50 }, 500],
      ["cash with nothing received", 0, { paid_minor: 450, cash_given_minor: null, change_minor: null }, undefined],
    ])("stores %s and sends the cash given only when there is some", async (_label, received, stored, sent) => {
      const saved = await saveOfflineBill(cashSale({ receivedMinor: received }), clockAt());
      expect(bill(saved.billId)).toMatchObject(stored);
      expect(buildIngestArgs(saved.bill, saved.lines).p_cash_given_minor).toBe(sent);
    });

    it("stores every column of the record and the lines in cart order", async () => {
      seedBatch("batch-2", 5, 300, "prod-2");
      const saved = await saveOfflineBill(
        cashSale({ lines: [line(2, 450), line(1, 300, "batch-2", "prod-2")], receivedMinor: 2_000, billingName: "Ahmed" }),
        clockAt(),
      );
      expect(bill(saved.billId)).toMatchObject(saved.bill);
      const lines = double.db.prepare("SELECT * FROM bill_lines WHERE bill_id = ? ORDER BY rowid").all(saved.billId);
      expect(lines).toEqual(saved.lines);
    });

    it("makes two line rows and two stock decrements for one product from two batches, never below 0", async () => {
      seedBatch("batch-old", 2, 450);
      seedBatch("batch-new", 10, 450);
      double.db.prepare("UPDATE batches SET qty_remaining = 1 WHERE id = 'batch-old'").run(); // stale since the cart was filled
      const saved = await saveOfflineBill(
        cashSale({ lines: [line(2, 450, "batch-old"), line(3, 450, "batch-new")] }),
        clockAt(),
      );
      const lines = double.db.prepare("SELECT batch_id, qty, product_id FROM bill_lines WHERE bill_id = ?").all(saved.billId);
      expect(lines).toEqual([
        { batch_id: "batch-old", qty: 2, product_id: "prod-1" },
        { batch_id: "batch-new", qty: 3, product_id: "prod-1" },
      ]);
      const stock = Object.fromEntries(
        (double.db.prepare("SELECT id, qty_remaining FROM batches").all() as { id: string; qty_remaining: number }[]).map(
          (b) => [b.id, b.qty_remaining],
        ),
      );
      expect(stock).toMatchObject({ "batch-old": 0, "batch-new": 7 });
    });

    it.each([
      ["no shop downloaded yet", () => double.db.prepare("DELETE FROM org").run(), cashSale(), "no-org-synced"],
      ["cash short without a customer", () => undefined, cashSale({ receivedMinor: 100 }), "SHORT_PAID_NO_PARTY"],
      ["credit without a customer", () => undefined, cashSale({ paymentMethod: "udhaar" }), "SHORT_PAID_NO_PARTY"],
      ["an empty cart", () => undefined, cashSale({ lines: [] }), "EMPTY_CART"],
      ["a quantity that is not a positive whole number", () => undefined, cashSale({ lines: [line(1.5, 450)] }), "INVALID_QTY"],
    ])("refuses %s and stores nothing", async (_label, arrange, input, message) => {
      arrange();
      await expect(saveOfflineBill(input, clockAt())).rejects.toThrow(message);
      expect(count("bills")).toBe(0);
      expect(count("bill_lines")).toBe(0);
      expect(meta("pos_seq")).toBeUndefined();
      expect(double.db.prepare("SELECT qty_remaining FROM batches WHERE id = 'batch-1'").get()).toEqual({ qty_remaining: 10 });
    });
  });
  describe("a save interrupted between any two of its statements", () => {
    // The save's statements: shop, pos_seq read, the bills' numbers (the first save of a run reads
    // them), pos_seq write, lines, bill row, one decrement per line.
    const lines = [line(1, 450), line(2, 450)];
    const steps = Array.from({ length: 8 }, (_, i) => i + 1);
    const cases = steps.flatMap((step) => [
      // One statement fails and the counter goes on.
      [step, { mode: "once", when: "before" }] as const,
      // The program dies at this statement: before it runs, or after it committed but before the answer came back.
      [step, { mode: "crash", when: "before" }] as const,
      [step, { mode: "crash", when: "after" }] as const,
    ]);

    it.each(cases)("statement %i failing (%j) loses no bill and leaves nothing the next open does not repair", async (step, how) => {
      vi.spyOn(console, "error").mockImplementation(() => undefined);
      await deps.openStore(); // the open's own statements are not the save's
      double.failAt(step, { ...how, message: "disk I/O error" });
      const outcome = await saveOfflineBill(cashSale({ lines }), clockAt()).then(
        (saved) => ({ saved }),
        (error: unknown) => ({ error }),
      );

      const bills = double.db.prepare("SELECT id FROM bills").all() as { id: string }[];
      if ("saved" in outcome) {
        // Reported as saved: the bill and all its lines are there, whatever happened to the stock copy.
        expect(bills).toEqual([{ id: outcome.saved.billId }]);
      } else if (how.mode === "once") {
        // Reported as failed while the counter runs on: the cashier still has the cart, and no
        // bill row exists that would be uploaded beside the one saved next.
        expect(bills).toEqual([]);
      }
      for (const { id } of bills) {
        const stored = double.db.prepare("SELECT COUNT(*) AS n FROM bill_lines WHERE bill_id = ?").get(id) as { n: number };
        expect(stored.n).toBe(2);
      }

      // The next run of the counter: a fresh open sweeps lines left without their bill.
      double.recover();
      newRun();
      await deps.openStore();
      const orphans = double.db
        .prepare("SELECT COUNT(*) AS n FROM bill_lines WHERE bill_id NOT IN (SELECT id FROM bills)")
        .get() as { n: number };
      expect(orphans.n).toBe(0);

      // The next bill gets a number never used before, and everything stored uploads.
      await saveOfflineBill(cashSale({ lines }), clockAt(Date.parse("2026-12-16T00:00:00Z")));
      const numbers = (double.db.prepare("SELECT provisional_no FROM bills").all() as { provisional_no: string }[]).map(
        (b) => b.provisional_no,
      );
      expect(new Set(numbers).size).toBe(numbers.length);
      expect(await pushPendingBills(SHOP, deps)).toMatchObject({ pushed: bills.length + 1, remaining: 0 });
    });
  });
  describe("pushPendingBills", () => {
    async function saveThree(): Promise<string[]> {
      const clock = clockAt();
      const ids: string[] = [];
      for (let i = 0; i < 3; i++) ids.push((await saveOfflineBill(cashSale(), clock)).billId);
      return ids;
    }

    it("uploads waiting bills oldest first with their ingest arguments and marks them synced", async () => {
      const clock = clockAt();
      const card = await saveOfflineBill(cashSale({ paymentMethod: "card", billingName: "   ", notes: "" }), clock);
      const credit = await saveOfflineBill(cashSale({ paymentMethod: "udhaar", partyId: PARTY }), clock);
      const cash = await saveOfflineBill(cashSale({ receivedMinor: 500, billingName: "Ahmed", notes: "Dr. Khan" }), clock);

      const result = await pushPendingBills(SHOP, deps);
      expect(result).toEqual({ pushed: 3, pushedWithParty: 1, rejected: 0, remaining: 0 });

      const bodies = backend.callsTo("ingest_offline_bill").map((c) => c.body);
      expect(bodies.map((b) => b.p_client_uuid)).toEqual([card.billId, credit.billId, cash.billId]);
      // Members in their fixed order; the optional ones only when they have a value.
      expect(Object.keys(bodies[0])).toEqual([
        "p_org_id", "p_client_uuid", "p_lines", "p_discount_minor", "p_method", "p_paid_minor", "p_party_id",
        "p_created_at", "p_provisional_no",
      ]);
      expect(bodies[0]).toEqual({
        p_org_id: SHOP,
        p_client_uuid: card.billId,
        p_lines: [
          { product_id: "prod-1", batch_id: "batch-1", product_name: "Panadol 500mg", qty: 1, unit_price_minor: 450, line_total_minor: 450 },
        ],
        p_discount_minor: 0,
        p_method: "card",
        p_paid_minor: 450,
        p_party_id: null,
        p_created_at: "2026-12-15T04:05:00.000Z",
        p_provisional_no: "P-1",
      });
      expect(bodies[1]).toMatchObject({ p_method: "other", p_paid_minor: 0, p_party_id: PARTY });
      expect(Object.keys(bodies[2]).slice(-3)).toEqual(["p_billing_name", "p_notes", "p_cash_given_minor"]);
      expect(bodies[2]).toMatchObject({ p_billing_name: "Ahmed", p_notes: "Dr. Khan", p_cash_given_minor: 500 });

      expect(bill(card.billId)).toMatchObject({
        status: "synced",
        invoice_no: "INV-1",
        sync_error: null,
        sync_attempts: 0,
        balance_pending: 1,
      });
      expect(await countPendingBills(deps)).toBe(0);
    });

    it("parks a refused bill at once with the backend's message and its reason", async () => {
      const [first, second] = await saveThree();
      backend.fail("ingest_offline_bill", { kind: "status", status: 400, code: "P0001", message: "PRICE_MISMATCH:Panadol 500mg" });

      expect(await pushPendingBills(SHOP, deps)).toEqual({ pushed: 2, pushedWithParty: 0, rejected: 1, remaining: 0 });
      expect(bill(first)).toMatchObject({ status: "rejected", sync_error: "PRICE_MISMATCH:Panadol 500mg", sync_attempts: 1 });
      expect(bill(second)).toMatchObject({ status: "synced" });

      const parked = await getRejectedBills(deps);
      expect(parked).toEqual([
        {
          id: first,
          provisional_no: "P-1",
          total_minor: 450,
          currency_code: "PKR",
          sync_error: "PRICE_MISMATCH:Panadol 500mg",
          created_at_utc: "2026-12-15T04:05:00.000Z",
        },
      ]);
      expect(parkReasonText(parkReason(parked[0].sync_error))).toBe(
        "The price of Panadol 500mg was changed online after this sale. Set the old price back, tap Try again, then change it.",
      );
    });

    it("parks at once on a row-level security refusal (code 42501)", async () => {
      const [first] = await saveThree();
      backend.fail("ingest_offline_bill", {
        kind: "status",
        status: 403,
        code: "42501",
        message: 'new row violates row-level security policy for table "bills"',
      });
      await pushPendingBills(SHOP, deps);
      expect(bill(first)).toMatchObject({ status: "rejected", sync_attempts: 1 });
      expect(parkReason(bill(first).sync_error as string).reason).toBe("role");
    });

    it("keeps a bill waiting through four counted failures and parks it on the fifth", async () => {
      const id = (await saveOfflineBill(cashSale(), clockAt())).billId;
      const badRequest = { kind: "status", status: 400, code: "22P02", message: "invalid input syntax" } as const;
      for (let attempt = 1; attempt < MAX_PUSH_ATTEMPTS; attempt++) {
        backend.fail("ingest_offline_bill", badRequest);
        expect(await pushPendingBills(SHOP, deps)).toEqual({ pushed: 0, pushedWithParty: 0, rejected: 0, remaining: 1 });
        expect(bill(id)).toMatchObject({ status: "pending", sync_attempts: attempt, sync_error: "invalid input syntax" });
      }
      backend.fail("ingest_offline_bill", badRequest);
      expect(await pushPendingBills(SHOP, deps)).toEqual({ pushed: 0, pushedWithParty: 0, rejected: 1, remaining: 0 });
      expect(bill(id)).toMatchObject({ status: "rejected", sync_attempts: 5 });
      expect(parkReason(bill(id).sync_error as string)).toEqual({ reason: "other" });
    });

    it("goes on with the next bill after a counted failure", async () => {
      const [first, second, third] = await saveThree();
      backend.fail("ingest_offline_bill", { kind: "status", status: 409, message: "conflict" });
      expect(await pushPendingBills(SHOP, deps)).toEqual({ pushed: 2, pushedWithParty: 0, rejected: 0, remaining: 1 });
      expect(bill(first)).toMatchObject({ status: "pending", sync_attempts: 1 });
      expect([bill(second).status, bill(third).status]).toEqual(["synced", "synced"]);
    });

    it("stops at a 503 after counting one attempt on that bill; the others are not tried", async () => {
      const [first, second, third] = await saveThree();
      backend.fail("ingest_offline_bill", { kind: "status", status: 503, message: "upstream unavailable" });
      expect(await pushPendingBills(SHOP, deps)).toEqual({ pushed: 0, pushedWithParty: 0, rejected: 0, remaining: 3 });
      expect(backend.callsTo("ingest_offline_bill")).toHaveLength(1);
      expect(bill(first)).toMatchObject({ status: "pending", sync_attempts: 1, sync_error: "upstream unavailable" });
      expect(bill(second)).toMatchObject({ sync_attempts: 0, sync_error: null });
      expect(bill(third)).toMatchObject({ sync_attempts: 0, sync_error: null });
    });

    it.each([
      ["no connection (status 0)", { kind: "network" } as const],
      ["a refused token (401)", { kind: "status", status: 401, message: "JWT expired" } as const],
      ["a token error of the REST interface (PGRST301)", { kind: "status", status: 400, code: "PGRST301", message: "JWT invalid" } as const],
    ])("stops at %s and counts nothing", async (_label, fault) => {
      const ids = await saveThree();
      backend.fail("ingest_offline_bill", fault);
      expect(await pushPendingBills(SHOP, deps)).toEqual({ pushed: 0, pushedWithParty: 0, rejected: 0, remaining: 3 });
      expect(backend.callsTo("ingest_offline_bill")).toHaveLength(1);
      for (const id of ids) expect(bill(id)).toMatchObject({ status: "pending", sync_attempts: 0, sync_error: null });
    });

    it.each<[string, unknown]>([
      ["no invoice number", {}],
      ["a null invoice number", { invoice_no: null }],
      ["an empty invoice number", { invoice_no: "  " }],
      ["no body at all", null],
    ])("keeps a bill answered as taken but with %s waiting, counts the attempt and logs the answer", async (_label, answer) => {
      const log = vi.spyOn(console, "error").mockImplementation(() => undefined);
      const [first, second] = (await saveThree()).slice(0, 2);
      backend.fail("ingest_offline_bill", { kind: "answer", body: answer });
      expect(await pushPendingBills(SHOP, deps)).toEqual({ pushed: 2, pushedWithParty: 0, rejected: 0, remaining: 1 });
      expect(bill(first)).toMatchObject({
        status: "pending",
        invoice_no: null,
        sync_attempts: 1,
        sync_error: NO_INVOICE_NO,
        balance_pending: 0,
      });
      expect(bill(second)).toMatchObject({ status: "synced", invoice_no: "INV-2" });
      expect(log).toHaveBeenCalledWith(NO_INVOICE_NO_LOG, JSON.stringify(answer));
      // The next run sends it again; the backend answers it as the bill it already holds.
      expect(await pushPendingBills(SHOP, deps)).toMatchObject({ pushed: 1, remaining: 0 });
      expect(bill(first)).toMatchObject({ status: "synced", invoice_no: "INV-1", sync_attempts: 0, sync_error: null });
      expect(backend.bills.size).toBe(3);
    });

    it("sends a bill again after a lost answer, and the backend holds it once", async () => {
      const id = (await saveOfflineBill(cashSale(), clockAt())).billId;
      backend.fail("ingest_offline_bill", { kind: "lost-answer" });
      expect(await pushPendingBills(SHOP, deps)).toMatchObject({ pushed: 0, remaining: 1 });
      expect(bill(id)).toMatchObject({ status: "pending", sync_attempts: 0 });

      expect(await pushPendingBills(SHOP, deps)).toMatchObject({ pushed: 1, remaining: 0 });
      expect(backend.callsTo("ingest_offline_bill").map((c) => c.body.p_client_uuid)).toEqual([id, id]);
      expect(backend.bills.size).toBe(1);
      expect(bill(id)).toMatchObject({ status: "synced", invoice_no: "INV-1" });
    });

    it("neither counts nor uploads the bills of a shop the device no longer serves", async () => {
      const old = (await saveOfflineBill(cashSale(), clockAt())).billId;
      seedShop(OTHER_SHOP);
      seedBatch("batch-1", 10, 450);
      const current = (await saveOfflineBill(cashSale(), clockAt())).billId;

      expect(await countPendingBills(deps)).toBe(1);
      expect(await pushPendingBills(OTHER_SHOP, deps)).toEqual({ pushed: 1, pushedWithParty: 0, rejected: 0, remaining: 0 });
      expect(backend.callsTo("ingest_offline_bill").map((c) => c.body.p_client_uuid)).toEqual([current]);
      expect(bill(old)).toMatchObject({ status: "pending", org_id: SHOP });
    });

    it("lets store errors end the run", async () => {
      await saveThree();
      double.failAt(1, { message: "database is locked" });
      await expect(pushPendingBills(SHOP, deps)).rejects.toThrow("database is locked");
    });

    it("logs a failed problem report and still gives its counts", async () => {
      const [first] = await saveThree();
      backend.fail("ingest_offline_bill", { kind: "status", status: 400, message: "EMPTY_CART" });
      fetchFake = vi.fn(async () => Promise.reject(new TypeError("fetch failed")));
      const log = vi.spyOn(console, "error").mockImplementation(() => undefined);
      expect(await pushPendingBills(SHOP, deps)).toEqual({ pushed: 2, pushedWithParty: 0, rejected: 1, remaining: 0 });
      expect(log).toHaveBeenCalledWith(PARKED_REPORT_FAILED_LOG, expect.any(TypeError));
      expect(bill(first).reported_at).toBeNull();
    });
  });
  describe("retryParkedBill", () => {
    it("queues a parked bill again and leaves a bill in any other state alone", async () => {
      const clock = clockAt();
      const parked = (await saveOfflineBill(cashSale(), clock)).billId;
      const synced = (await saveOfflineBill(cashSale(), clock)).billId;
      backend.fail("ingest_offline_bill", { kind: "status", status: 400, message: "BATCH_NOT_FOUND" });
      await pushPendingBills(SHOP, deps);
      double.db.prepare("UPDATE bills SET reported_at = '2026-12-15T05:00:00.000Z' WHERE id = ?").run(parked);
      const syncedBefore = bill(synced);

      await retryParkedBill(synced, deps);
      expect(bill(synced)).toEqual(syncedBefore);

      await retryParkedBill(parked, deps);
      expect(bill(parked)).toMatchObject({ status: "pending", sync_error: null, sync_attempts: 0, reported_at: null });
      expect(await getRejectedBills(deps)).toEqual([]);
      expect(await pushPendingBills(SHOP, deps)).toMatchObject({ pushed: 1, remaining: 0 });
    });
  });
  describe("a save repeated with the same bill id", () => {
    const ID = "dddddddd-0000-4000-8000-000000000001";
    const twoLines = () => [line(1, 450), line(2, 450, "batch-2", "prod-2")];
    const stock = () =>
      Object.fromEntries(
        (double.db.prepare("SELECT id, qty_remaining FROM batches ORDER BY id").all() as { id: string; qty_remaining: number }[]).map(
          (b) => [b.id, b.qty_remaining],
        ),
      );
    const linesOf = (id: string) => (double.db.prepare("SELECT COUNT(*) AS n FROM bill_lines WHERE bill_id = ?").get(id) as { n: number }).n;

    beforeEach(() => {
      seedBatch("batch-2", 10, 450, "prod-2");
    });

    // A first save with a bill id makes nine statements: the look-up of the id, the shop and
    // "pos_seq" reads, the "pos_seq" write, the clean-up of stray lines, the lines, the bill row and
    // one stock decrement per line. Each one in turn commits and then reports a failure (a lost
    // answer), or fails before it runs.
    const cases = Array.from({ length: 9 }, (_, i) => i + 1).flatMap((step) => [
      [step, "after"] as const,
      [step, "before"] as const,
    ]);

    it.each(cases)("statement %i failing %s it runs, then the same save again: one bill, its lines once, one upload", async (step, when) => {
      vi.spyOn(console, "error").mockImplementation(() => undefined);
      await deps.openStore();
      const start = double.statements().length;
      double.failAt(step, { when, message: "disk I/O error" });
      const first = await saveOfflineBill(cashSale({ lines: twoLines(), billId: ID }), clockAt()).catch(() => null);
      const failed = double.statements()[start + step - 1];

      const again = await saveOfflineBill(cashSale({ lines: twoLines(), billId: ID }), clockAt(Date.parse("2026-12-15T05:00:00Z")));
      expect(count("bills")).toBe(1);
      expect(linesOf(ID)).toBe(2);
      expect(again.billId).toBe(ID);
      expect(again.provisionalNo).toBe(bill(ID).provisional_no);
      expect(again.lines.map((l) => [l.batch_id, l.qty])).toEqual([["batch-1", 1], ["batch-2", 2]]);
      if (first !== null) expect(again).toEqual(first);

      // Each batch is lowered once. A decrement that failed before it ran is only logged (the next
      // download corrects the copy); it is never made up by lowering twice.
      const skipped = when === "before" && failed.query!.startsWith("UPDATE batches") ? String(failed.values![1]) : null;
      expect(stock()).toEqual({ "batch-1": skipped === "batch-1" ? 10 : 9, "batch-2": skipped === "batch-2" ? 10 : 8 });

      expect(await pushPendingBills(SHOP, deps)).toMatchObject({ pushed: 1, remaining: 0 });
      const sent = backend.callsTo("ingest_offline_bill");
      expect(sent.map((c) => c.body.p_client_uuid)).toEqual([ID]);
      expect(sent[0].body.p_lines).toHaveLength(2);
    });

    it("stores one bill when the same save is asked for twice at once, and a new id makes a new bill", async () => {
      const clock = clockAt();
      const [a, b] = await Promise.all([
        saveOfflineBill(cashSale({ billId: ID }), clock),
        saveOfflineBill(cashSale({ billId: ID }), clock),
      ]);
      expect(b).toEqual(a);
      expect(count("bills")).toBe(1);
      expect(stock()["batch-1"]).toBe(9);
      const next = await saveOfflineBill(cashSale({ billId: "dddddddd-0000-4000-8000-000000000002" }), clock);
      expect(next.provisionalNo).toBe("P-2");
      expect(count("bills")).toBe(2);
    });

    it.each(["", "not-a-uuid", `${ID}'--`, ID.slice(1)])("refuses the bill id %j and stores nothing", async (billId) => {
      await expect(saveOfflineBill(cashSale({ billId }), clockAt())).rejects.toThrow("invalid bill id");
      expect(count("bills")).toBe(0);
      expect(meta("pos_seq")).toBeUndefined();
    });
  });
  describe("the upload's order and its client failures", () => {
    it("lists two parked bills newest first", async () => {
      const clock = clockAt();
      const ids: string[] = [];
      for (let i = 0; i < 3; i++) ids.push((await saveOfflineBill(cashSale(), clock)).billId);
      backend.fail(
        "ingest_offline_bill",
        { kind: "status", status: 400, message: "BATCH_NOT_FOUND" },
        { kind: "pass" },
        { kind: "status", status: 400, message: "PARTY_NOT_FOUND" },
      );
      expect(await pushPendingBills(SHOP, deps)).toMatchObject({ pushed: 1, rejected: 2 });
      expect((await getRejectedBills(deps)).map((b) => [b.id, b.provisional_no, b.sync_error])).toEqual([
        [ids[2], "P-3", "PARTY_NOT_FOUND"],
        [ids[0], "P-1", "BATCH_NOT_FOUND"],
      ]);
    });

    // A client that raises instead of answering gives no status, which counts as 0: the request did
    // not reach the backend. Like a lost connection, nothing is counted and the upload stops.
    it.each<[string, () => unknown]>([
      ["throws before sending", () => {
        throw new TypeError("Converting circular structure to JSON");
      }],
      ["rejects without an answer", () => Promise.reject(new Error("client closed"))],
    ])("a client that %s counts no attempt and leaves the bills behind untried", async (_case, rpc) => {
      const clock = clockAt();
      for (let i = 0; i < 3; i++) await saveOfflineBill(cashSale(), clock);
      const calls = vi.fn(rpc);
      deps = { ...deps, backend: { ...deps.backend, rpc: calls as unknown as typeof deps.backend.rpc } };
      expect(await pushPendingBills(SHOP, deps)).toEqual({ pushed: 0, pushedWithParty: 0, rejected: 0, remaining: 3 });
      expect(calls).toHaveBeenCalledTimes(1);
      expect(double.db.prepare("SELECT DISTINCT status, sync_attempts, sync_error FROM bills").all()).toEqual([
        { status: "pending", sync_attempts: 0, sync_error: null },
      ]);
    });
  });
}

saveAndUploadCases();

describe("through the shell's SQL bridge on a database file", () => {
  beforeAll(() => {
    const executable = bridgePipeExecutable();
    if (executable === null) throw new Error("halvo_bench_bridge_pipe is not built: run make build first");
    install = () => installSqlBridgePipe(executable);
  });
  afterAll(() => {
    install = async () => installSqlBridgeDouble();
  });
  saveAndUploadCases();
});
