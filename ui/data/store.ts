// Local store access: the one shared handle on the device database and the small set
// of operations the rest of the counter UI uses on it. Every call goes through the
// shell's SQL bridge; each call is one self-committing statement with numbered
// placeholders ("$1", "$2", ...). Nothing here locks: sequences of statements are
// ordered so that a later step repairs an interruption (the orphan sweep below, or
// the next sync run).

import { sql, type BatchStatement, type ExecuteResult, type SelectOptions } from "../ipc";
import type { DataDeps } from "./deps";
import { isMetaKey, type MetaKey } from "./meta";
import { FALLBACK_CURRENCY } from "./rows";
import { shopDate } from "./shopDate";

export { META_KEYS, PER_SHOP_META_KEYS, type MetaKey, type PerShopMetaKey } from "./meta";

/** Connection name of the device database known to the shell's SQL bridge. */
export const LOCAL_DB_NAME = "sqlite:tavrinos.db";

/** Cursor text of a catalogue table of which nothing has been downloaded yet. */
export const EPOCH_CURSOR = "1970-01-01T00:00:00+00:00";

/** Stands for "no position" in a cursor and for "no shop" when wiping. */
export const NIL_UUID = "00000000-0000-0000-0000-000000000000";

/** A UUID in its 36-character text form (any version, either case). */
export const UUID_TEXT = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

/** One statement per 50 rows keeps a 1,000-row download page to 20 statements and the
 *  bound values (at most 50 x 12 columns) far below SQLite's limit. */
export const UPSERT_CHUNK_ROWS = 50;

/** Joined product-and-batch rows read per product search. */
export const PRODUCT_SEARCH_ROW_LIMIT = 200;
/** Products handed back by one product search. */
export const PRODUCT_SEARCH_RESULT_LIMIT = 12;
/** Customers handed back by one customer search. */
export const CUSTOMER_SEARCH_LIMIT = 10;
export { FALLBACK_CURRENCY } from "./rows";

export const ORPHAN_SWEEP_SQL = "DELETE FROM bill_lines WHERE bill_id NOT IN (SELECT id FROM bills)";
export const ORPHAN_SWEEP_FAILED_LOG = "orphan bill line sweep failed (harmless):";

export type { BatchStatement, ExecuteResult, SelectOptions } from "../ipc";

export interface Store {
  execute(sql: string, values?: unknown[]): Promise<ExecuteResult>;
  /** The rows as objects; `options.compact` only changes how they travel (see SelectOptions). */
  select<T = Record<string, unknown>>(sql: string, values?: unknown[], options?: SelectOptions): Promise<T[]>;
  /** The statements in one transaction, all or none (the bridge's store has it; see upsertPage). */
  executeBatch?(statements: BatchStatement[]): Promise<ExecuteResult[]>;
}

export interface ProductBatch {
  batch_id: string;
  /** Empty text when the batch row has none. */
  batch_no: string;
  /** YYYY-MM-DD */
  exp_date: string;
  qty_remaining: number;
  sale_price_minor: number;
  /** "PKR" when the batch row has none. */
  currency_code: string;
}

export interface ProductHit {
  id: string;
  name: string;
  salt: string | null;
  /** Sellable batches only (quantity above 0, not expired), earliest expiry first. */
  batches: ProductBatch[];
}

export interface CustomerHit {
  id: string;
  type: string;
  name: string;
  phone: string | null;
  credit_limit_minor: number | null;
}

/** A row handed to upsertRows: members named by the column list; missing ones store NULL. */
export type UpsertRow = Record<string, unknown>;

// ---------------------------------------------------------------------------------
// The shared handle

/** The shell's SQL bridge, as ui/ipc.ts reaches it. */
export interface SqlBridge {
  load(db: string): Promise<string>;
  execute(db: string, query: string, values?: unknown[]): Promise<ExecuteResult>;
  select<T = Record<string, unknown>>(db: string, query: string, values?: unknown[], options?: SelectOptions): Promise<T[]>;
  /** Statements in one transaction, all or none; a bridge without it gets one statement per call. */
  executeBatch?(db: string, statements: BatchStatement[]): Promise<ExecuteResult[]>;
}

/**
 * A shared store handle on a bridge. The first call loads the database (which applies
 * pending migrations) and sweeps orphan bill lines before anyone gets the handle; every
 * other caller, also one arriving while that open is under way, waits on the same
 * promise. A failed open stays failed for the life of the handle.
 */
