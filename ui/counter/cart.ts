// The cart's rules, without React: first-expiry-first-out allocation of a product's quantity over
// the batches remembered for it, the quantity changes ("+", "−", the quantity box), the display
// order of the lines and the reading of what is typed into a quantity box.
//
// The cashier never picks a batch. Every change of a product's quantity re-allocates the whole
// product over its remembered batches, earliest expiry first, so its lines always follow that
// rule and a product's lines always stand next to each other.
import type { CartLine } from "./arithmetic";
import type { ProductBatch, ProductHit } from "../data/store";

/** Batches remembered per product id: the batch list of the search the product was last added from. */
export type RememberedBatches = ReadonlyMap<string, readonly ProductBatch[]>;

/** Units the remembered batches hold between them. */
export function stockOf(batches: readonly ProductBatch[] | undefined): number {
  let sum = 0;
  for (const batch of batches ?? []) sum += Math.max(0, batch.qty_remaining);
  return sum;
}

/** The product's quantity over all of its lines. */
export function productQty(cart: readonly CartLine[], productId: string): number {
  let sum = 0;
  for (const line of cart) if (line.productId === productId) sum += line.qty;
  return sum;
}

/** Batch id → units of the product's lines that are packs scanned with that batch. */
export type ScannedUnits = ReadonlyMap<string, number>;

/** The scanned packs the product's lines hold, per batch. */
export function scannedUnitsOf(cart: readonly CartLine[], productId: string): Map<string, number> {
  const units = new Map<string, number>();
  for (const line of cart) {
    if (line.productId === productId && (line.scannedQty ?? 0) > 0) {
      units.set(line.batchId, (units.get(line.batchId) ?? 0) + (line.scannedQty as number));
    }
  }
  return units;
}

/**
 * Places `wanted` units of one product, earliest expiry first. The product keeps its place in the
 * cart (the index of its first line; the end when it has none); a wanted quantity above the stock
 * is capped without a message, and 0 (or less) removes all of the product's lines.
 *
 * Packs scanned with their batch (`scanned`, by default what the product's lines hold) stay on
 * that batch, up to its stock; the other units go first expiry, first out, over what is left.
 * When fewer units are wanted than there are scanned packs, the latest-expiring packs go; when
 * fewer are wanted than there are units, the unscanned units go before the scanned ones. The
 * lines stay in expiry order either way.
 */
export function allocateProduct(
  cart: readonly CartLine[],
  product: { id: string; name: string },
  batches: readonly ProductBatch[],
  wanted: number,
  scanned: ScannedUnits = scannedUnitsOf(cart, product.id),
): CartLine[] {
  const first = cart.findIndex((line) => line.productId === product.id);
  const position = first === -1 ? cart.length : first;
  const total = Math.min(Math.max(0, wanted), stockOf(batches));
  const kept = new Map<string, number>();
  let keepLeft = total;
  for (const batch of batches) {
    const keep = Math.min(scanned.get(batch.batch_id) ?? 0, Math.max(0, batch.qty_remaining), keepLeft);
    if (keep > 0) {
      kept.set(batch.batch_id, keep);
      keepLeft -= keep;
    }
  }
  let left = keepLeft;
  const placed: CartLine[] = [];
  for (const batch of batches) {
    const pinned = kept.get(batch.batch_id) ?? 0;
    const take = Math.max(0, Math.min(left, Math.max(0, batch.qty_remaining) - pinned));
    left -= take;
    if (pinned + take <= 0) continue;
    const line: CartLine = {
      productId: product.id,
      productName: product.name,
      batchId: batch.batch_id,
      batchNo: batch.batch_no,
      qty: pinned + take,
      unitPriceMinor: batch.sale_price_minor,
      maxQty: batch.qty_remaining,
    };
    if (pinned > 0) line.scannedQty = pinned;
    placed.push(line);
  }
  const before = cart.slice(0, position);
  const after = cart.slice(position).filter((line) => line.productId !== product.id);
  return [...before, ...placed, ...after];
}

