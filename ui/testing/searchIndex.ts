// Test support for the product search's substring index: the search without the index (the
// reference every answer is compared with) and the index's own state as a test sees it.
import type Database from "better-sqlite3";
import { PRODUCT_SEARCH_ROW_LIMIT, PRODUCT_SEARCH_SQL, containsPattern, indexPhrase, type ProductSearchRow, type Store } from "../data/store";

/** The search without its index: every product tested, in name and id order. */
export const UNINDEXED_SEARCH_SQL =
  "SELECT p.id AS id, p.name AS name, p.salt AS salt, b.id AS batch_id, b.batch_no AS batch_no, " +
  "b.exp_date AS exp_date, b.qty_remaining AS qty_remaining, b.sale_price_minor AS sale_price_minor, " +
  "b.currency_code AS currency_code " +
  "FROM products p NOT INDEXED LEFT JOIN batches b ON b.product_id = p.id AND b.is_active = 1 " +
  "WHERE p.is_active = 1 AND (p.name LIKE $1 ESCAPE '\\' OR p.salt LIKE $1 ESCAPE '\\' OR p.barcode = $2) " +
  `ORDER BY p.name, p.id LIMIT ${PRODUCT_SEARCH_ROW_LIMIT}`;

/** The rows of one of the two statements for a text. */
export function searchRows(store: Store, query: string, text: string): Promise<ProductSearchRow[]> {
  const values = query === PRODUCT_SEARCH_SQL ? [containsPattern(text), text, indexPhrase(text)] : [containsPattern(text), text];
  return store.select<ProductSearchRow>(query, values);
}

/**
 * Whether the index is marked out of step, and whether it agrees with the products row for row
 * (the index's own check against its content table; it raises on any difference).
 */
export function searchIndexState(db: Database.Database): { marked: boolean; agrees: boolean } {
  const marked = (db.prepare("SELECT count(*) AS n FROM products_search_stale").get() as { n: number }).n > 0;
  let agrees = true;
  try {
    db.prepare("INSERT INTO products_search (products_search, rank) VALUES ('integrity-check', 1)").run();
  } catch {
    agrees = false;
  }
  return { marked, agrees };
}

/**
 * The catalogue's secondary indexes as a test sees them: those in the schema, and those a
 * whole-table download dropped and noted to build again. Every index is in one of the two, and
 * after a finished download in the first only.
 */
export function catalogueIndexState(db: Database.Database): { present: string[]; noted: string[] } {
  const names = (query: string) => (db.prepare(query).all() as { name: string }[]).map((r) => r.name);
  return {
    present: names(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name IN ('products', 'batches') AND sql IS NOT NULL ORDER BY name",
    ),
    noted: names("SELECT name FROM catalogue_index_deferred ORDER BY name"),
  };
}
