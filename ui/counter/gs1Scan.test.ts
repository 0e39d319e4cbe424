// A scanned pack's GS1 code against a small catalogue on the SQL bridge double: which product,
// which batch, the note when another batch is used, and the refusals.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { testDataDeps } from "ui/testing/dataDeps";
import { installSqlBridgeDouble, type SqlBridgeDouble } from "ui/testing/sqlBridgeDouble";
import type { CartLine } from "./arithmetic";
import { addProduct, addScannedPack } from "./cart";
import { GROUP_SEPARATOR as GS, readGs1, type Gs1Code } from "./gs1";
import { planGs1Scan, type Gs1ScanOutcome } from "./gs1Scan";
import { findProductByGtin, gtinBarcodeForms } from "../data/gtinLookup";
import type { DataDeps } from "../data/deps";

const TODAY = "2026-12-18";

const AMOXIL = "09501101530003"; // stored as all 14 digits
const BRUFEN = "05012345678900"; // stored as its EAN-13
const CALPOL = "00036000291452"; // stored as its UPC-A
const DISPRIN = "00000096385074"; // stored as its EAN-8
const WITHDRAWN = "09506000134352"; // an inactive product
const LAPSED = "09501101020917"; // every batch expired or empty

// [id, name, barcode, active, batches: [batch no, expiry, qty, active]]
const CATALOGUE: [string, string, string, number, [string, string, number, number][]][] = [
  ["p-amoxil", "Amoxil 500", AMOXIL, 1, [
    ["A1", "2027-03-31", 2, 1],
    ["B2", "2027-09-30", 5, 1],
    ["OLD", "2026-11-30", 4, 1],
    ["EMPTY", "2028-01-31", 0, 1],
    ["GONE", "2028-06-30", 5, 0],
    ["TODAY", TODAY, 1, 1],
  ]],
  ["p-brufen", "Brufen 400", "5012345678900", 1, [["BR1", "2027-05-31", 3, 1]]],
  ["p-calpol", "Calpol", "036000291452", 1, [["C1", "2027-05-31", 3, 1]]],
  ["p-disprin", "Disprin", "96385074", 1, [["D1", "2027-05-31", 3, 1]]],
  ["p-withdrawn", "Withdrawn", WITHDRAWN, 0, [["W1", "2027-05-31", 3, 1]]],
  ["p-lapsed", "Lapsed", LAPSED, 1, [["L1", "2026-01-31", 3, 1], ["L2", "2027-01-31", 0, 1]]],
];

let double: SqlBridgeDouble;
let deps: DataDeps;

beforeAll(() => {
  double = installSqlBridgeDouble();
  deps = testDataDeps();
  const product = double.db.prepare(
    "INSERT INTO products (id, org_id, name, salt, barcode, is_active, updated_at) VALUES (?, 'org', ?, NULL, ?, ?, 't')",
  );
  const batch = double.db.prepare(
    "INSERT INTO batches (id, org_id, product_id, batch_no, exp_date, qty_remaining, sale_price_minor, currency_code, " +
      "is_active, updated_at) VALUES (?, 'org', ?, ?, ?, ?, 450, 'PKR', ?, 't')",
  );
  for (const [id, name, barcode, active, batches] of CATALOGUE) {
    product.run(id, name, barcode, active);
    for (const [no, exp, qty, on] of batches) batch.run(`b-${no}`, id, no, exp, qty, on);
  }
});

afterAll(() => double.close());

function pack(gtin: string, fields: { expiry?: string; batch?: string } = {}): Gs1Code {
  const text =
    "]d2" + "01" + gtin + (fields.expiry !== undefined ? "17" + fields.expiry : "") + (fields.batch !== undefined ? "10" + fields.batch + GS : "") + "21SERIAL1";
  const read = readGs1(text, TODAY);
  if (!read.ok) throw new Error(`test pack not GS1: ${read.detail}`);
  return read.code;
}

/** The outcome as the test states it: its kind, the product's lines, the note. */
function summary(outcome: Gs1ScanOutcome): unknown {
  switch (outcome.kind) {
    case "added":
      return {
        kind: "added",
        lines: outcome.cart.map((l) => `${l.batchNo}×${l.qty}${l.scannedQty ? ` (${l.scannedQty} scanned)` : ""}`),
        instead: outcome.instead,
      };
    case "expired":
      return { kind: "expired", expiry: outcome.expiry };
    case "unknown-product":
      return { kind: "unknown-product" };
    case "no-stock":
      return { kind: "no-stock", product: outcome.hit.name };
    case "stock-cap":
      return { kind: "stock-cap", inCart: outcome.inCart };
  }
}

async function scan(code: Gs1Code, cart: readonly CartLine[] = []): Promise<Gs1ScanOutcome> {
  return planGs1Scan(code, await findProductByGtin(code.gtin, TODAY, deps), cart, TODAY);
}

