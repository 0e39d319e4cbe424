// Printing a receipt again on the counter screen, against the SQL bridge double (the real store and
// outbox on an in-memory database) with fake timers; printing itself is a fake that records what
// the receipt block held when the page was printed. Also the shop's midnight in a cart.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { CounterScreen } from "../CounterScreen";
import { counterDeps, type CounterDeps } from "../counterDeps";
import { COUNTER_TEXT as T } from "../counterTexts";
import { testDataDeps } from "../../testing/dataDeps";
import { installSqlBridgeDouble, type SqlBridgeDouble } from "../../testing/sqlBridgeDouble";
import { listCounterBills, readReceiptBill } from "../../data/billHistory";
import { receiptTimeText } from "../receipt";
import { PRINT_KEY } from "./usePrintAgain";

const SHOP = "11111111-1111-4111-8111-111111111111";
const OTHER_SHOP = "11111111-1111-4111-8111-999999999999";
const P_PANADOL = "20000000-0000-4000-8000-000000000001";
const P_DISPRIN = "20000000-0000-4000-8000-000000000002";
const C_AHMED = "30000000-0000-4000-8000-000000000001";
// 23:50 on 15 December in the shop (UTC+5).
const NOW = Date.parse("2026-12-15T18:50:00.000Z");

let double: SqlBridgeDouble;
/** The receipt block's text at each print. */
let prints: string[];

function seed(db: SqlBridgeDouble["db"]): void {
  const at = "2026-01-01T00:00:00+00:00";
  db.prepare("INSERT INTO org (id, name, currency_code, timezone) VALUES (?, 'Shifa Pharmacy', 'PKR', 'Asia/Karachi')").run(SHOP);
  db.prepare("INSERT INTO local_meta (key, value) VALUES ('org_id', ?), ('auto_print', '0')").run(SHOP);
  const product = db.prepare("INSERT INTO products (id, org_id, name, salt, barcode, is_active, updated_at) VALUES (?, ?, ?, NULL, NULL, 1, ?)");
  product.run(P_PANADOL, SHOP, "Panadol 500mg", at);
  product.run(P_DISPRIN, SHOP, "Disprin", at);
  const batch = db.prepare(
    "INSERT INTO batches (id, org_id, product_id, batch_no, exp_date, qty_remaining, sale_price_minor, currency_code, is_active, updated_at) " +
      "VALUES (?, ?, ?, ?, ?, ?, ?, 'PKR', 1, ?)",
  );
  batch.run("b-pan", SHOP, P_PANADOL, "PA-01", "2027-01-31", 20, 1000, at);
  // Disprin: the first batch expires on the shop's 15 December, the next a year later.
  batch.run("b-dis-old", SHOP, P_DISPRIN, "DS-1", "2026-12-15", 2, 300, at);
  batch.run("b-dis-new", SHOP, P_DISPRIN, "DS-2", "2027-12-31", 5, 350, at);
  db.prepare(
    "INSERT INTO parties (id, org_id, type, name, phone, credit_limit_minor, is_active, updated_at) VALUES (?, ?, 'customer', 'Ahmed Ali', NULL, NULL, 1, ?)",
  ).run(C_AHMED, SHOP, at);
}

/** A bill saved earlier (another session), uploaded or not. */
function storedBill(no: string, createdAt: string, status: string, extra: { org?: string; party?: string; name?: string; invoice?: string } = {}) {
  const id = `50000000-0000-4000-8000-${no.replace(/\D/g, "").padStart(12, "0")}`;
  double.db
    .prepare(
      "INSERT INTO bills (id, org_id, provisional_no, party_id, payment_method, subtotal_minor, discount_minor, tax_minor, total_minor, " +
        "paid_minor, currency_code, status, created_at_utc, billing_name, notes, invoice_no) " +
        "VALUES (?, ?, ?, ?, ?, 2000, 0, 0, 2000, ?, 'PKR', ?, ?, ?, NULL, ?)",
    )
    .run(id, extra.org ?? SHOP, no, extra.party ?? null, extra.party ? "other" : "cash", extra.party ? 0 : 2000, status, createdAt, extra.name ?? null, extra.invoice ?? null);
  const line = double.db.prepare(
    "INSERT INTO bill_lines (id, bill_id, product_id, product_name, batch_id, batch_no, qty, unit_price_minor, line_total_minor, currency_code) " +
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'PKR')",
  );
  line.run(`${id}-2`, id, P_PANADOL, "Panadol 500mg", "b-pan", "PA-01", 1, 1000, 1000);
  line.run(`${id}-1`, id, P_DISPRIN, "Disprin", "b-dis-new", "DS-2", 2, 500, 1000);
  return id;
}

