import { describe, expect, it } from "vitest";
import type { CartLine } from "./arithmetic";
import {
  addProduct,
  addScannedPack,
  allocateProduct,
  canIncrement,
  commitLineQty,
  decrement,
  digitsOnly,
  displayGroups,
  increment,
  readQty,
} from "./cart";
import type { ProductBatch, ProductHit } from "../data/store";

const batch = (id: string, qty: number, price = 100, exp = "2027-01-01"): ProductBatch => ({
  batch_id: id,
  batch_no: id.toUpperCase(),
  exp_date: exp,
  qty_remaining: qty,
  sale_price_minor: price,
  currency_code: "PKR",
});

// Product P: batch A expires first with 2 left, B later with 3 left.
const P_BATCHES = [batch("a", 2, 1000), batch("b", 3, 1200, "2027-06-01")];
const P: ProductHit = { id: "p", name: "Panadol", salt: null, batches: P_BATCHES };
const Q: ProductHit = { id: "q", name: "Brufen", salt: null, batches: [batch("q1", 10, 500)] };

/** The cart as "product:batch×qty". */
const shown = (cart: readonly CartLine[]) => cart.map((l) => `${l.productId}:${l.batchId}×${l.qty}`);

function cartOf(...adds: ProductHit[]): CartLine[] {
  return adds.reduce<CartLine[]>((cart, hit) => addProduct(cart, hit), []);
}

describe("first expiry, first out", () => {
  it.each([
    ["one unit takes the earliest batch", 1, ["p:a×1"]],
    ["a batch is used up before the next", 3, ["p:a×2", "p:b×1"]],
    ["above the stock is capped without a message", 99, ["p:a×2", "p:b×3"]],
    ["0 removes the product", 0, []],
    ["a negative quantity removes it too", -4, []],
  ])("%s", (_case, wanted, expected) => {
    expect(shown(allocateProduct([], P, P_BATCHES, wanted))).toEqual(expected);
  });

  it("keeps the product's place and other products' lines", () => {
    const cart = cartOf(Q, P, Q);
    expect(shown(cart)).toEqual(["q:q1×2", "p:a×1"]);
    expect(shown(allocateProduct(cart, P, P_BATCHES, 4))).toEqual(["q:q1×2", "p:a×2", "p:b×2"]);
    const withR = addProduct(allocateProduct(cart, P, P_BATCHES, 4), { ...Q, id: "r", batches: [batch("r1", 1)] });
    expect(shown(allocateProduct(withR, P, P_BATCHES, 1))).toEqual(["q:q1×2", "p:a×1", "r:r1×1"]);
  });

  it("skips batches with nothing left", () => {
    expect(shown(allocateProduct([], P, [batch("empty", 0), ...P_BATCHES], 1))).toEqual(["p:a×1"]);
  });

  it("does not add a product without a sellable batch", () => {
    expect(addProduct([], { ...P, batches: [] })).toEqual([]);
  });

  it("carries the batch's price and stock into each line", () => {
    expect(allocateProduct([], P, P_BATCHES, 3)).toEqual([
      { productId: "p", productName: "Panadol", batchId: "a", batchNo: "A", qty: 2, unitPriceMinor: 1000, maxQty: 2 },
      { productId: "p", productName: "Panadol", batchId: "b", batchNo: "B", qty: 1, unitPriceMinor: 1200, maxQty: 3 },
    ]);
  });
});

describe("quantity changes", () => {
  const threeOfP = () => cartOf(P, P, P);

  it.each([
    ["− takes the unit off the last line", (c: CartLine[]) => decrement(c, "p", P_BATCHES), ["p:a×2"]],
    ["+ adds to the product", (c: CartLine[]) => increment(c, "p", P_BATCHES), ["p:a×2", "p:b×2"]],
    ["4 typed in the first line sets the product's total", (c: CartLine[]) => commitLineQty(c, "p", "a", 4, P_BATCHES), ["p:a×2", "p:b×2"]],
    ["1 typed in the second line counts the lines before it", (c: CartLine[]) => commitLineQty(c, "p", "b", 1, P_BATCHES), ["p:a×2", "p:b×1"]],
    ["3 typed in the second line", (c: CartLine[]) => commitLineQty(c, "p", "b", 3, P_BATCHES), ["p:a×2", "p:b×3"]],
    ["1 typed in the first line drops the later line", (c: CartLine[]) => commitLineQty(c, "p", "a", 1, P_BATCHES), ["p:a×1"]],
    ["0 committed removes that line alone", (c: CartLine[]) => commitLineQty(c, "p", "b", 0, P_BATCHES), ["p:a×2"]],
    ["0 in the first line keeps the second as it is", (c: CartLine[]) => commitLineQty(c, "p", "a", 0, P_BATCHES), ["p:b×1"]],
    ["99 is capped by the stock", (c: CartLine[]) => commitLineQty(c, "p", "a", 99, P_BATCHES), ["p:a×2", "p:b×3"]],
    ["a line that is not there changes nothing", (c: CartLine[]) => commitLineQty(c, "p", "zz", 5, P_BATCHES), ["p:a×2", "p:b×1"]],
  ])("%s", (_case, change, expected) => {
    expect(shown(change(threeOfP()))).toEqual(expected);
  });

  it("− on the last unit removes the product", () => {
    expect(shown(decrement(cartOf(P, Q), "p", P_BATCHES))).toEqual(["q:q1×1"]);
  });

  it.each([
    [4, true],
    [5, false],
  ])("+ with %s of 5 in the cart may add: %s", (qty, expected) => {
    expect(canIncrement(allocateProduct([], P, P_BATCHES, qty), "p", P_BATCHES)).toBe(expected);
  });
});

