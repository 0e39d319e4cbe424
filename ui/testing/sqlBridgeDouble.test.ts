// Holds the bridge double to the native bridge's behaviour: the same conformance cases the
// C++ tests run, plus the double's own wiring (migrations, IPC, failure injection).

import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import Database from "better-sqlite3";
import { afterEach, describe, expect, it } from "vitest";
import { invoke, sql } from "../ipc";
import {
  applyMigrations,
  installSqlBridgeDouble,
  readMigrations,
  scanParameters,
  SqlBridgeCore,
  type SqlBridgeDouble,
} from "./sqlBridgeDouble";

interface Step {
  op: string;
  query?: string;
  values?: unknown[];
  args?: Record<string, unknown>;
  rows?: Record<string, unknown>[];
  result?: Record<string, unknown>;
  error?: string;
  errorContains?: string;
}

interface Case {
  name: string;
  setup?: string[];
  steps: Step[];
}

const casesFile = resolve(import.meta.dirname, "../../tests/conformance/bridge_cases.json");
const { cases } = JSON.parse(readFileSync(casesFile, "utf8")) as { cases: Case[] };
const CONFORMANCE_DB = "sqlite:conformance.db";

function outcome(core: SqlBridgeCore, op: string, args: Record<string, unknown>): { value?: unknown; error?: string } {
  try {
    return { value: core.call(op, args) };
  } catch (error) {
    return { error: String(error) };
  }
}

describe("bridge conformance cases", () => {
  it.each(cases.map((c) => [c.name, c] as const))("%s", (_name, testCase) => {
    const db = new Database(":memory:");
    const core = new SqlBridgeCore(new Map([[CONFORMANCE_DB, db]]));
    core.call("load", { db: CONFORMANCE_DB });
    for (const setup of testCase.setup ?? []) core.call("execute", { db: CONFORMANCE_DB, query: setup, values: [] });
    testCase.steps.forEach((step, index) => {
      const args = step.args ?? { query: step.query, ...(step.values !== undefined ? { values: step.values } : {}) };
      const got = outcome(core, step.op, { ...args, db: CONFORMANCE_DB });
      // Over the wire the page sees JSON; compare what it would see.
      const seen = got.value === undefined ? undefined : JSON.parse(JSON.stringify(got.value));
      const where = `step ${index}: ${step.query ?? JSON.stringify(step.args)}`;
      if (step.rows !== undefined) {
        expect(got.error, where).toBeUndefined();
        expect(seen, where).toEqual(step.rows);
        (seen as Record<string, unknown>[]).forEach((row, r) =>
          expect(Object.keys(row), `${where} column order`).toEqual(Object.keys(step.rows![r])),
        );
      } else if (step.result !== undefined) {
        expect(got.error, where).toBeUndefined();
        expect(seen, where).toEqual(step.result);
      } else if (step.error !== undefined) {
        expect(got.error, where).toBe(step.error);
      } else {
        expect(step.errorContains, `${where} has no expectation`).toBeDefined();
        expect(got.error, where).toContain(step.errorContains);
      }
    });
    db.close();
  });
});

describe("scanParameters", () => {
  it.each([
    ["SELECT $1, $2, $1", [{ index: 1, name: "$1" }, { index: 2, name: "$2" }]],
    ["SELECT ?, ?", [{ index: 1, name: null }, { index: 2, name: null }]],
    ["SELECT ?3, :a", [{ index: 3, name: "?3" }, { index: 4, name: ":a" }]],
    ["SELECT '$1', [$2], `$3`, \"$4\", a$5 -- $6\n/* $7 */ , $8", [{ index: 1, name: "$8" }]],
    ["SELECT 'it''s $1', $2", [{ index: 1, name: "$2" }]],
  ])("%s", (query, expected) => {
    expect(scanParameters(query)).toEqual(expected);
  });
});

