// The product search through its substring index gives exactly the rows of the plain query (every
// product tested with the LIKE predicate, in name and id order), for a table of texts: case, the
// LIKE wildcards and the escape character, quotes, non-ASCII letters, digits and barcodes, texts of
// one and two characters, inactive products, texts matching a few products (the index path) and
// texts matching more than a thousand (the walk). Run on the in-memory double and on the shell's
// SQL bridge on a file (the SQLite the counter ships with).
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { testDataDeps } from "ui/testing/dataDeps";
import { installSqlBridgeDouble, type SqlBridgeDouble } from "ui/testing/sqlBridgeDouble";
import { bridgePipeExecutable, installSqlBridgePipe } from "ui/testing/sqlBridgePipe";
import { UNINDEXED_SEARCH_SQL as UNINDEXED_SQL, searchIndexState, searchRows } from "ui/testing/searchIndex";
import type { DataDeps } from "./deps";
import {
  PRODUCT_SEARCH_CANDIDATE_LIMIT,
  PRODUCT_SEARCH_ROW_LIMIT,
  PRODUCT_SEARCH_SQL,
  deferSearchIndex,
  indexPhrase,
  isSearchIndexDeferred,
  rebuildSearchIndex,
  searchProducts,
  type ProductSearchRow,
} from "./store";

const COMMON = PRODUCT_SEARCH_CANDIDATE_LIMIT + 150;

const PRODUCTS: [name: string, salt: string | null, barcode: string | null, active: number][] = [
  ["Panadol 500mg", "Paracetamol", "8961234567890", 1],
  ["PANADOL Extra", "Paracetamol; Caffeine", null, 1],
  ["panadol", null, null, 1],
  ["Panadol 500mg", "Paracetamol", null, 1], // the same name again: ties go by id
  ["Panadol Withdrawn", "Paracetamol", "8960000000001", 0],
  ["Zinc 50% cream", "Zinc oxide", null, 1],
  ["Zinc 500 mg", "Zinc sulfate", null, 1],
  ["Vit_C", "Ascorbic acid", null, 1],
  ["VitaC", "Ascorbic acid", null, 1],
  ["Rx\\Pan", null, null, 1],
  ["RxPan", null, null, 1],
  ['Quote "A" syrup', null, null, 1],
  ["Ésoméprazole 20mg", "ésoméprazole", null, 1],
  ["ESOMEPRAZOLE 40mg", "Esomeprazole", null, 1],
  ["Café Tonic", null, null, 1],
  ["CAFÉ TONIC", null, null, 1],
  ["Über Gel", "Diclofenac", null, 1],
  ["über gel", "diclofenac", null, 1],
  ["Straße Balm", null, "4006381333931", 1],
  ["Σ Sigma Syrup", "σ", null, 1],
  ["a", "b", "ab", 1],
  ["Brufen 400", "Ibuprofen", "8961111111111", 1],
  ["Brufen 400", "Ibuprofen", null, 0],
];

function uuid(n: number): string {
  return `aaaaaaaa-0000-4000-8000-${n.toString(16).padStart(12, "0")}`;
}

function seedCatalogue(db: SqlBridgeDouble["db"]): void {
  const product = db.prepare(
    "INSERT INTO products (id, org_id, name, salt, barcode, is_active, updated_at) VALUES (?, 'org', ?, ?, ?, ?, 't')",
  );
  const batch = db.prepare(
    "INSERT INTO batches (id, org_id, product_id, batch_no, exp_date, qty_remaining, sale_price_minor, currency_code, " +
      "is_active, updated_at) VALUES (?, 'org', ?, ?, '2030-01-01', ?, 450, 'PKR', ?, 't')",
  );
  let n = 0;
  let b = 0;
  db.transaction(() => {
    const add = (name: string, salt: string | null, barcode: string | null, active: number, batches: number) => {
      const id = uuid(++n);
      product.run(id, name, salt, barcode, active);
      // 0 to 3 batches, the third inactive: products without a batch still come back once.
      for (let i = 0; i < batches; i++) batch.run(`bbbbbbbb-0000-4000-8000-${(++b).toString(16).padStart(12, "0")}`, id, `B${b}`, 10, i === 2 ? 0 : 1);
    };
    PRODUCTS.forEach(([name, salt, barcode, active], i) => add(name, salt, barcode, active, i % 4));
    // More than the index path takes: these go the walk, also for texts of three characters and more.
    for (let i = 0; i < COMMON; i++) add(`Common Tablet ${String(i).padStart(4, "0")}`, i % 3 === 0 ? "Cetirizine" : null, null, i % 9 === 0 ? 0 : 1, i % 3);
  })();
}

const TEXTS = [
  "PANA", "pana", "pAnAdOl", "panadol 5", "paracetamol",
  "%", "50%", "_", "t_c", "\\", "x\\p", "\\%", '"a"', 'quote "a', '"',
  "é", "É", "ésom", "ÉSOM", "esom", "café", "CAFÉ", "cafe", "über", "ÜBER", "straße", "STRASSE", "σ", "Σ SIG",
  "500", "50", "8961234567890", "896123", "4006381333931", "ab",
  "a", "z", "pa", "zz", "q", "1",
  "common", "tab", "blet 00", "ceti", "tablet 0001", "cetirizine",
  "brufen", "withdrawn", "xyzzy", "no such product at all",
];

async function rowsOf(deps: DataDeps, query: string, text: string): Promise<ProductSearchRow[]> {
  return searchRows(await deps.openStore(), query, text);
}