export function sharedStoreOn(bridge: SqlBridge = sql): () => Promise<Store> {
  let shared: Promise<Store> | null = null;
  return () => {
    if (shared === null) {
      shared = openStoreOnce(bridge);
    }
    return shared;
  };
}

/** The counter UI's one store handle, on the shell's bridge, for the rest of the run. */
export const openLocalStore: () => Promise<Store> = sharedStoreOn(sql);

/**
 * Opens the device database on a bridge anew: load (which applies pending migrations), then the
 * orphan bill-line sweep. The counter shares one such open through openLocalStore (the
 * `openStore` of its dependencies); a caller holding its own dependencies object (a test, a
 * benchmark) shares one of its own through sharedStoreOn.
 */
async function openStoreOnce(bridge: SqlBridge): Promise<Store> {
  const loaded = await bridge.load(LOCAL_DB_NAME);
  const store = bridgeStore(bridge, typeof loaded === "string" && loaded !== "" ? loaded : LOCAL_DB_NAME);
  // A bill's lines are written before its row; lines whose bill row never came are
  // removed here, once per open, before any caller can read them.
  try {
    await store.execute(ORPHAN_SWEEP_SQL);
  } catch (error) {
    console.error(ORPHAN_SWEEP_FAILED_LOG, error);
  }
  return store;
}

function bridgeStore(bridge: SqlBridge, db: string): Store {
  return {
    execute: (query, values = []) => bridge.execute(db, query, values),
    select: <T = Record<string, unknown>>(query: string, values: unknown[] = [], options?: SelectOptions) =>
      options === undefined ? bridge.select<T>(db, query, values) : bridge.select<T>(db, query, values, options),
    ...(bridge.executeBatch
      ? { executeBatch: (statements: BatchStatement[]) => bridge.executeBatch!(db, statements) }
      : {}),
  };
}

// ---------------------------------------------------------------------------------
// local_meta

export async function getMeta(store: Store, key: MetaKey): Promise<string | null> {
  assertMetaKey(key);
  const rows = await store.select<{ value: string }>("SELECT value FROM local_meta WHERE key = $1", [key]);
  return rows.length > 0 ? rows[0].value : null;
}

export async function setMeta(store: Store, key: MetaKey, value: string): Promise<void> {
  assertMetaKey(key);
  if (typeof value !== "string") {
    throw new TypeError(`local_meta value for "${key}" must be text`);
  }
  await store.execute(
    "INSERT INTO local_meta (key, value) VALUES ($1, $2) ON CONFLICT(key) DO UPDATE SET value = $2",
    [key, value],
  );
}

function assertMetaKey(key: string): void {
  if (!isMetaKey(key)) {
    throw new Error(`unknown local_meta key "${key}"`);
  }
}

const IDENTIFIER = /^[A-Za-z_][A-Za-z0-9_]*$/;

/** Table and column names are spliced into SQL text, so only plain identifiers pass. */
function assertIdentifier(name: string, what: "table" | "column"): void {
  if (typeof name !== "string" || !IDENTIFIER.test(name)) {
    throw new Error(`invalid ${what} name ${JSON.stringify(name)}`);
  }
}

/**
 * SQL fragment equal to the current shop's id. Put on the right of an equality with
 * the same column; with no "org_id" stored it compares the column with itself and so
 * matches every row.
 */
export function currentOrgFilter(column: string): string {
  assertIdentifier(column, "column");
  return `COALESCE((SELECT value FROM local_meta WHERE key = 'org_id'), ${column})`;
}

// ---------------------------------------------------------------------------------
// sync_meta cursors

export async function readSyncCursor(store: Store, table: string): Promise<string> {
  const rows = await store.select<{ last_cursor: string }>(
    "SELECT last_cursor FROM sync_meta WHERE table_name = $1",
    [table],
  );
  return rows.length > 0 ? rows[0].last_cursor : EPOCH_CURSOR;
}

export async function writeSyncCursor(store: Store, table: string, cursor: string): Promise<void> {
  await store.execute(
    "INSERT INTO sync_meta (table_name, last_cursor, last_synced_at) VALUES ($1, $2, $3) " +
      "ON CONFLICT(table_name) DO UPDATE SET last_cursor = $2, last_synced_at = $3",
    [table, cursor, new Date().toISOString()],
  );
}

