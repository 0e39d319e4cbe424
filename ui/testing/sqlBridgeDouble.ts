// A stand-in for the shell's SQL bridge in UI tests: in-memory SQLite through better-sqlite3,
// with the same behaviour as the native bridge (numbered "$N" placeholders bound by number,
// the same value mapping, the same refusals and error texts) and the migrations read
// from migrations/*.sql. The shared conformance cases (tests/conformance/bridge_cases.json)
// run against both, so the two cannot drift apart.
//
// installSqlBridgeDouble() plugs it into ui/ipc.ts with setIpcTransport. Results travel
// through JSON as they do over the real wire, and failures reject with the error text.
// Tests can make the bridge fail at the k-th statement (failAt) to check that a flow
// interrupted at any step is repaired later.

import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import Database from "better-sqlite3";
import { setIpcTransport, type IpcTransport } from "../ipc";

export type BetterSqlite3Database = Database.Database;

export const LOCAL_DB_NAME = "sqlite:tavrinos.db";

// ---------------------------------------------------------------------------------------
// Migrations, read from the same files the native build compiles in

export interface MigrationSource {
  version: number;
  description: string;
  sql: string;
}

const MIGRATIONS_DIR = resolve(import.meta.dirname, "../../migrations") + "/";

let migrationCache: MigrationSource[] | null = null;

export function readMigrations(): MigrationSource[] {
  if (migrationCache === null) {
    const manifest = JSON.parse(readFileSync(`${MIGRATIONS_DIR}migrations.json`, "utf8")) as {
      migrations: { version: number; description: string; file: string }[];
    };
    migrationCache = manifest.migrations
      .map((m) => ({ version: m.version, description: m.description, sql: readFileSync(`${MIGRATIONS_DIR}${m.file}`, "utf8") }))
      .sort((a, b) => a.version - b.version);
  }
  return migrationCache;
}

/** Applies the migrations not yet recorded, each in one transaction with its ledger row. */
export function applyMigrations(db: BetterSqlite3Database, migrations: MigrationSource[] = readMigrations()): void {
  db.exec(
    "CREATE TABLE IF NOT EXISTS _halvo_migrations (version INTEGER PRIMARY KEY, description TEXT NOT NULL, " +
      "installed_on TEXT NOT NULL, success INTEGER NOT NULL, checksum TEXT NOT NULL, execution_time_us INTEGER NOT NULL)",
  );
  const applied = new Set(
    (db.prepare("SELECT version FROM _halvo_migrations").all() as { version: number }[]).map((r) => r.version),
  );
  for (const migration of migrations) {
    if (applied.has(migration.version)) continue;
    db.transaction(() => {
      db.exec(migration.sql);
      db.prepare(
        "INSERT INTO _halvo_migrations (version, description, installed_on, success, checksum, execution_time_us) " +
          "VALUES (?, ?, ?, 1, ?, 0)",
      ).run(
        migration.version,
        migration.description,
        new Date().toISOString(),
        createHash("sha256").update(migration.sql, "utf8").digest("hex"),
      );
    })();
  }
}

// ---------------------------------------------------------------------------------------
// Placeholders: SQLite's own numbering of parameters, reproduced from the SQL text

interface Parameter {
  index: number;
  /** null for an anonymous "?" */
  name: string | null;
}

const isIdChar = (ch: string): boolean => /[A-Za-z0-9_$]/.test(ch) || ch.charCodeAt(0) >= 0x80;

/**
 * The statement's parameters by index as SQLite numbers them: "?NNN" takes index NNN, a
 * named one (":a", "@a", "$a") its earlier index or the next one, "?" the next one. Literals,
 * quoted identifiers and comments are skipped.
 */