function testDeps(): CounterDeps {
  const base = counterDeps(testDataDeps());
  let n = 0;
  return {
    ...base,
    runSync: async () => ({ ok: true, pulled: 0, pushed: 0, rejectedBills: 0 }),
    isSyncInFlight: () => false,
    refreshNav: async () => undefined,
    printReceipt: async () => {
      prints.push(document.querySelector(".receipt-print")?.textContent ?? "");
    },
    backOffice: { session: async () => null, runPaneCommand: async () => null },
    nowMs: () => Date.now(),
    newBillId: () => `40000000-0000-4000-8000-${String(++n).padStart(12, "0")}`,
  };
}

async function advance(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function show() {
  render(<CounterScreen online={false} deps={testDeps()} />);
  await advance();
  await advance();
}

const searchBox = () => screen.getByPlaceholderText(T.searchPlaceholder) as HTMLInputElement;

async function addBySearch(text: string): Promise<void> {
  fireEvent.change(searchBox(), { target: { value: text } });
  await advance(150);
  await advance();
  fireEvent.keyDown(searchBox(), { key: "Enter" });
  await advance();
}

function cartShown(): string[] {
  return [...document.querySelectorAll(".cart-line")].map(
    (row) => `${row.querySelector(".line-batch")?.textContent ?? ""}×${row.getAttribute("data-qty")}`,
  );
}

async function saveBill(): Promise<void> {
  fireEvent.keyDown(document.activeElement ?? document.body, { key: "F9" });
  await advance();
  await advance();
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  vi.setSystemTime(NOW);
  double = installSqlBridgeDouble({ fallback: async () => null });
  seed(double.db);
  prints = [];
});

afterEach(() => {
  double.close();
  vi.useRealTimers();
});