// ---------------------------------------------------------------------------------
// Per-shop wipes

/** Empties the listed tables of one shop's rows, cursors first (a data reset). */
export async function resetOrgTables(store: Store, orgId: string, tables: readonly string[]): Promise<void> {
  tables.forEach((table) => assertIdentifier(table, "table"));
  // All cursor deletes come before all row deletes: an interruption between them
  // leaves tables that re-download from the start, never rows without a cursor reset.
  for (const table of tables) {
    await store.execute("DELETE FROM sync_meta WHERE table_name = $1", [table]);
  }
  for (const table of tables) {
    await store.execute(`DELETE FROM ${table} WHERE org_id = $1`, [orgId]);
  }
}

/** Keeps one shop: every cursor goes, other shops' rows and org rows go, the given keys go. */
export async function wipeOtherOrgs(
  store: Store,
  keepOrgId: string,
  tables: readonly string[],
  keys: readonly MetaKey[],
): Promise<void> {
  tables.forEach((table) => assertIdentifier(table, "table"));
  keys.forEach(assertMetaKey);
  await store.execute("DELETE FROM sync_meta");
  for (const table of tables) {
    await store.execute(`DELETE FROM ${table} WHERE org_id != $1`, [keepOrgId]);
  }
  await store.execute("DELETE FROM org WHERE id != $1", [keepOrgId]);
  for (const key of keys) {
    await store.execute("DELETE FROM local_meta WHERE key = $1", [key]);
  }
}

// ---------------------------------------------------------------------------------
// Batched upsert

/**
 * INSERT OR REPLACE of whole rows, 50 rows per statement, in order. A failing chunk
 * rejects the call; earlier chunks stay written. Callers pass the table's full column
 * list, since a replaced row takes NULL in every column not given.
 */
export async function upsertRows(
  store: Store,
  table: string,
  columns: readonly string[],
  rows: readonly UpsertRow[],
): Promise<void> {
  assertIdentifier(table, "table");
  if (columns.length === 0) {
    throw new Error(`upsert into ${table} needs at least one column`);
  }
  columns.forEach((column) => assertIdentifier(column, "column"));
  for (let start = 0; start < rows.length; start += UPSERT_CHUNK_ROWS) {
    const chunk = rows.slice(start, start + UPSERT_CHUNK_ROWS);
    const { query, values } = buildUpsertStatement(table, columns, chunk);
    await store.execute(query, values);
  }
}

/**
 * A downloaded page stored as one all-or-nothing write: the same 50-row statements as
 * upsertRows, sent in one call that runs them in one transaction, so that the page costs one
 * commit (one flush of the log) instead of one per 50 rows. An interruption leaves the page
 * either whole or absent; the download's cursor is written only after its last page, so the
 * next run asks for the missing page again. A store without batches writes chunk by chunk.
 */
export async function upsertPage(
  store: Store,
  table: string,
  columns: readonly string[],
  rows: readonly UpsertRow[],
): Promise<void> {
  if (store.executeBatch === undefined) {
    await upsertRows(store, table, columns, rows);
    return;
  }
  assertIdentifier(table, "table");
  if (columns.length === 0) {
    throw new Error(`upsert into ${table} needs at least one column`);
  }
  columns.forEach((column) => assertIdentifier(column, "column"));
  // Full chunks share one text, made and sent once: a statement without its own text repeats the
  // one before it. (Making the text for each of a group's 400 chunks cost more than its values.)
  const statements: BatchStatement[] = [];
  let previousRows = 0;
  for (let start = 0; start < rows.length; start += UPSERT_CHUNK_ROWS) {
    const chunk = rows.slice(start, start + UPSERT_CHUNK_ROWS);
    const values = upsertValues(columns, chunk);
    statements.push(chunk.length === previousRows ? { values } : { query: upsertStatementText(table, columns, chunk.length), values });
    previousRows = chunk.length;
  }
  if (statements.length > 0) await store.executeBatch(statements);
}

/** One chunk's statement; the value of column c of row r is "$" + (r * columns + c + 1). */
export function buildUpsertStatement(
  table: string,
  columns: readonly string[],
  chunk: readonly UpsertRow[],
): { query: string; values: unknown[] } {
  return { query: upsertStatementText(table, columns, chunk.length), values: upsertValues(columns, chunk) };
}

