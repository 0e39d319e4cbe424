// What the counter does with a scanned pack's GS1 code (read by ./gs1.ts): a pack whose printed
// expiry has passed is refused, whatever the catalogue holds; otherwise the product is the one
// whose barcode is the code's GTIN, and the unit is taken from the scanned batch when that batch
// can be sold, else first expiry, first out, with a note naming the batch used instead.
import type { CartLine } from "./arithmetic";
import { addProduct, addScannedPack, productQty, stockOf } from "./cart";
import type { Gs1Code } from "./gs1";
import type { ProductBatch, ProductHit } from "../data/store";

export type Gs1ScanOutcome =
  /** The pack's printed expiry is before today: nothing is added. */
  | { kind: "expired"; expiry: string }
  /** No active product has the GTIN. */
  | { kind: "unknown-product"; gtin: string }
  /** The product has no sellable batch. */
  | { kind: "no-stock"; hit: ProductHit }
  /** The cart already holds the product's whole stock. */
  | { kind: "stock-cap"; hit: ProductHit; inCart: number }
  /**
   * One unit added: `cart` is the new cart, `hit` the product with the batch list its lines now
   * follow. `instead` is set when the scanned batch could not be used: the scanned batch number and
   * the batch the unit came from.
   */
  | { kind: "added"; hit: ProductHit; cart: CartLine[]; instead: { scanned: string; used: string } | null };

/** Whether the pack's printed expiry is before `today` (YYYY-MM-DD); a pack expiring today is sold. */
export function packExpired(code: Gs1Code, today: string): boolean {
  return code.expiry !== null && code.expiry < today;
}

/**
 * The sellable batch with the scanned batch number: the same text, else the only one that differs
 * from it in the case of letters A to Z and surrounding spaces alone.
 */
export function scannedBatch(batches: readonly ProductBatch[], batchNo: string): ProductBatch | null {
  const exact = batches.find((b) => b.batch_no === batchNo);
  if (exact !== undefined) return exact;
  const fold = (text: string) => text.trim().replace(/[a-z]/g, (c) => c.toUpperCase());
  const loose = batches.filter((b) => fold(b.batch_no) === fold(batchNo));
  return loose.length === 1 ? loose[0] : null;
}

/**
 * Plans a GS1 scan against the cart as it is now: `hit` is the product of the code's GTIN with its
 * sellable batches (null when there is none) and `today` the shop's calendar date.
 */
export function planGs1Scan(code: Gs1Code, hit: ProductHit | null, cart: readonly CartLine[], today: string): Gs1ScanOutcome {
  if (packExpired(code, today)) return { kind: "expired", expiry: code.expiry as string };
  if (hit === null) return { kind: "unknown-product", gtin: code.gtin };
  if (hit.batches.length === 0) return { kind: "no-stock", hit };
  const inCart = productQty(cart, hit.id);
  if (inCart >= stockOf(hit.batches)) return { kind: "stock-cap", hit, inCart };
  if (code.batch !== null) {
    const batch = scannedBatch(hit.batches, code.batch);
    const withPack = batch === null ? null : addScannedPack(cart, hit, batch.batch_id);
    if (withPack !== null) return { kind: "added", hit, cart: withPack, instead: null };
  }
  const next = addProduct(cart, hit);
  const instead = code.batch === null ? null : { scanned: code.batch, used: batchGaining(cart, next, hit) };
  return { kind: "added", hit, cart: next, instead };
}

/** The batch number (its expiry date when it has none) of the product's line that grew. */
function batchGaining(before: readonly CartLine[], after: readonly CartLine[], hit: ProductHit): string {
  const had = new Map<string, number>();
  for (const line of before) if (line.productId === hit.id) had.set(line.batchId, (had.get(line.batchId) ?? 0) + line.qty);
  const grown = after.find((line) => line.productId === hit.id && line.qty > (had.get(line.batchId) ?? 0));
  const batch = hit.batches.find((b) => b.batch_id === grown?.batchId);
  if (batch === undefined) return "";
  return batch.batch_no !== "" ? batch.batch_no : batch.exp_date;
}