describe("printing a receipt again", () => {
  it("prints the last bill with automatic printing off, then copies of it marked as reprints", async () => {
    await show();
    const printButton = screen.getByRole("button", { name: T.printReceipt });
    expect(printButton).toHaveProperty("disabled", true);
    expect(document.querySelector(".bill-hints")?.textContent).toContain(`${PRINT_KEY} ${T.hintPrint}`);

    await addBySearch("panadol");
    await saveBill();
    await advance(500);
    expect(prints).toEqual([]); // automatic printing is off

    fireEvent.click(printButton);
    await advance(100);
    expect(prints).toHaveLength(1);
    expect(prints[0]).toContain("Panadol 500mg");
    expect(prints[0]).not.toContain("Reprint");

    // The key, with the focus in a box: a copy, with the time of printing.
    vi.setSystemTime(Date.parse("2026-12-15T18:55:00.000Z"));
    fireEvent.keyDown(searchBox(), { key: PRINT_KEY });
    await advance(100);
    expect(prints).toHaveLength(2);
    const line = `Reprint · ${receiptTimeText("2026-12-15T18:55:00.000Z")}`;
    expect(prints[1]).toContain(line);
    expect(prints[1].replace(line, "")).toBe(prints[0]);
  });

  it("lists this counter's bills newest first, finds one by number and prints it again from the database", async () => {
    storedBill("P-7", "2026-12-14T09:00:00.000Z", "synced", { name: "Sara", invoice: "ANP-000123" });
    const older = storedBill("P-8", "2026-12-14T10:00:00.000Z", "rejected", { party: C_AHMED });
    storedBill("P-9", "2026-12-15T08:00:00.000Z", "pending");
    storedBill("X-1", "2026-12-15T09:00:00.000Z", "pending", { org: OTHER_SHOP });
    await show();

    fireEvent.click(screen.getByRole("button", { name: T.bills }));
    await advance();
    const dialog = screen.getByRole("dialog", { name: T.billsTitle });
    const rows = () => [...within(dialog).getAllByRole("row")].slice(1).map((row) => row.getAttribute("data-bill"));
    expect(rows()).toEqual(["P-9", "P-8", "P-7"]);
    const row8 = dialog.querySelector('[data-bill="P-8"]') as HTMLElement;
    expect(row8.textContent).toContain("Ahmed Ali");
    expect(row8.textContent).toContain("PKR 20.00");
    expect(row8.textContent).toContain(T.billReview);
    expect(dialog.querySelector('[data-bill="P-9"]')?.textContent).toContain(T.billWaiting);
    expect(dialog.querySelector('[data-bill="P-7"]')?.textContent).toContain(T.billUploaded);

    fireEvent.change(within(dialog).getByRole("searchbox"), { target: { value: "p-8" } });
    await advance(150);
    expect(rows()).toEqual(["P-8"]);
    fireEvent.change(within(dialog).getByRole("searchbox"), { target: { value: "000123" } });
    await advance(150);
    expect(rows()).toEqual(["P-7"]);
    fireEvent.change(within(dialog).getByRole("searchbox"), { target: { value: "P-77" } });
    await advance(150);
    expect(within(dialog).getByText(T.billsNoMatch)).toBeTruthy();
    fireEvent.change(within(dialog).getByRole("searchbox"), { target: { value: "" } });
    await advance();

    fireEvent.click(within(dialog).getByRole("button", { name: `${T.print} P-8` }));
    await advance();
    await advance(100);
    expect(prints).toHaveLength(1);
    const printed = prints[0];
    for (const piece of ["P-8", "Reprint · ", "Customer: Ahmed Ali", "Disprin", "DS-2", "Panadol 500mg", "PKR 20.00", "CREDIT"]) {
      expect(printed).toContain(piece);
    }
    // The lines in the order they were saved.
    expect(printed.indexOf("Panadol 500mg")).toBeLessThan(printed.indexOf("Disprin"));
    expect((await readReceiptBill(older, { openStore: testDataDeps().openStore }))?.lines.map((l) => l.product_name)).toEqual([
      "Panadol 500mg",
      "Disprin",
    ]);

    fireEvent.keyDown(dialog, { key: "Escape" });
    await advance();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("says so when the list cannot be read", async () => {
    expect(await listCounterBills("", { openStore: testDataDeps().openStore })).toEqual([]);
    await show();
    double.db.exec("DROP TABLE bill_lines");
    double.db.exec("ALTER TABLE bills RENAME TO bills_gone");
    fireEvent.click(screen.getByRole("button", { name: T.bills }));
    await advance();
    expect(within(screen.getByRole("dialog")).getByRole("alert").textContent).toMatch(/bills/);
  });
});

describe("the shop's midnight in the cart", () => {
  it("moves units off a batch that expires at the shop's midnight, before the bill is saved", async () => {
    await show();
    await addBySearch("disprin");
    await addBySearch("disprin");
    await addBySearch("disprin");
    expect(cartShown()).toEqual(["DS-1×2", "DS-2×1"]);

    // 00:00:05 on the 16th in the shop; still the 15th in UTC.
    await advance(10 * 60_000 + 5_000);
    expect(cartShown()).toEqual(["DS-2×3"]);
    await saveBill();
    const lines = double.db.prepare("SELECT batch_id, qty FROM bill_lines").all();
    expect(lines).toEqual([{ batch_id: "b-dis-new", qty: 3 }]);
  });
});