/** The statement text of a chunk of `rowCount` rows (see buildUpsertStatement). */
export function upsertStatementText(table: string, columns: readonly string[], rowCount: number): string {
  const groups: string[] = [];
  for (let r = 0; r < rowCount; r++) {
    groups.push(`(${columns.map((_, c) => `$${r * columns.length + c + 1}`).join(", ")})`);
  }
  return `INSERT OR REPLACE INTO ${table} (${columns.join(", ")}) VALUES ${groups.join(", ")}`;
}

/** A chunk's values, row by row in column order; a missing member is null. */
function upsertValues(columns: readonly string[], chunk: readonly UpsertRow[]): unknown[] {
  const values: unknown[] = [];
  for (const row of chunk) {
    for (const column of columns) {
      const member = row[column];
      values.push(member === undefined ? null : member);
    }
  }
  return values;
}

// ---------------------------------------------------------------------------------
// Catalogue look-ups

/** "%" + text with \, % and _ escaped by a backslash + "%": they stand for themselves. */
export function containsPattern(text: string): string {
  return `%${text.replace(/[\\%_]/g, (ch) => `\\${ch}`)}%`;
}

/**
 * Above this many index candidates a text matches a good share of the catalogue, and walking the
 * products in name order finds the first rows sooner than sorting every candidate.
 */
export const PRODUCT_SEARCH_CANDIDATE_LIMIT = 1000;

/** Shortest text the substring index can answer: it is made of three-character pieces. */
export const PRODUCT_SEARCH_INDEX_MIN_CHARS = 3;

/** True while the substring index is in step with the products (no out-of-step mark). */
const SEARCH_INDEX_CURRENT = "NOT EXISTS (SELECT 1 FROM products_search_stale)";

const PRODUCT_SEARCH_BATCH_COLUMNS =
  "b.id AS batch_id, b.batch_no AS batch_no, b.exp_date AS exp_date, b.qty_remaining AS qty_remaining, " +
  "b.sale_price_minor AS sale_price_minor, b.currency_code AS currency_code";
const PRODUCT_SEARCH_BATCH_JOIN = "LEFT JOIN batches b ON b.product_id = p.id AND b.is_active = 1";
/** Whether a product matches: active, and its name or salt holds the text, or its barcode is it. */
const PRODUCT_SEARCH_MATCH =
  "p.is_active = 1 AND (p.name LIKE $1 ESCAPE '\\' OR p.salt LIKE $1 ESCAPE '\\' OR p.barcode = $2)";

/**
 * The product search: $1 the LIKE pattern, $2 the trimmed text, $3 the text as an index phrase.
 *
 * Every row it gives passes the match above, and it gives the rows of the plain query (the match
 * over every product, ordered by name then id, batches joined, 200 rows) by one of two paths:
 * - the index path: the substring index names the products whose name or salt may hold the text
 *   (a superset: it folds more than ASCII case); with the barcode's product they are tested with
 *   the match, the first 200 by name and id kept, then their batches joined;
 * - the walk: products in name and id order through an index holding every column the match
 *   reads, stopping at the 200th row. It serves texts shorter than three characters, which the
 *   index cannot answer, and texts with more than 1,000 candidates, which match so many products
 *   that the walk reaches 200 rows early.
 * One path gives no rows: its LIMIT evaluates to 0, which ends it before it reads anything.
 * While the index is marked out of step (a download of the whole catalogue under way or cut
 * short, see deferSearchIndex), every text takes the walk and the index is not read at all.
 */