export function scanParameters(sql: string): Parameter[] {
  const byIndex = new Map<number, string | null>();
  const named = new Map<string, number>();
  let highest = 0;
  let i = 0;
  const skipQuoted = (close: string, doubled: boolean) => {
    i += 1;
    while (i < sql.length) {
      if (sql[i] === close) {
        if (doubled && sql[i + 1] === close) {
          i += 2;
          continue;
        }
        i += 1;
        return;
      }
      i += 1;
    }
  };
  while (i < sql.length) {
    const ch = sql[i];
    if (ch === "-" && sql[i + 1] === "-") {
      const end = sql.indexOf("\n", i);
      i = end === -1 ? sql.length : end + 1;
    } else if (ch === "/" && sql[i + 1] === "*") {
      const end = sql.indexOf("*/", i + 2);
      i = end === -1 ? sql.length : end + 2;
    } else if (ch === "'" || ch === '"' || ch === "`") {
      skipQuoted(ch, true);
    } else if (ch === "[") {
      skipQuoted("]", false);
    } else if (ch === "?") {
      let j = i + 1;
      while (j < sql.length && /[0-9]/.test(sql[j])) j += 1;
      if (j > i + 1) {
        const index = Number(sql.slice(i + 1, j));
        if (!byIndex.has(index)) byIndex.set(index, sql.slice(i, j));
        highest = Math.max(highest, index);
      } else {
        highest += 1;
        byIndex.set(highest, null);
      }
      i = j;
    } else if (ch === ":" || ch === "@" || ch === "$") {
      let j = i + 1;
      while (j < sql.length && isIdChar(sql[j])) j += 1;
      const name = sql.slice(i, j);
      if (j > i + 1 && !named.has(name)) {
        highest += 1;
        named.set(name, highest);
        byIndex.set(highest, name);
      }
      i = j;
    } else if (isIdChar(ch)) {
      // Identifiers, keywords and numbers, which may hold "$" after their first character.
      while (i < sql.length && (isIdChar(sql[i]) || sql[i] === ".")) i += 1;
    } else {
      i += 1;
    }
  }
  return [...byIndex.entries()].sort((a, b) => a[0] - b[0]).map(([index, name]) => ({ index, name }));
}

function placeholderNumber(name: string | null): number | null {
  return name !== null && /^\$[1-9][0-9]*$/.test(name) ? Number(name.slice(1)) : null;
}

const INT64_MIN = -(2 ** 63);
const INT64_LIMIT = 2 ** 63; // exclusive

/** The value as better-sqlite3 must receive it to bind what the native bridge binds. */
function toSqliteValue(value: unknown, number: number): unknown {
  if (value === null) return null;
  if (typeof value === "boolean") return value ? 1n : 0n;
  if (typeof value === "number") {
    // Integers bind as INTEGER (a plain JS number would bind as REAL); past 64 bits, REAL.
    return Number.isInteger(value) && value >= INT64_MIN && value < INT64_LIMIT ? BigInt(value) : value;
  }
  if (typeof value === "string") return value;
  throw `value for $${number} is not null, a number, a string or a boolean`;
}

function bindings(sql: string, values: unknown[]): Record<string, unknown> | undefined {
  const parameters = scanParameters(sql);
  const unsupported = (name: string) => `unsupported placeholder ${name}: use numbered placeholders $1, $2, ...`;
  for (const p of parameters) {
    if (p.name !== null && placeholderNumber(p.name) === null) throw unsupported(p.name);
  }
  if (parameters.some((p) => p.name === null)) throw unsupported("?");
  if (parameters.length === 0) return undefined;
  const bound: Record<string, unknown> = {};
  for (const p of parameters) {
    const number = placeholderNumber(p.name) as number;
    if (number > values.length) {
      throw `placeholder $${number} has no value: ${values.length} ${values.length === 1 ? "value" : "values"} given`;
    }
    bound[String(number)] = toSqliteValue(values[number - 1], number);
  }
  return bound;
}

// ---------------------------------------------------------------------------------------
// The bridge's operations over named in-memory databases

export const OPEN_TRANSACTION_ERROR = "a statement may not leave a transaction open: each call commits on its own";

function readCell(value: unknown): unknown {
  if (Buffer.isBuffer(value)) return Array.from(value);
  if (typeof value === "number" && !Number.isFinite(value)) return null;
  if (typeof value === "bigint") return Number(value);
  return value;
}

function textArgument(args: Record<string, unknown>, name: string): string {
  const value = args[name];
  if (typeof value !== "string") throw `sql call needs "${name}" as text`;
  return value;
}

