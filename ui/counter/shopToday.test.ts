import { describe, expect, it } from "vitest";
import type { CartLine } from "./arithmetic";
import { withoutExpiredLines } from "./shopToday";
import type { ProductBatch } from "../data/store";

const batch = (id: string, exp: string, qty: number): ProductBatch => ({
  batch_id: id,
  batch_no: id.toUpperCase(),
  exp_date: exp,
  qty_remaining: qty,
  sale_price_minor: 1000,
  currency_code: "PKR",
});
const line = (productId: string, b: ProductBatch, qty: number): CartLine => ({
  productId,
  productName: productId,
  batchId: b.batch_id,
  batchNo: b.batch_no,
  qty,
  unitPriceMinor: b.sale_price_minor,
  maxQty: b.qty_remaining,
});

describe("the cart at the shop's midnight", () => {
  const old = batch("old", "2026-12-15", 2);
  const next = batch("next", "2027-03-01", 5);
  const other = batch("other", "2026-12-15", 4);
  const remembered = new Map([
    ["p", [old, next]],
    ["q", [other]],
  ]);
  const cart = [line("p", old, 2), line("p", next, 1), line("q", other, 1)];

  it("keeps the cart itself while nothing has expired", () => {
    expect(withoutExpiredLines(cart, remembered, "2026-12-15")).toBe(cart);
  });

  it("moves a product's units off the expired batch, and drops a product with no batch left", () => {
    expect(withoutExpiredLines(cart, remembered, "2026-12-16")).toEqual([line("p", next, 3)]);
  });

  it("leaves lines whose batch it does not know", () => {
    const unknown = [line("z", batch("z1", "2020-01-01", 1), 1)];
    expect(withoutExpiredLines(unknown, remembered, "2026-12-16")).toBe(unknown);
  });
});