export const PRODUCT_SEARCH_SQL =
  "WITH candidates(product_rowid) AS MATERIALIZED (" +
  "SELECT rowid FROM products_search " +
  `WHERE length($2) >= ${PRODUCT_SEARCH_INDEX_MIN_CHARS} AND ${SEARCH_INDEX_CURRENT} AND products_search MATCH $3 ` +
  `LIMIT ${PRODUCT_SEARCH_CANDIDATE_LIMIT + 1}), ` +
  "walk(yes) AS MATERIALIZED (" +
  `SELECT length($2) < ${PRODUCT_SEARCH_INDEX_MIN_CHARS} OR NOT ${SEARCH_INDEX_CURRENT} ` +
  `OR (SELECT count(*) FROM candidates) > ${PRODUCT_SEARCH_CANDIDATE_LIMIT}) ` +
  "SELECT * FROM (" +
  `SELECT p.id AS id, p.name AS name, p.salt AS salt, ${PRODUCT_SEARCH_BATCH_COLUMNS} ` +
  `FROM products p ${PRODUCT_SEARCH_BATCH_JOIN} WHERE ${PRODUCT_SEARCH_MATCH} ` +
  `ORDER BY p.name, p.id LIMIT (SELECT CASE WHEN yes THEN ${PRODUCT_SEARCH_ROW_LIMIT} ELSE 0 END FROM walk)) ` +
  "UNION ALL " +
  `SELECT p.id AS id, p.name AS name, p.salt AS salt, ${PRODUCT_SEARCH_BATCH_COLUMNS} ` +
  "FROM (SELECT p.id, p.name, p.salt FROM products p " +
  "WHERE p.rowid IN (SELECT product_rowid FROM candidates UNION SELECT rowid FROM products WHERE barcode = $2) " +
  `AND ${PRODUCT_SEARCH_MATCH} ` +
  `ORDER BY p.name, p.id LIMIT (SELECT CASE WHEN yes THEN 0 ELSE ${PRODUCT_SEARCH_ROW_LIMIT} END FROM walk)) p ` +
  `${PRODUCT_SEARCH_BATCH_JOIN} ` +
  `ORDER BY name, id LIMIT ${PRODUCT_SEARCH_ROW_LIMIT}`;

/**
 * Marks the substring index out of step with the products before a download of the whole
 * catalogue: from here on the products are written without per-row index upkeep (the index's
 * triggers skip while the mark is there) and the search walks the products instead of asking the
 * index. The mark is a row in the database, so a crash or a power cut before
 * rebuildSearchIndex leaves it in place: the search stays correct, only slower, until the next
 * download of the products ends with the rebuild. Marking twice keeps one mark.
 */
export async function deferSearchIndex(store: Store, now: Date = new Date()): Promise<void> {
  await store.execute(
    "INSERT INTO products_search_stale (marked_at) SELECT $1 WHERE NOT EXISTS (SELECT 1 FROM products_search_stale)",
    [now.toISOString()],
  );
}

/** Whether the substring index is marked out of step (see deferSearchIndex). */
export async function isSearchIndexDeferred(store: Store): Promise<boolean> {
  const rows = await store.select<{ n: number }>("SELECT count(*) AS n FROM products_search_stale");
  return rows.length > 0 && rows[0].n > 0;
}

export const REBUILD_SEARCH_INDEX_SQL = "INSERT INTO products_search (products_search) VALUES ('rebuild')";
export const CLEAR_SEARCH_INDEX_MARK_SQL = "DELETE FROM products_search_stale";

/**
 * Builds the substring index afresh from the products and removes the out-of-step mark, in one
 * transaction: the mark goes only with a finished index. A store without batches runs the two
 * statements in this order, so an interruption between them leaves the mark and a whole index,
 * which the next download simply rebuilds.
 */
export async function rebuildSearchIndex(store: Store): Promise<void> {
  await inOneWrite(store, [{ query: REBUILD_SEARCH_INDEX_SQL }, { query: CLEAR_SEARCH_INDEX_MARK_SQL }]);
}

/**
 * The catalogue tables whose secondary indexes a download of the whole table leaves out and
 * builds once at its end: their keys come in random order (names, barcodes, the batches'
 * product), so kept row by row each row written touches another index page.
 */
export const DEFERRED_INDEX_TABLES: ReadonlySet<string> = new Set(["products", "batches"]);

/** A name in double quotes, inner ones doubled: a schema name as SQL reads it. */
function quotedName(name: string): string {
  return `"${name.replace(/"/g, '""')}"`;
}

/** Runs the statements in one transaction, or one after another on a store without batches. */
async function inOneWrite(store: Store, statements: BatchStatement[]): Promise<void> {
  if (statements.length === 0) return;
  if (store.executeBatch !== undefined) {
    await store.executeBatch(statements);
    return;
  }
  for (const { query, values } of statements) await store.execute(query!, values ?? []);
}