describe("a scanned pack at the counter", () => {
  it.each<[string, Gs1Code, unknown]>([
    ["the scanned batch, not the earliest", pack(AMOXIL, { expiry: "270930", batch: "B2" }), { kind: "added", lines: ["B2×1 (1 scanned)"], instead: null }],
    ["the batch number in other letter case", pack(AMOXIL, { expiry: "270930", batch: "b2" }), { kind: "added", lines: ["B2×1 (1 scanned)"], instead: null }],
    ["a batch expiring today", pack(AMOXIL, { expiry: "261218", batch: "TODAY" }), { kind: "added", lines: ["TODAY×1 (1 scanned)"], instead: null }],
    ["no batch in the code: first expiry, no note", pack(AMOXIL, { expiry: "270930" }), { kind: "added", lines: ["TODAY×1"], instead: null }],
    ["a batch the catalogue does not have", pack(AMOXIL, { expiry: "270930", batch: "ZZ9" }), { kind: "added", lines: ["TODAY×1"], instead: { scanned: "ZZ9", used: "TODAY" } }],
    ["a batch the catalogue says has expired", pack(AMOXIL, { expiry: "270100", batch: "OLD" }), { kind: "added", lines: ["TODAY×1"], instead: { scanned: "OLD", used: "TODAY" } }],
    ["a batch with nothing left", pack(AMOXIL, { batch: "EMPTY" }), { kind: "added", lines: ["TODAY×1"], instead: { scanned: "EMPTY", used: "TODAY" } }],
    ["an inactive batch", pack(AMOXIL, { batch: "GONE" }), { kind: "added", lines: ["TODAY×1"], instead: { scanned: "GONE", used: "TODAY" } }],
    ["a pack whose printed expiry has passed", pack(AMOXIL, { expiry: "261130", batch: "B2" }), { kind: "expired", expiry: "2026-11-30" }],
    ["an expired pack of a batch the catalogue does not have", pack(AMOXIL, { expiry: "261217", batch: "ZZ9" }), { kind: "expired", expiry: "2026-12-17" }],
    ["an expired pack of a product the catalogue does not have", pack("09501234567891", { expiry: "250600" }), { kind: "expired", expiry: "2025-06-30" }],
    ["day 00 of last month has passed", pack(AMOXIL, { expiry: "261100", batch: "B2" }), { kind: "expired", expiry: "2026-11-30" }],
    ["day 00 of this month has not", pack(AMOXIL, { expiry: "261200", batch: "B2" }), { kind: "added", lines: ["B2×1 (1 scanned)"], instead: null }],
    ["a product stored by its EAN-13", pack(BRUFEN, { batch: "BR1" }), { kind: "added", lines: ["BR1×1 (1 scanned)"], instead: null }],
    ["a product stored by its UPC-A", pack(CALPOL, { batch: "C1" }), { kind: "added", lines: ["C1×1 (1 scanned)"], instead: null }],
    ["a product stored by its EAN-8", pack(DISPRIN, { batch: "D1" }), { kind: "added", lines: ["D1×1 (1 scanned)"], instead: null }],
    ["an inactive product", pack(WITHDRAWN, { batch: "W1" }), { kind: "unknown-product" }],
    ["a product without a sellable batch", pack(LAPSED, { expiry: "270131", batch: "L2" }), { kind: "no-stock", product: "Lapsed" }],
  ])("%s", async (_case, code, expected) => {
    expect(summary(await scan(code))).toEqual(expected);
  });

  it("uses another batch when every unit of the scanned one is a scanned pack already", async () => {
    const hit = await findProductByGtin(AMOXIL, TODAY, deps);
    const twoA1 = addScannedPack(addScannedPack([], hit!, "b-A1")!, hit!, "b-A1")!;
    expect(summary(await scan(pack(AMOXIL, { batch: "A1" }), twoA1))).toEqual({
      kind: "added",
      lines: ["TODAY×1", "A1×2 (2 scanned)"],
      instead: { scanned: "A1", used: "TODAY" },
    });
  });

  it("says so when the cart holds the product's whole stock", async () => {
    const hit = await findProductByGtin(AMOXIL, TODAY, deps);
    const all = [1, 2, 3, 4, 5, 6, 7, 8].reduce<CartLine[]>((cart) => addProduct(cart, hit!), []);
    expect(summary(await scan(pack(AMOXIL, { batch: "B2" }), all))).toEqual({ kind: "stock-cap", inCart: 8 });
  });

  it("finds a product by each form of its GTIN and gives its sellable batches", async () => {
    expect(gtinBarcodeForms(AMOXIL)).toEqual([AMOXIL, "9501101530003"]);
    expect(gtinBarcodeForms(CALPOL)).toEqual([CALPOL, "0036000291452", "036000291452"]);
    expect(gtinBarcodeForms(DISPRIN)).toEqual([DISPRIN, "0000096385074", "000096385074", "96385074"]);
    expect(gtinBarcodeForms("95012345678903")).toEqual(["95012345678903"]);
    const hit = await findProductByGtin(AMOXIL, TODAY, deps);
    expect(hit?.batches.map((b) => b.batch_no)).toEqual(["TODAY", "A1", "B2"]);
    expect(await findProductByGtin("09501101530010", TODAY, deps)).toBeNull();
  });
});
