// The bill and its save sequence without the screen: the real store, outbox and balance code on the
// SQL bridge double; the bill id generator is a counter so repeated attempts can be compared.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BillingControl, type BillingDeps } from "./billing";
import { counterDeps, type CounterDeps } from "./counterDeps";
import { COUNTER_TEXT as T } from "./counterTexts";
import { testDataDeps } from "../testing/dataDeps";
import { installSqlBridgeDouble, type SqlBridgeDouble } from "../testing/sqlBridgeDouble";

const SHOP = "11111111-1111-4111-8111-111111111111";
const P_PANADOL = "20000000-0000-4000-8000-000000000001";
const P_BRUFEN = "20000000-0000-4000-8000-000000000002";
const C_AHMED = "30000000-0000-4000-8000-000000000001";

let double: SqlBridgeDouble;
let base: CounterDeps;
let nextId = 0;

function seed(db: SqlBridgeDouble["db"]): void {
  const at = "2026-01-01T00:00:00+00:00";
  db.prepare("INSERT INTO org (id, name, currency_code, timezone) VALUES (?, 'Al-Noor Test Pharmacy', 'PKR', 'Asia/Karachi')").run(SHOP);
  db.prepare("INSERT INTO local_meta (key, value) VALUES ('org_id', ?)").run(SHOP);
  const product = db.prepare("INSERT INTO products (id, org_id, name, salt, is_active, updated_at) VALUES (?, ?, ?, ?, 1, ?)");
  product.run(P_PANADOL, SHOP, "Panadol 500mg", "Paracetamol", at);
  product.run(P_BRUFEN, SHOP, "Brufen 400mg", "Ibuprofen", at);
  const batch = db.prepare(
    "INSERT INTO batches (id, org_id, product_id, batch_no, exp_date, qty_remaining, sale_price_minor, currency_code, is_active, updated_at) " +
      "VALUES (?, ?, ?, ?, '2099-01-01', ?, ?, 'PKR', 1, ?)",
  );
  batch.run("b-pan", SHOP, P_PANADOL, "PA-01", 5, 1000, at);
  batch.run("b-bru", SHOP, P_BRUFEN, "BR-9", 10, 2500, at);
  db.prepare(
    "INSERT INTO parties (id, org_id, type, name, phone, credit_limit_minor, is_active, updated_at) VALUES (?, ?, 'customer', 'Ahmed Ali', '03001234567', 100000, 1, ?)",
  ).run(C_AHMED, SHOP, at);
}

function bills(): Record<string, unknown>[] {
  return double.db.prepare("SELECT * FROM bills ORDER BY provisional_no").all() as Record<string, unknown>[];
}

function control(parts: Partial<BillingDeps> = {}): BillingControl {
  base = counterDeps(testDataDeps());
  const deps: BillingDeps = {
    ...base,
    newBillId: () => `40000000-0000-4000-8000-${String(++nextId).padStart(12, "0")}`,
    ...parts,
  };
  return new BillingControl(() => deps);
}

async function add(billing: BillingControl, text: string): Promise<void> {
  const [hit] = await base.searchProducts(text);
  billing.addHit(hit);
}

async function chooseAhmed(billing: BillingControl): Promise<void> {
  billing.chooseMethod("udhaar");
  const [ahmed] = await base.searchCustomers("Ahmed");
  billing.chooseCustomer(ahmed);
}

const save = (billing: BillingControl, role = "cashier") => billing.save({ role, currency: "PKR" });

beforeEach(() => {
  double = installSqlBridgeDouble({ fallback: async () => null });
  seed(double.db);
});

afterEach(() => {
  double.close();
});