/**
 * Drops the secondary indexes of `table` before a download of the whole table, each noted with
 * the statement that makes it again (table catalogue_index_deferred), in one transaction: from
 * here on the rows are written without index upkeep, and reads that used an index read the table
 * instead, with the same answers. Unique indexes stay: without them the table could take rows
 * they refuse. A crash or a power cut before buildDeferredIndexes leaves the notes, and the next
 * download of the table ends with the build. Deferring twice keeps the first notes.
 */
export async function deferIndexes(store: Store, table: string): Promise<void> {
  assertIdentifier(table, "table");
  const indexes = await store.select<{ name: string; definition: string }>(
    "SELECT name, sql AS definition FROM sqlite_master WHERE type = 'index' AND tbl_name = $1 AND sql IS NOT NULL " +
      "AND upper(sql) NOT LIKE 'CREATE UNIQUE %' ORDER BY name",
    [table],
  );
  const statements: BatchStatement[] = [];
  for (const { name, definition } of indexes) {
    statements.push({
      query: "INSERT OR IGNORE INTO catalogue_index_deferred (name, table_name, definition) VALUES ($1, $2, $3)",
      values: [name, table, definition],
    });
    statements.push({ query: `DROP INDEX ${quotedName(name)}` });
  }
  await inOneWrite(store, statements);
}

/** Whether a download of `table` has left indexes to build (see deferIndexes). */
export async function hasDeferredIndexes(store: Store, table: string): Promise<boolean> {
  const rows = await store.select<{ n: number }>("SELECT count(*) AS n FROM catalogue_index_deferred WHERE table_name = $1", [
    table,
  ]);
  return rows.length > 0 && rows[0].n > 0;
}

/**
 * Builds the indexes deferIndexes dropped from `table` over the finished table and removes their
 * notes, in one transaction: a note goes only with its index made. An index that is there
 * already (a store without batches cut short between the two) is not made twice.
 */
export async function buildDeferredIndexes(store: Store, table: string): Promise<void> {
  const notes = await store.select<{ definition: string }>(
    "SELECT d.definition AS definition FROM catalogue_index_deferred d WHERE d.table_name = $1 " +
      "AND NOT EXISTS (SELECT 1 FROM sqlite_master m WHERE m.type = 'index' AND m.name = d.name) ORDER BY d.name",
    [table],
  );
  await inOneWrite(store, [
    ...notes.map(({ definition }) => ({ query: definition })),
    { query: "DELETE FROM catalogue_index_deferred WHERE table_name = $1", values: [table] },
  ]);
}

/** The text as one phrase of the index's query language: in double quotes, inner ones doubled. */
export function indexPhrase(text: string): string {
  return `"${text.replace(/"/g, '""')}"`;
}

export interface ProductSearchRow {
  id: string;
  name: string;
  salt: string | null;
  batch_id: string | null;
  batch_no: string | null;
  exp_date: string | null;
  qty_remaining: number | null;
  sale_price_minor: number | null;
  currency_code: string | null;
}

/** What the catalogue look-ups need: the store handle and, for expiry, the clock. */
export type LookupDeps = Pick<DataDeps, "openStore" | "now">;

const sharedLookupDeps: LookupDeps = { openStore: openLocalStore, now: () => new Date() };

const COMPACT_ROWS: SelectOptions = { compact: true };

/** Up to 12 active products matching name, salt or exact barcode, each with its sellable batches. */
export async function searchProducts(text: string, deps: LookupDeps = sharedLookupDeps): Promise<ProductHit[]> {
  const trimmed = text.trim();
  if (trimmed === "") {
    return [];
  }
  const store = await deps.openStore();
  // Up to 200 joined rows: in the compact form, about 32 kB of text to carry instead of 52 kB.
  const rows = await store.select<ProductSearchRow>(
    PRODUCT_SEARCH_SQL,
    [containsPattern(trimmed), trimmed, indexPhrase(trimmed)],
    COMPACT_ROWS,
  );
  // Only a search that found something needs the shop's date.
  const today = rows.length === 0 ? "" : shopDate(deps.now(), await readShopTimeZone(store));
  return groupProductRows(rows, today);
}

/** The current shop's `timezone` as one value (NULL when the store holds no shop row). */
const SHOP_TIME_ZONE_SQL = `SELECT timezone FROM org WHERE id = ${currentOrgFilter("id")} LIMIT 1`;