function differentialCases(install: () => Promise<SqlBridgeDouble>): void {
  // One catalogue for the block; the last case writes to it.
  beforeAll(async () => {
    double = await install();
    seedCatalogue(double.db);
    deps = testDataDeps();
  });
  afterAll(() => {
    double.close();
  });

  it.each(TEXTS)("%j: the same rows as the unindexed query", async (text) => {
    const expected = await rowsOf(deps, UNINDEXED_SQL, text);
    expect(await rowsOf(deps, PRODUCT_SEARCH_SQL, text)).toEqual(expected);
  });

  it("has texts on both paths and texts that find something", async () => {
    const store = await deps.openStore();
    const candidates = async (text: string) =>
      (await store.select<{ n: number }>("SELECT count(*) AS n FROM products_search WHERE products_search MATCH $1", [indexPhrase(text)]))[0].n;
    expect(await candidates("common")).toBeGreaterThan(PRODUCT_SEARCH_CANDIDATE_LIMIT);
    expect(await candidates("pana")).toBeLessThanOrEqual(PRODUCT_SEARCH_CANDIDATE_LIMIT);
    // Products with a sellable batch first, each group in name order (upper case sorts first).
    expect((await searchProducts("pana", deps)).map((p) => p.name)).toEqual(["PANADOL Extra", "Panadol 500mg", "panadol", "Panadol 500mg"]);
    expect((await rowsOf(deps, PRODUCT_SEARCH_SQL, "tab")).length).toBe(PRODUCT_SEARCH_ROW_LIMIT);
  });

  it("follows products written after the index was made: replaced, renamed, withdrawn and deleted", async () => {
    const store = await deps.openStore();
    await store.execute(
      "INSERT OR REPLACE INTO products (id, org_id, name, salt, barcode, is_active, updated_at) VALUES " +
        "($1, 'org', 'Calpol Syrup', 'Paracetamol', NULL, 1, 't2'), ($2, 'org', 'Panadol 500mg', NULL, NULL, 0, 't2')",
      [uuid(1), uuid(4)],
    );
    await store.execute("DELETE FROM products WHERE id = $1", [uuid(2)]);
    await store.execute("UPDATE products SET name = 'Renamed Cream' WHERE id = $1", [uuid(6)]);
    for (const text of ["pana", "calpol", "paracetamol", "zinc", "renamed", "50%"]) {
      expect(await rowsOf(deps, PRODUCT_SEARCH_SQL, text), text).toEqual(await rowsOf(deps, UNINDEXED_SQL, text));
    }
    expect((await searchProducts("pana", deps)).map((p) => p.name)).toEqual(["panadol"]);
    expect((await searchProducts("calpol", deps)).map((p) => p.name)).toEqual(["Calpol Syrup"]);
    // The index agrees with the products it was built from, row for row.
    expect(searchIndexState(double.db)).toEqual({ marked: false, agrees: true });
  });

  it("while marked out of step: written without the index, searched without it, then rebuilt", async () => {
    const store = await deps.openStore();
    await deferSearchIndex(store);
    await deferSearchIndex(store);
    expect(await isSearchIndexDeferred(store)).toBe(true);
    expect((await store.select<{ n: number }>("SELECT count(*) AS n FROM products_search_stale"))[0].n).toBe(1);
    // Writes now pass the index by: it no longer agrees with the products.
    await store.execute(
      "INSERT OR REPLACE INTO products (id, org_id, name, salt, barcode, is_active, updated_at) VALUES " +
        "($1, 'org', 'Augmentin 625', 'Amoxicillin', NULL, 1, 't3'), ($2, 'org', 'Zinc Paste', 'Zinc', NULL, 1, 't3'), " +
        "($3, 'org', 'Pana Cold', NULL, NULL, 1, 't3')",
      [uuid(7), uuid(900), uuid(901)],
    );
    await store.execute("DELETE FROM products WHERE id = $1", [uuid(3)]);
    await store.execute("UPDATE products SET salt = 'Levocetirizine' WHERE id = $1", [uuid(42)]);
    expect(searchIndexState(double.db)).toEqual({ marked: true, agrees: false });
    for (const text of ["augmentin", "amoxi", "zinc", "pana", "panadol", "vitac", "levoceti", "common", "tab", "50%", "zz"]) {
      expect(await rowsOf(deps, PRODUCT_SEARCH_SQL, text), text).toEqual(await rowsOf(deps, UNINDEXED_SQL, text));
    }
    expect((await searchProducts("augm", deps)).map((p) => p.name)).toEqual(["Augmentin 625"]);

    await rebuildSearchIndex(store);
    expect(searchIndexState(double.db)).toEqual({ marked: false, agrees: true });
    for (const text of ["augmentin", "zinc", "pana", "levoceti", "tab"]) {
      expect(await rowsOf(deps, PRODUCT_SEARCH_SQL, text), text).toEqual(await rowsOf(deps, UNINDEXED_SQL, text));
    }
  });
}

let double: SqlBridgeDouble;
let deps: DataDeps;

describe("on the in-memory double", () => {
  differentialCases(async () => installSqlBridgeDouble());
});

describe("on the shell's SQL bridge on a database file", () => {
  differentialCases(async () => {
    const executable = bridgePipeExecutable();
    if (executable === null) throw new Error("halvo_bench_bridge_pipe is not built: run make build first");
    return installSqlBridgePipe(executable);
  });
});