describe("installSqlBridgeDouble", () => {
  let double: SqlBridgeDouble | null = null;
  afterEach(() => {
    double?.close();
    double = null;
  });

  it("holds the tables of the migrations and answers through ipc", async () => {
    double = installSqlBridgeDouble();
    const tables = double.db
      .prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE '\\_%' ESCAPE '\\' ORDER BY name")
      .all()
      .map((r) => (r as { name: string }).name);
    expect(tables).toEqual([
      "batches",
      "bill_lines",
      "bills",
      "catalogue_index_deferred",
      "local_meta",
      "org",
      "parties",
      "party_balances",
      "products",
      "products_search",
      "products_search_config",
      "products_search_data",
      "products_search_docsize",
      "products_search_idx",
      "products_search_stale",
      "sync_meta",
      "tax_rules",
    ]);
    await expect(sql.select("sqlite:tavrinos.db", "SELECT 1 AS a")).rejects.toBe(
      "database sqlite:tavrinos.db is not loaded",
    );
    expect(await sql.load("sqlite:tavrinos.db")).toBe("sqlite:tavrinos.db");
    await sql.execute("sqlite:tavrinos.db", "INSERT INTO local_meta (key, value) VALUES ($1, $2)", ["role", "owner"]);
    expect(await sql.select("sqlite:tavrinos.db", "SELECT key, value FROM local_meta")).toEqual([
      { key: "role", value: "owner" },
    ]);
    await expect(invoke("print_page")).rejects.toBe("unknown command print_page");
  });

  it("gives the same row objects for a compact select, rebuilt in the page, names like object keys included", async () => {
    double = installSqlBridgeDouble();
    const db = "sqlite:tavrinos.db";
    await sql.load(db);
    await sql.execute(db, "INSERT INTO local_meta (key, value) VALUES ($1, $2), ($3, '')", ["b", 'O\'Brien "Plus" ✓ ڈ', "a"]);
    const query = "SELECT key, NULLIF(value, '') AS value, length(key) AS n FROM local_meta WHERE key IN ('a', 'b') ORDER BY key DESC";
    const compact = await sql.select(db, query, [], { compact: true });
    expect(compact).toEqual([
      { key: "b", value: 'O\'Brien "Plus" ✓ ڈ', n: 1 },
      { key: "a", value: null, n: 1 },
    ]);
    expect(compact).toStrictEqual(await sql.select(db, query));
    expect(await sql.select(db, "SELECT key FROM local_meta WHERE key = 'none'", [], { compact: true })).toEqual([]);

    // As JSON.parse reads {"__proto__": 1, ...}: own members, the prototype left alone.
    const [row] = await sql.select(db, 'SELECT 1 AS "__proto__", \'c\' AS "constructor", 3 AS "toString"', [], { compact: true });
    expect(Object.getPrototypeOf(row)).toBe(Object.prototype);
    expect(Object.keys(row)).toEqual(["__proto__", "constructor", "toString"]);
    expect(Object.getOwnPropertyDescriptor(row, "__proto__")?.value).toBe(1);
    expect(row).toStrictEqual(JSON.parse('{"__proto__": 1, "constructor": "c", "toString": 3}'));
  });

  it("fails the k-th statement once, or from there on like a crash", async () => {
    double = installSqlBridgeDouble();
    await sql.load("sqlite:tavrinos.db");
    const insert = (key: string) =>
      sql.execute("sqlite:tavrinos.db", "INSERT INTO local_meta (key, value) VALUES ($1, 'x')", [key]);

    double.failAt(2);
    await insert("role");
    await expect(insert("nav")).rejects.toBe("injected bridge failure at statement 2");
    await insert("nav_logo");

    double.failAt(1, { mode: "crash", when: "after", message: "power cut" });
    await expect(insert("pos_seq")).rejects.toBe("power cut");
    await expect(insert("auto_print")).rejects.toBe("power cut");
    double.recover();
    await insert("thermal_width");

    const keys = double.db.prepare("SELECT key FROM local_meta ORDER BY key").all();
    // "nav" never ran; "pos_seq" ran and committed before the failure; "auto_print" never ran.
    expect(keys).toEqual([{ key: "nav_logo" }, { key: "pos_seq" }, { key: "role" }, { key: "thermal_width" }]);
    expect(double.statements().map((c) => c.values?.[0])).toEqual([
      "role",
      "nav",
      "nav_logo",
      "pos_seq",
      "auto_print",
      "thermal_width",
    ]);
  });
});

describe("applyMigrations", () => {
  it("brings a store made by the first eight migrations forward by the later ones, indexing its products", () => {
    const db = new Database(":memory:");
    try {
      const all = readMigrations();
      applyMigrations(db, all.slice(0, 8));
      db.prepare(
        "INSERT INTO products (id, org_id, name, salt, is_active, updated_at) VALUES ('p1', 'o', 'Panadol', 'Paracetamol', 1, 't')",
      ).run();
      const before = db.prepare("SELECT version, checksum FROM _halvo_migrations ORDER BY version").all();
      applyMigrations(db, all);
      const after = db.prepare("SELECT version, checksum FROM _halvo_migrations ORDER BY version").all();
      expect(after.slice(0, 8)).toEqual(before);
      expect(after.map((row) => (row as { version: number }).version)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]);
      expect(db.prepare("SELECT rowid FROM products_search WHERE products_search MATCH '\"ARACET\"'").all()).toHaveLength(1);
      applyMigrations(db, all);
      expect(db.prepare("SELECT count(*) AS n FROM _halvo_migrations").get()).toEqual({ n: 11 });
    } finally {
      db.close();
    }
  });
});