/**
 * The active products whose barcode is exactly $1 (through the barcode index), by name and id,
 * with their active batches: what a scanned code names before any search rule applies. Each row
 * carries the shop's time zone too (`shop_timezone`), so that a scan judges expiry by the shop's
 * date in the same call instead of a second one.
 */
export const BARCODE_PRODUCTS_SQL =
  `SELECT p.id AS id, p.name AS name, p.salt AS salt, ${PRODUCT_SEARCH_BATCH_COLUMNS}, ` +
  `(${SHOP_TIME_ZONE_SQL}) AS shop_timezone ` +
  "FROM (SELECT id, name, salt FROM products WHERE barcode = $1 AND is_active = 1 " +
  `ORDER BY name, id LIMIT ${PRODUCT_SEARCH_RESULT_LIMIT}) p ${PRODUCT_SEARCH_BATCH_JOIN} ` +
  `ORDER BY p.name, p.id LIMIT ${PRODUCT_SEARCH_ROW_LIMIT}`;

/**
 * The products a scanned code names: those whose barcode is the code exactly, when any active
 * product has it (so a code that is also part of another product's name adds the product that
 * carries it); otherwise what the product search gives for the code.
 */
export async function scanProducts(code: string, deps: LookupDeps = sharedLookupDeps): Promise<ProductHit[]> {
  const trimmed = code.trim();
  if (trimmed === "") {
    return [];
  }
  const store = await deps.openStore();
  const rows = await store.select<ProductSearchRow & { shop_timezone: string | null }>(BARCODE_PRODUCTS_SQL, [trimmed], COMPACT_ROWS);
  if (rows.length === 0) {
    return searchProducts(trimmed, deps);
  }
  return groupProductRows(rows, shopDate(deps.now(), rows[0].shop_timezone ?? null));
}

/** The current shop's `timezone`, or null when the store holds no shop row. */
export async function readShopTimeZone(store: Store): Promise<string | null> {
  const rows = await store.select<{ timezone: string | null }>(SHOP_TIME_ZONE_SQL);
  return rows[0]?.timezone ?? null;
}

/** Groups joined rows by product (first-seen order), keeps sellable batches, orders them. */
export function groupProductRows(rows: readonly ProductSearchRow[], today: string): ProductHit[] {
  const products = new Map<string, ProductHit>();
  for (const row of rows) {
    let product = products.get(row.id);
    if (product === undefined) {
      product = { id: row.id, name: row.name, salt: row.salt, batches: [] };
      products.set(row.id, product);
    }
    const sellable =
      row.batch_id != null &&
      (row.qty_remaining ?? 0) > 0 &&
      row.exp_date != null &&
      row.exp_date >= today;
    if (sellable) {
      product.batches.push({
        batch_id: row.batch_id as string,
        batch_no: row.batch_no ?? "",
        exp_date: row.exp_date as string,
        qty_remaining: row.qty_remaining as number,
        sale_price_minor: row.sale_price_minor as number,
        currency_code: row.currency_code ?? FALLBACK_CURRENCY,
      });
    }
  }
  const hits = [...products.values()];
  // Array.prototype.sort is stable: equal expiries and the name order survive.
  for (const hit of hits) {
    hit.batches.sort((a, b) => compareText(a.exp_date, b.exp_date));
  }
  const withStock = hits.filter((hit) => hit.batches.length > 0);
  const withoutStock = hits.filter((hit) => hit.batches.length === 0);
  return [...withStock, ...withoutStock].slice(0, PRODUCT_SEARCH_RESULT_LIMIT);
}

function compareText(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

export const CUSTOMER_SEARCH_SQL =
  "SELECT id, type, name, phone, credit_limit_minor FROM parties " +
  "WHERE is_active = 1 AND type IN ('customer', 'both') " +
  "AND (name LIKE $1 ESCAPE '\\' OR phone LIKE $1 ESCAPE '\\') " +
  `ORDER BY name LIMIT ${CUSTOMER_SEARCH_LIMIT}`;

/** Up to 10 active customers whose name or phone contains the text. */
export async function searchCustomers(
  text: string,
  deps: Pick<DataDeps, "openStore"> = sharedLookupDeps,
): Promise<CustomerHit[]> {
  const trimmed = text.trim();
  if (trimmed === "") {
    return [];
  }
  const store = await deps.openStore();
  return store.select<CustomerHit>(CUSTOMER_SEARCH_SQL, [containsPattern(trimmed)]);
}