/** A select's "compact": true for the compact form of its rows; false, null or left out for objects. */
function compactArgument(args: Record<string, unknown>): boolean {
  const compact = args.compact;
  if (compact === undefined || compact === null) return false;
  if (typeof compact !== "boolean") throw 'sql call needs "compact" as true or false';
  return compact;
}

function valuesArgument(args: Record<string, unknown>): unknown[] {
  const values = args.values;
  if (values === undefined || values === null) return [];
  if (!Array.isArray(values)) throw 'sql call needs "values" as a list';
  return values;
}

export class SqlBridgeCore {
  private readonly loaded = new Set<string>();

  constructor(private readonly databases: ReadonlyMap<string, BetterSqlite3Database>) {}

  /** One bridge operation; throws the error text as a string, like the wire rejects with it. */
  call(operation: string, args: Record<string, unknown>): unknown {
    if (args === null || typeof args !== "object" || Array.isArray(args)) throw "sql call needs an object of arguments";
    const dbName = textArgument(args, "db");
    const db = this.databases.get(dbName);
    if (db === undefined) throw `unknown database ${dbName}`;
    if (operation === "load") {
      this.loaded.add(dbName);
      return dbName;
    }
    if (operation === "close") {
      if (!this.loaded.delete(dbName)) throw `database ${dbName} is not loaded`;
      return null;
    }
    if (operation === "execute_batch") {
      const statements = statementsArgument(args);
      if (!this.loaded.has(dbName)) throw `database ${dbName} is not loaded`;
      return this.executeBatch(db, statements);
    }
    if (operation !== "execute" && operation !== "select") throw `unknown sql operation "${operation}"`;
    const query = textArgument(args, "query");
    const values = valuesArgument(args);
    const compact = operation === "select" && compactArgument(args);
    if (!this.loaded.has(dbName)) throw `database ${dbName} is not loaded`;
    if (operation === "execute") return this.execute(db, query, values);
    return compact ? this.selectCompact(db, query, values) : this.select(db, query, values);
  }

  private prepare(db: BetterSqlite3Database, query: string): Database.Statement {
    const refusal = pageStatementRefusal(query);
    if (refusal !== null) throw refusal;
    try {
      return db.prepare(query);
    } catch (error) {
      const message = errorText(error);
      if (message.includes("contains more than one statement")) throw "query holds more than one statement";
      if (message.includes("contains no statements")) throw "query holds no statement";
      throw message;
    }
  }

  private execute(db: BetterSqlite3Database, query: string, values: unknown[]) {
    const statement = this.prepare(db, query);
    const bound = bindings(query, values);
    const info = run(() => (bound === undefined ? statement.run() : statement.run(bound)));
    refuseOpenTransaction(db);
    return { rowsAffected: info.changes, lastInsertId: Number(info.lastInsertRowid) };
  }

  /** The statements in one transaction: all commit or none does. */
  private executeBatch(db: BetterSqlite3Database, statements: { query: string; values: unknown[] }[]) {
    if (statements.length === 0) return [];
    refuseOpenTransaction(db);
    db.exec("BEGIN IMMEDIATE");
    try {
      const results = statements.map(({ query, values }) => {
        if (TRANSACTION_CONTROL.test(query)) throw TRANSACTION_IN_BATCH_ERROR;
        const statement = this.prepare(db, query);
        const bound = bindings(query, values);
        const info = run(() => (bound === undefined ? statement.run() : statement.run(bound)));
        return { rowsAffected: info.changes, lastInsertId: Number(info.lastInsertRowid) };
      });
      db.exec("COMMIT");
      return results;
    } catch (error) {
      if (db.inTransaction) db.exec("ROLLBACK");
      throw error;
    }
  }

  private select(db: BetterSqlite3Database, query: string, values: unknown[]) {
    const statement = this.prepare(db, query);
    const bound = bindings(query, values);
    let rows: Record<string, unknown>[] = [];
    if (statement.reader) {
      rows = run(() => (bound === undefined ? statement.all() : statement.all(bound))) as Record<string, unknown>[];
    } else {
      run(() => (bound === undefined ? statement.run() : statement.run(bound)));
    }
    refuseOpenTransaction(db);
    return rows.map((row) => {
      const out: Record<string, unknown> = {};
      for (const [key, value] of Object.entries(row)) out[key] = readCell(value);
      return out;
    });
  }