describe("the save sequence", () => {
  it("asks for a customer on a credit sale without one", async () => {
    const billing = control();
    await add(billing, "panadol");
    billing.chooseMethod("udhaar");
    expect(await save(billing)).toEqual({ kind: "blocked", block: "needsParty" });
    expect(billing.errorText).toBe(T.udhaarNeedsParty);
    expect(bills()).toEqual([]);
    // Choosing a method clears the message.
    billing.chooseMethod("udhaar");
    expect(billing.errorText).toBeNull();
  });

  it("refuses a credit sale over the limit and keeps the cart, the customer and the inputs", async () => {
    // Ahmed's limit is 1,000.00; the snapshot says he owes 990.00.
    double.db.prepare("INSERT INTO party_balances (party_id, org_id, balance_minor, synced_at) VALUES (?, ?, 99000, 'x')").run(C_AHMED, SHOP);
    const billing = control();
    await add(billing, "brufen");
    billing.setInputs({ discountText: "5", remarkShown: true, remarkText: "monthly" });
    await chooseAhmed(billing);
    expect(await save(billing)).toEqual({ kind: "overLimit" });
    expect(billing.errorText).toBe(
      "Credit limit reached: customer already owes PKR 990.00 of their PKR 1,000.00 limit — this bill adds PKR 20.00 more. Collect payment now, or the owner can raise the limit in Parties.",
    );
    expect(bills()).toEqual([]);
    expect(billing.cart.map((l) => `${l.batchNo}×${l.qty}`)).toEqual(["BR-9×1"]);
    expect(billing.customer.chosen?.name).toBe("Ahmed Ali");
    expect(billing.inputs).toMatchObject({ discountText: "5", remarkText: "monthly" });
  });

  it("saves a credit sale within the limit on the customer's account", async () => {
    const billing = control();
    await add(billing, "brufen");
    billing.setInputs({ nameText: "typed name" });
    await chooseAhmed(billing);
    const outcome = await save(billing);
    expect(outcome).toMatchObject({ kind: "saved", pending: 1, saved: { customerName: "Ahmed Ali" } });
    expect(bills()).toMatchObject([{ payment_method: "other", party_id: C_AHMED, paid_minor: 0, billing_name: null }]);
  });

  it("stores the credit bill when the credit-limit check itself fails", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const billing = control({
      checkCreditLimit: async () => {
        throw new Error("database is locked");
      },
    });
    await add(billing, "brufen");
    await chooseAhmed(billing);
    expect(await save(billing)).toMatchObject({ kind: "saved" });
    expect(bills()).toMatchObject([{ payment_method: "other", party_id: C_AHMED }]);
    expect(log).toHaveBeenCalledWith("udhaar limit check failed; saving the bill anyway:", expect.any(Error));
    log.mockRestore();
  });

  it("shows a failed save's message unchanged and keeps the bill", async () => {
    double.db.prepare("DELETE FROM org").run();
    const billing = control();
    await add(billing, "panadol");
    expect(await save(billing)).toEqual({ kind: "failed", message: "no-org-synced" });
    expect(billing.errorText).toBe("no-org-synced");
    expect(billing.cart).toHaveLength(1);
  });

  it("passes the same bill id when a save is repeated after a failure, and a new one after a change", async () => {
    const ids: string[] = [];
    let fail = true;
    const billing = control({
      saveOfflineBill: async (input) => {
        ids.push(input.billId);
        if (fail) throw new Error("disk I/O error");
        return base.saveOfflineBill(input);
      },
    });
    await add(billing, "panadol");
    await save(billing);
    await save(billing);
    await add(billing, "panadol");
    fail = false;
    await save(billing);
    expect(ids[0]).toBe(ids[1]);
    expect(ids[2]).not.toBe(ids[1]);
    expect(bills()).toMatchObject([{ id: ids[2] }]);
  });

  it("says the disk is full when a save cannot be written, keeps the cart, and saves it once when F9 is pressed again", async () => {
    let full = true;
    const billing = control({
      saveOfflineBill: async (input) => {
        if (full) throw "database or disk is full";
        return base.saveOfflineBill(input);
      },
    });
    await add(billing, "panadol");
    expect(await save(billing)).toEqual({ kind: "failed", message: T.saveDiskFull });
    expect(billing.errorText).toBe(T.saveDiskFull);
    expect(billing.cart).toHaveLength(1);
    expect(bills()).toEqual([]);
    full = false;
    expect(await save(billing)).toMatchObject({ kind: "saved" });
    expect(billing.errorText).toBeNull();
    expect(billing.cart).toEqual([]);
    expect(bills()).toHaveLength(1);
  });

  it("stores a pasted over-long name and remark cut to 120 and 300 characters, blanks as none", async () => {
    const billing = control();
    await add(billing, "panadol");
    billing.setInputs({ nameText: `  ${"N".repeat(150)}  `, remarkShown: true, remarkText: "R, ".repeat(200) });
    await save(billing);
    await add(billing, "panadol");
    billing.setInputs({ nameText: "    " });
    await save(billing);
    const [first, second] = bills();
    expect(first).toMatchObject({ billing_name: "N".repeat(120), notes: "R, ".repeat(100) });
    expect(second).toMatchObject({ billing_name: null, notes: null, total_minor: 1000 });
  });

  it("leaves a product's lines as they are when its first quantity box is only visited", () => {
    const billing = control();
    const batch = (id: string, qty: number, exp: string) => ({
      batch_id: id, batch_no: id, exp_date: exp, qty_remaining: qty, sale_price_minor: 100, currency_code: "PKR",
    });
    const hit = { id: "p", name: "Augmentin", salt: null, batches: [batch("A", 2, "2027-01-01"), batch("B", 3, "2027-09-01")] };
    for (let i = 0; i < 3; i += 1) billing.addHit(hit);
    const shown = () => billing.cart.map((l) => `${l.batchId}×${l.qty}`);
    expect(shown()).toEqual(["A×2", "B×1"]);
    billing.qtyFocus(billing.cart[0]);
    billing.qtyLeave(billing.cart[0], false);
    expect(shown()).toEqual(["A×2", "B×1"]);
    // Typed, the same number sets the product's total as ever.
    billing.qtyFocus(billing.cart[0]);
    billing.qtyType(billing.cart[0], "2");
    billing.qtyLeave({ productId: "p", batchId: "A" }, false);
    expect(shown()).toEqual(["A×2"]);
  });

  it.each([
    ["0 removes the line", "0", [["Panadol 500mg", 2]]],
    ["7 commits", "7", [["Panadol 500mg", 2], ["Brufen 400mg", 7]]],
    ["empty keeps the quantity", "", [["Panadol 500mg", 2], ["Brufen 400mg", 1]]],
  ])("saves what the screen shows with a quantity box still being edited: %s", async (_case, typed, lines) => {
    const billing = control();
    await add(billing, "panadol");
    await add(billing, "panadol");
    await add(billing, "brufen");
    const brufen = billing.cart.find((l) => l.productName === "Brufen 400mg")!;
    billing.qtyFocus(brufen);
    billing.qtyType(brufen, typed);
    await save(billing);
    const stored = double.db.prepare("SELECT product_name, qty FROM bill_lines ORDER BY product_name DESC").all() as { product_name: string; qty: number }[];
    expect(stored.map((l) => [l.product_name, l.qty])).toEqual(lines);
  });
});

