// Finding the product of a GTIN read from a pack's GS1 code. Catalogues store a product's barcode
// as it is printed under the bars: a GTIN-14 in full, an EAN-13 in 13 digits, a UPC-A in 12, an
// EAN-8 in 8. A GS1 code always carries the GTIN in 14 digits, with leading zeros in front of the
// shorter ones, so each of those forms is looked up.
import { groupProductRows, type LookupDeps, type ProductHit, type ProductSearchRow } from "./store";

/**
 * The barcodes a 14-digit GTIN may be stored as, the 14-digit form first: the 13-, 12- and 8-digit
 * forms exist when the leading digits they drop are zeros.
 */
export function gtinBarcodeForms(gtin: string): string[] {
  const forms = [gtin];
  for (const length of [13, 12, 8]) {
    const dropped = gtin.slice(0, gtin.length - length);
    if (/^0+$/.test(dropped)) forms.push(gtin.slice(-length));
  }
  return forms;
}

/**
 * The active product whose barcode is one of $1 to $4 (a form left out is NULL and matches
 * nothing), the longest form first, then by name and id; with its active batches.
 */
export const GTIN_PRODUCT_SQL =
  "SELECT p.id AS id, p.name AS name, p.salt AS salt, b.id AS batch_id, b.batch_no AS batch_no, " +
  "b.exp_date AS exp_date, b.qty_remaining AS qty_remaining, b.sale_price_minor AS sale_price_minor, " +
  "b.currency_code AS currency_code " +
  "FROM (SELECT id, name, salt FROM products WHERE is_active = 1 AND barcode IN ($1, $2, $3, $4) " +
  "ORDER BY CASE barcode WHEN $1 THEN 0 WHEN $2 THEN 1 WHEN $3 THEN 2 ELSE 3 END, name, id LIMIT 1) p " +
  "LEFT JOIN batches b ON b.product_id = p.id AND b.is_active = 1 " +
  "ORDER BY b.exp_date, b.id LIMIT 200";

/**
 * The product of a GTIN with its sellable batches (stock above 0, expiring on or after `today`,
 * earliest expiry first), as the product search gives it; null when no active product has it.
 */
export async function findProductByGtin(
  gtin: string,
  today: string,
  deps: Pick<LookupDeps, "openStore">,
): Promise<ProductHit | null> {
  const forms = gtinBarcodeForms(gtin);
  const store = await deps.openStore();
  const rows = await store.select<ProductSearchRow>(GTIN_PRODUCT_SQL, [0, 1, 2, 3].map((i) => forms[i] ?? null));
  return groupProductRows(rows, today)[0] ?? null;
}