  /**
   * The compact form {columns, rows}: the distinct column names in the order they first appear
   * (a repeated name takes its last column's value, as in the objects) and each row as an array.
   */
  private selectCompact(db: BetterSqlite3Database, query: string, values: unknown[]) {
    const statement = this.prepare(db, query);
    const bound = bindings(query, values);
    if (!statement.reader) {
      run(() => (bound === undefined ? statement.run() : statement.run(bound)));
      refuseOpenTransaction(db);
      return { columns: [], rows: [] };
    }
    const names = statement.columns().map((column) => column.name);
    const lastColumn = new Map<string, number>();
    names.forEach((name, index) => lastColumn.set(name, index));
    const columns = [...lastColumn.keys()];
    const picks = columns.map((name) => lastColumn.get(name)!);
    statement.raw(true);
    const raw = run(() => (bound === undefined ? statement.all() : statement.all(bound))) as unknown[][];
    refuseOpenTransaction(db);
    return { columns, rows: raw.map((row) => picks.map((index) => readCell(row[index]))) };
  }
}

// ---------------------------------------------------------------------------------------
// What a page's statement may do (the native bridge asks SQLite's authorizer; here the
// statement text is read, which is enough for the statements the tests send)

/** PRAGMAs that may run: "none" = read only, without a value; "allowed" = the argument names what to read. */
export const ALLOWED_PRAGMAS: ReadonlyMap<string, "none" | "allowed"> = new Map([
  ["journal_mode", "none"],
  ["synchronous", "none"],
  ["busy_timeout", "none"],
  ["integrity_check", "allowed"],
  ["quick_check", "allowed"],
  ["table_info", "allowed"],
  ["table_xinfo", "allowed"],
  ["index_list", "allowed"],
  ["index_info", "allowed"],
  ["data_version", "none"],
  ["shrink_memory", "none"],
]);

export const PAGE_STATEMENT_REFUSALS = {
  attach: "ATTACH is not allowed: the counter works on its own database only",
  detach: "DETACH is not allowed: the counter works on its own database only",
  vacuum: "VACUUM is not allowed: it rebuilds the database file or writes a copy of it elsewhere",
  extension: "load_extension is not allowed: the bridge loads no extensions",
  pragma: (name: string) => `PRAGMA ${name.toLowerCase()} is not allowed: only the read-only PRAGMAs the counter uses may run`,
  pragmaValue: (name: string) => `PRAGMA ${name.toLowerCase()} may be read but not set`,
};

function pragmaRefusal(name: string, hasValue: boolean): string | null {
  const allowed = ALLOWED_PRAGMAS.get(name.toLowerCase());
  if (allowed === undefined) return PAGE_STATEMENT_REFUSALS.pragma(name);
  if (allowed === "none" && hasValue) return PAGE_STATEMENT_REFUSALS.pragmaValue(name);
  return null;
}

/** The statement's text with literals blanked and comments dropped, so keywords are read only where SQL has them. */
function codeOnly(sql: string): string {
  return sql
    .replace(/--[^\n]*(\n|$)|\/\*[\s\S]*?(\*\/|$)/g, " ")
    .replace(/'(?:[^']|'')*'/g, "''");
}