/**
 * Adding one scanned pack of a batch: one more unit of the product, kept on that batch. Null when
 * the batch is not among the product's batches or every unit it holds is a scanned pack already.
 */
export function addScannedPack(cart: readonly CartLine[], hit: ProductHit, batchId: string): CartLine[] | null {
  const batch = hit.batches.find((b) => b.batch_id === batchId);
  const scanned = scannedUnitsOf(cart, hit.id);
  const already = scanned.get(batchId) ?? 0;
  if (batch === undefined || already >= batch.qty_remaining) return null;
  scanned.set(batchId, already + 1);
  return allocateProduct(cart, hit, hit.batches, productQty(cart, hit.id) + 1, scanned);
}

/** Adding a product: one more unit over its (new) batch list; nothing for a product without stock. */
export function addProduct(cart: readonly CartLine[], hit: ProductHit): CartLine[] {
  if (hit.batches.length === 0) return [...cart];
  return allocateProduct(cart, hit, hit.batches, productQty(cart, hit.id) + 1);
}

/** The product name as its lines carry it (the name it had when it was added). */
function nameOf(cart: readonly CartLine[], productId: string): string {
  return cart.find((line) => line.productId === productId)?.productName ?? "";
}

/** "+" on any of the product's lines: one more unit, up to the stock. */
export function increment(cart: readonly CartLine[], productId: string, batches: readonly ProductBatch[]): CartLine[] {
  return allocateProduct(cart, { id: productId, name: nameOf(cart, productId) }, batches, productQty(cart, productId) + 1);
}

/** "−" on any of the product's lines: one unit less, taken off the product's last line. */
export function decrement(cart: readonly CartLine[], productId: string, batches: readonly ProductBatch[]): CartLine[] {
  return allocateProduct(cart, { id: productId, name: nameOf(cart, productId) }, batches, productQty(cart, productId) - 1);
}

/**
 * A value V committed in a line's quantity box: the product's wanted total is what its lines before
 * this one hold plus V (typing into the first line sets the product's total). V = 0 removes that
 * line alone, without re-allocating.
 */
export function commitLineQty(
  cart: readonly CartLine[],
  productId: string,
  batchId: string,
  value: number,
  batches: readonly ProductBatch[],
): CartLine[] {
  const index = cart.findIndex((line) => line.productId === productId && line.batchId === batchId);
  if (index === -1) return [...cart];
  if (value <= 0) return cart.filter((_, i) => i !== index);
  let before = 0;
  for (let i = 0; i < index; i += 1) if (cart[i].productId === productId) before += cart[i].qty;
  return allocateProduct(cart, { id: productId, name: cart[index].productName }, batches, before + value);
}

/** Whether "+" may add another unit of the product. */
export function canIncrement(cart: readonly CartLine[], productId: string, batches: readonly ProductBatch[] | undefined): boolean {
  return productQty(cart, productId) < stockOf(batches);
}

export interface CartGroup {
  productId: string;
  lines: CartLine[];
}

/**
 * The cart as it is shown: one group per product, the product that entered last at the top (adding
 * more of a product already in the cart does not move it), each product's lines in expiry order.
 */
export function displayGroups(cart: readonly CartLine[]): CartGroup[] {
  const groups = new Map<string, CartGroup>();
  for (const line of cart) {
    let group = groups.get(line.productId);
    if (!group) {
      group = { productId: line.productId, lines: [] };
      groups.set(line.productId, group);
    }
    group.lines.push(line);
  }
  return [...groups.values()].reverse();
}

/**
 * What a quantity box holds after a change: every character that is not a digit 0 to 9 is
 * dropped, so "2.5" becomes "25" and "-3" becomes "3".
 */
export function digitsOnly(text: string): string {
  return text.replace(/[^0-9]/g, "");
}

/**
 * Reads a quantity box's digits: null for empty text (changes nothing), else the number. A number
 * too long to count exactly reads as the largest safe integer, which the stock then caps.
 */
export function readQty(digits: string): number | null {
  if (digits === "") return null;
  const n = Number(digits);
  return Number.isSafeInteger(n) ? n : Number.MAX_SAFE_INTEGER;
}