describe("the batches remembered for the cart", () => {
  const remembered = (billing: BillingControl) => [...billing.remembered.keys()].sort();

  it.each([
    ["a save", (billing: BillingControl) => save(billing)],
    ["clearing the cart", (billing: BillingControl) => billing.clear()],
  ])("holds the cart's products only, and nothing once %s has emptied the cart", async (_case, empty) => {
    const billing = control();
    await add(billing, "panadol");
    await add(billing, "brufen");
    expect(remembered(billing)).toEqual([P_BRUFEN, P_PANADOL].sort());
    await empty(billing);
    expect(billing.cart).toEqual([]);
    expect(remembered(billing)).toEqual([]);
    // The next bill starts from its own products: nothing of the one before stays behind.
    await add(billing, "brufen");
    expect(remembered(billing)).toEqual([P_BRUFEN]);
  });

  it("forgets a product whose line was taken out once another is added", async () => {
    const billing = control();
    await add(billing, "panadol");
    billing.decrement(P_PANADOL);
    expect(billing.cart).toEqual([]);
    await add(billing, "brufen");
    expect(remembered(billing)).toEqual([P_BRUFEN]);
    // Added again, the product brings its batches back and can be stepped up as before.
    await add(billing, "panadol");
    billing.increment(P_PANADOL);
    expect(billing.cart.find((l) => l.productId === P_PANADOL)?.qty).toBe(2);
  });

  it("gives each saved bill's receipt the expiry of its own batches only, over a run of bills", async () => {
    const billing = control();
    await add(billing, "panadol");
    const first = await save(billing);
    await add(billing, "brufen");
    const second = await save(billing);
    expect(first.kind === "saved" && first.saved.expiryByBatch).toEqual({ "b-pan": "2099-01-01" });
    expect(second.kind === "saved" && second.saved.expiryByBatch).toEqual({ "b-bru": "2099-01-01" });
  });

  it("takes the remembered batches back with a scan's snapshot", async () => {
    const billing = control();
    await add(billing, "panadol");
    const before = billing.snapshot();
    billing.clear();
    billing.restore(before);
    expect(remembered(billing)).toEqual([P_PANADOL]);
    billing.increment(P_PANADOL);
    expect(billing.cart[0].qty).toBe(2);
  });
});