function pageStatementRefusal(query: string): string | null {
  const code = codeOnly(query).trim();
  const keyword = /^[A-Za-z_]+/.exec(code)?.[0].toUpperCase();
  if (keyword === "ATTACH") return PAGE_STATEMENT_REFUSALS.attach;
  if (keyword === "DETACH") return PAGE_STATEMENT_REFUSALS.detach;
  if (keyword === "VACUUM") return PAGE_STATEMENT_REFUSALS.vacuum;
  if (/\bload_extension\s*\(/i.test(code)) return PAGE_STATEMENT_REFUSALS.extension;
  if (keyword === "PRAGMA") {
    const pragma = /^PRAGMA\s+(?:\w+\s*\.\s*)?(\w+)\s*(.*)$/is.exec(code);
    if (pragma !== null) return pragmaRefusal(pragma[1], pragma[2].trim() !== "");
  }
  for (const tableValued of code.matchAll(/\bpragma_(\w+)\s*(\(\s*(\)?))?/gi)) {
    const refusal = pragmaRefusal(tableValued[1], tableValued[2] !== undefined && tableValued[3] === undefined);
    if (refusal !== null) return refusal;
  }
  return null;
}

export const TRANSACTION_IN_BATCH_ERROR =
  "a batch may not hold BEGIN, COMMIT, ROLLBACK, SAVEPOINT or RELEASE: the batch is one transaction";
/** A statement that begins, ends or marks a transaction (after any leading comments). */
const TRANSACTION_CONTROL = /^\s*(?:(?:--[^\n]*(?:\n|$)|\/\*[\s\S]*?\*\/)\s*)*(?:BEGIN|COMMIT|END|ROLLBACK|SAVEPOINT|RELEASE)\b/i;

function statementsArgument(args: Record<string, unknown>): { query: string; values: unknown[] }[] {
  const statements = args.statements;
  if (!Array.isArray(statements)) throw 'sql call needs "statements" as a list';
  let previous = "";
  return statements.map((element: unknown, i) => {
    const where = `statement ${i + 1} of the batch`;
    if (element === null || typeof element !== "object" || Array.isArray(element)) throw `${where} needs to be an object {query, values}`;
    const args = element as Record<string, unknown>;
    try {
      // After the first, a statement without "query" repeats the text before it.
      previous = i > 0 && !("query" in args) ? previous : textArgument(args, "query");
      return { query: previous, values: valuesArgument(args) };
    } catch (error) {
      throw `${where}: ${String(error)}`;
    }
  });
}

function run<T>(step: () => T): T {
  try {
    return step();
  } catch (error) {
    throw errorText(error);
  }
}

function refuseOpenTransaction(db: BetterSqlite3Database): void {
  if (db.inTransaction) {
    db.exec("ROLLBACK");
    throw OPEN_TRANSACTION_ERROR;
  }
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// ---------------------------------------------------------------------------------------
// The double wired into ui/ipc.ts

export interface BridgeCall {
  operation: string;
  query?: string;
  values?: unknown[];
  /** For a statement sent in a batch: the number of that batch call (1 = the first batch). */
  batch?: number;
}

export interface FailAtOptions {
  /** The error text the call rejects with. */
  message?: string;
  /** "once": only statement k fails. "crash": k and every later call fail until recover(). */
  mode?: "once" | "crash";
  /** "before": statement k does not run. "after": it runs and commits, then the call fails. */
  when?: "before" | "after";
}

export interface SqlBridgeDouble {
  /** The database itself, for seeding and checking rows directly. */
  db: BetterSqlite3Database;
  /** Every call the counter made, in order (load, execute, select, close). */
  calls: BridgeCall[];
  /** Statements (execute and select calls) only, in order. */
  statements(): BridgeCall[];
  /** Makes the k-th execute/select from now (1 = the next one) fail. */
  failAt(step: number, options?: FailAtOptions): void;
  /** Makes the next load fail with the text. */
  failLoad(message: string): void;
  /** Ends a "crash": later calls work again (the next run of the program). */
  recover(): void;
  /** Restores the previous transport and closes the database. */
  close(): void;
}

export interface SqlBridgeDoubleOptions {
  /** Apply the migrations at install (default true). */
  migrations?: boolean;
  /** Transport for commands other than "sql|…" (default: reject as unknown). */
  fallback?: IpcTransport;
}

export const INJECTED_FAILURE = "injected bridge failure";

export function installSqlBridgeDouble(options: SqlBridgeDoubleOptions = {}): SqlBridgeDouble {
  const db = new Database(":memory:");
  if (options.migrations !== false) applyMigrations(db);
  const core = new SqlBridgeCore(new Map([[LOCAL_DB_NAME, db]]));
  // Over the wire the result is JSON text parsed by the page.
  const faults = faultInjection(async (operation, args) => {
    const result = core.call(operation, args);
    return result === undefined ? null : JSON.parse(JSON.stringify(result));
  }, options.fallback);
  const restore = setIpcTransport(faults.transport);
  return {
    db,
    ...faults.controls,
    close() {
      restore();
      db.close();
    },
  };
}

/** One SQL bridge operation ("load", "execute", ...) with its arguments; rejects with the error text. */
export type BridgeOperation = (operation: string, args: Record<string, unknown>) => Promise<unknown>;

/**
 * The call log and the injected failures of a bridge under test, around the bridge's own
 * operations: every "sql|…" call is recorded, statements are counted, and the armed failure
 * stops a statement before it runs or lets it commit and then fails its answer.
 */
export function faultInjection(
  bridge: BridgeOperation,
  fallback?: IpcTransport,
): { transport: IpcTransport; controls: Omit<SqlBridgeDouble, "db" | "close"> } {
  const calls: BridgeCall[] = [];
  let statementCount = 0;
  let batches = 0;
  let armed: { at: number; options: FailAtOptions } | null = null;
  let crashed: string | null = null;
  let loadFailure: string | null = null;

  const transport: IpcTransport = async (cmd, args) => {
    if (!cmd.startsWith("sql|")) {
      if (fallback) return fallback(cmd, args);
      throw `unknown command ${cmd}`;
    }
    const operation = cmd.slice(4);
    if (operation === "execute_batch") return batch(args);
    const isStatement = operation === "execute" || operation === "select";
    calls.push({
      operation,
      ...(isStatement ? { query: args.query as string, values: (args.values as unknown[] | undefined) ?? [] } : {}),
    });
    if (crashed !== null) throw crashed;
    if (operation === "load" && loadFailure !== null) {
      const message = loadFailure;
      loadFailure = null;
      throw message;
    }

    let failure: { message: string; when: "before" | "after" } | null = null;
    if (isStatement) {
      statementCount += 1;
      if (armed !== null && statementCount === armed.at) {
        const message = armed.options.message ?? `${INJECTED_FAILURE} at statement ${armed.at}`;
        failure = { message, when: armed.options.when ?? "before" };
        if ((armed.options.mode ?? "once") === "crash") crashed = message;
        armed = null;
      }
    }
    if (failure?.when === "before") throw failure.message;
    const result = await bridge(operation, args);
    if (failure?.when === "after") throw failure.message;
    return result;
  };

  // A batch shows in `calls` as its statements, each an execute, and each counts for failAt. A
  // cut inside it stops the whole batch ("before"), or lets it commit and loses the answer only
  // when it falls on the last statement ("after"); a cut "after" an earlier statement is a crash
  // inside the transaction, which leaves nothing of the batch.
  const batch = async (args: Record<string, unknown>): Promise<unknown> => {
    const inner = Array.isArray(args.statements) ? (args.statements as Record<string, unknown>[]) : [];
    const first = statementCount + 1;
    batches += 1;
    let query: unknown;
    for (const element of inner) {
      query = element && "query" in element ? element.query : query;
      calls.push({
        operation: "execute",
        query: query as string,
        values: (element?.values as unknown[] | undefined) ?? [],
        batch: batches,
      });
    }
    if (crashed !== null) throw crashed;
    statementCount += inner.length;
    let failure: { message: string; commits: boolean } | null = null;
    if (armed !== null && armed.at >= first && armed.at <= statementCount) {
      const message = armed.options.message ?? `${INJECTED_FAILURE} at statement ${armed.at}`;
      failure = { message, commits: (armed.options.when ?? "before") === "after" && armed.at === statementCount };
      if ((armed.options.mode ?? "once") === "crash") crashed = message;
      armed = null;
    }
    if (failure !== null && !failure.commits) throw failure.message;
    const result = await bridge("execute_batch", args);
    if (failure !== null) throw failure.message;
    return result;
  };

  return {
    transport,
    controls: {
      calls,
      statements: () => calls.filter((c) => c.operation === "execute" || c.operation === "select"),
      failAt(step, failOptions = {}) {
        if (!Number.isInteger(step) || step < 1) throw new Error("failAt counts statements from 1");
        armed = { at: statementCount + step, options: failOptions };
      },
      failLoad(message) {
        loadFailure = message;
      },
      recover() {
        crashed = null;
        armed = null;
        loadFailure = null;
      },
    },
  };
}