describe("packs scanned with their batch", () => {
  /** The cart as "product:batch×qty", with the scanned packs a line holds. */
  const packs = (cart: readonly CartLine[] | null) =>
    cart === null ? null : cart.map((l) => `${l.productId}:${l.batchId}×${l.qty}${l.scannedQty ? ` (${l.scannedQty} scanned)` : ""}`);
  const scan = (batchId: string) => (c: CartLine[]) => addScannedPack(c, P, batchId);
  const add = (c: CartLine[]) => addProduct(c, P);
  const plus = (c: CartLine[]) => increment(c, "p", P_BATCHES);
  const minus = (c: CartLine[]) => decrement(c, "p", P_BATCHES);
  type Step = (c: CartLine[]) => CartLine[] | null;
  const run = (steps: Step[]) =>
    steps.reduce<CartLine[] | null>((cart, step) => (cart === null ? null : step(cart)), [] as CartLine[]);

  it.each<[string, Step[], string[] | null]>([
    ["a scan takes the scanned batch, not the earliest", [scan("b")], ["p:b×1 (1 scanned)"]],
    ["+ after a scan adds first expiry, first out, and keeps the pack", [scan("b"), plus], ["p:a×1", "p:b×1 (1 scanned)"]],
    ["an add after a scan does the same", [scan("b"), add], ["p:a×1", "p:b×1 (1 scanned)"]],
    ["a scan after an add keeps the lines in expiry order", [add, scan("b")], ["p:a×1", "p:b×1 (1 scanned)"]],
    ["a scan of the batch the counter chose adds to its line", [add, scan("a")], ["p:a×2 (1 scanned)"]],
    ["a scan moves an unscanned unit off a full batch", [scan("a"), scan("a"), scan("b"), add, scan("b"), scan("b"), add], ["p:a×2 (2 scanned)", "p:b×3 (3 scanned)"]],
    ["− takes the unscanned units first", [add, add, add, scan("b"), minus], ["p:a×2", "p:b×1 (1 scanned)"]],
    ["− down to the scanned packs keeps them", [add, add, add, scan("b"), minus, minus, minus], ["p:b×1 (1 scanned)"]],
    ["− below the scanned packs takes the latest-expiring pack", [scan("b"), scan("a"), minus], ["p:a×1 (1 scanned)"]],
    ["− on the last pack removes the product", [scan("b"), minus], []],
    ["+ past the scanned packs fills the other batch", [scan("b"), scan("b"), scan("b"), plus], ["p:a×1", "p:b×3 (3 scanned)"]],
    ["a batch whose every unit is scanned takes no more packs", [scan("b"), scan("b"), scan("b"), scan("b")], null],
    ["a batch the product does not have", [scan("zz")], null],
    ["0 in a scanned line removes the line and its packs", [add, scan("b"), (c) => commitLineQty(c, "p", "b", 0, P_BATCHES)], ["p:a×1"]],
    ["1 typed in the first line keeps the scanned pack", [add, add, scan("b"), (c) => commitLineQty(c, "p", "a", 1, P_BATCHES)], ["p:b×1 (1 scanned)"]],
    ["a smaller stock caps the packs kept", [scan("b"), scan("b"), (c) => allocateProduct(c, P, [batch("a", 2, 1000), batch("b", 1, 1200, "2027-06-01")], 2)], ["p:a×1", "p:b×1 (1 scanned)"]],
  ])("%s", (_case, steps, expected) => {
    expect(packs(run(steps))).toEqual(expected);
  });

  it("keeps other products' lines and the product's place", () => {
    const cart = addProduct(addProduct([], Q), P);
    expect(packs(addScannedPack(addProduct(cart, Q), P, "b"))).toEqual(["q:q1×2", "p:a×1", "p:b×1 (1 scanned)"]);
  });
});

describe("display order", () => {
  it("shows the product that entered last first, each product's lines together in expiry order", () => {
    const cart = cartOf(P, Q, P, P);
    expect(displayGroups(cart).map((g) => shown(g.lines))).toEqual([["q:q1×1"], ["p:a×2", "p:b×1"]]);
  });
});

describe("reading a quantity box", () => {
  it.each([
    ["12", "12", 12],
    ["2.5", "25", 25],
    ["-3", "3", 3],
    ["1,000", "1000", 1000],
    [" 7 ", "7", 7],
    ["abc", "", null],
    ["", "", null],
    ["0", "0", 0],
    ["99999999999999999999", "99999999999999999999", Number.MAX_SAFE_INTEGER],
  ])("%j keeps %j and reads %s", (typed, digits, qty) => {
    expect(digitsOnly(typed)).toBe(digits);
    expect(readQty(digitsOnly(typed))).toBe(qty);
  });
});
