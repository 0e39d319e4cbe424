// Connections to the stand-in's PostgreSQL, its one-time set-up, and the transaction in which
// every REST request runs as the caller's role with the caller's JWT claims.
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import pg from "pg";
import { PG_DATABASE, PG_HOST, PG_PORT, ROOT, type SeedSize } from "./config.ts";
import { generateLogoPng } from "./png.ts";

const SQL_DIR = join(ROOT, "backoffice-dev", "sql");

/** Roles a request may run as; anything else never reaches SET ROLE. */
export type RequestRole = "anon" | "authenticated";

/** A REST statement that runs longer than this is cancelled (PostgreSQL error 57014). */
const STATEMENT_TIMEOUT_MS = 15_000;

export interface Db {
  /** The superuser: set-up, seed, Auth bookkeeping and the test controls. Bypasses row-level security. */
  admin: pg.Pool;
  /** The API login role, which only switches into `anon` or `authenticated`. */
  api: pg.Pool;
  close(): Promise<void>;
}

export function connect(password: string): Db {
  const common = {
    host: PG_HOST,
    port: PG_PORT,
    database: PG_DATABASE,
    password,
  };
  // The seed and the test controls may run long; only the callers' requests have a time limit.
  const admin = new pg.Pool({ ...common, user: "postgres", max: 4, options: "-c TimeZone=UTC" });
  const api = new pg.Pool({ ...common, user: "authenticator", max: 8, options: `-c TimeZone=UTC -c statement_timeout=${STATEMENT_TIMEOUT_MS}` });
  // An idle client that loses its server (PostgreSQL stopped) must not crash the process.
  admin.on("error", (e) => console.error(`[db] idle admin connection: ${e.message}`));
  api.on("error", (e) => console.error(`[db] idle api connection: ${e.message}`));
  return { admin, api, close: async () => { await Promise.all([admin.end(), api.end()]); } };
}

/**
 * Runs `work` in one transaction as `role` with `claims` as request.jwt.claims, the way the
 * backend's REST layer does, so PostgreSQL's row-level security decides what the caller sees.
 */
export async function asCaller<T>(db: Db, role: RequestRole, claims: object, work: (c: pg.PoolClient) => Promise<T>): Promise<T> {
  const client = await db.api.connect();
  let broken = false;
  try {
    await client.query("BEGIN");
    await client.query("SELECT set_config('role', $1, true), set_config('request.jwt.claims', $2, true)", [
      role,
      JSON.stringify(claims),
    ]);
    const result = await work(client);
    await client.query("COMMIT");
    return result;
  } catch (e) {
    try {
      await client.query("ROLLBACK");
    } catch {
      broken = true;
    }
    throw e;
  } finally {
    client.release(broken);
  }
}

/** Creates the database, roles and schema when missing or when schema.sql changed. */
export async function prepareDatabase(password: string, log: (line: string) => void): Promise<{ rebuilt: boolean }> {
  const server = new pg.Client({ host: PG_HOST, port: PG_PORT, database: "postgres", user: "postgres", password });
  await server.connect();
  try {
    for (const role of ["anon", "authenticated", "app_owner"]) {
      const exists = await server.query("SELECT 1 FROM pg_roles WHERE rolname = $1", [role]);
      if (exists.rowCount === 0) await server.query(`CREATE ROLE ${pg.escapeIdentifier(role)} NOLOGIN`);
    }
    const auth = await server.query("SELECT 1 FROM pg_roles WHERE rolname = 'authenticator'");
    if (auth.rowCount === 0) await server.query("CREATE ROLE authenticator LOGIN NOINHERIT");
    const alter = await server.query("SELECT format('ALTER ROLE authenticator PASSWORD %L', $1::text) AS sql", [password]);
    await server.query(alter.rows[0].sql as string);
    await server.query("GRANT anon, authenticated TO authenticator");
    const db = await server.query("SELECT 1 FROM pg_database WHERE datname = $1", [PG_DATABASE]);
    if (db.rowCount === 0) await server.query(`CREATE DATABASE ${pg.escapeIdentifier(PG_DATABASE)} OWNER postgres`);
  } finally {
    await server.end();
  }

  const schemaSql = readFileSync(join(SQL_DIR, "schema.sql"), "utf8");
  const hash = createHash("sha256").update(schemaSql).digest("hex");
  const client = new pg.Client({ host: PG_HOST, port: PG_PORT, database: PG_DATABASE, user: "postgres", password });
  await client.connect();
  try {
    const exists = await client.query("SELECT to_regclass('app.schema_info') IS NOT NULL AS present");
    if (exists.rows[0].present) {
      const current = await client.query("SELECT value FROM app.schema_info WHERE key = 'hash'");
      if (current.rows[0]?.value === hash) return { rebuilt: false };
    }
    log("building the schema");
    await client.query("BEGIN");
    await client.query("DROP SCHEMA IF EXISTS public, app, auth CASCADE");
    await client.query(`GRANT CREATE ON DATABASE ${pg.escapeIdentifier(PG_DATABASE)} TO app_owner`);
    await client.query("CREATE SCHEMA public AUTHORIZATION app_owner");
    await client.query("SET LOCAL ROLE app_owner");
    await client.query(schemaSql);
    await client.query("RESET ROLE");
    await client.query("CREATE TABLE app.schema_info (key text PRIMARY KEY, value text NOT NULL)");
    await client.query("INSERT INTO app.schema_info VALUES ('hash', $1)", [hash]);
    await client.query("COMMIT");
    return { rebuilt: true };
  } catch (e) {
    await client.query("ROLLBACK").catch(() => undefined);
    throw e;
  } finally {
    await client.end();
  }
}

/** The size the database was last seeded with, or null when it was never seeded. */
export async function seededSize(admin: pg.Pool): Promise<string | null> {
  const r = await admin.query("SELECT value FROM app.seed_info WHERE key = 'size'");
  return r.rows[0]?.value ?? null;
}

export function sizeKey(size: SeedSize): string {
  return `${size.products}/${size.batches}/${size.customers}`;
}

export const DEMO_LOGO_SEED = "logo/demo";
/** A logo of the second shop: its own shop does not use it, so it serves as "another shop's logo". */
export const SECOND_LOGO_SEED = "logo/second";

/** Replaces all data with the deterministic seed. */
export async function seed(admin: pg.Pool, size: SeedSize, passwordHash: string): Promise<void> {
  const seedSql = readFileSync(join(SQL_DIR, "seed.sql"), "utf8");
  const client = await admin.connect();
  try {
    await client.query("BEGIN");
    await client.query(
      "SELECT set_config('seed.products', $1, true), set_config('seed.batches', $2, true), set_config('seed.customers', $3, true), set_config('seed.password_hash', $4, true)",
      [String(size.products), String(size.batches), String(size.customers), passwordHash],
    );
    await client.query(seedSql);
    await client.query(
      "INSERT INTO public.logos (id, org_id, content_type, data) VALUES (md5($1)::uuid, md5('org/demo')::uuid, 'image/png', $2)",
      [DEMO_LOGO_SEED, generateLogoPng(64, [0x1f, 0x6f, 0x5c])],
    );
    await client.query(
      "INSERT INTO public.logos (id, org_id, content_type, data) VALUES (md5($1)::uuid, md5('org/second')::uuid, 'image/png', $2)",
      [SECOND_LOGO_SEED, generateLogoPng(64, [0xb4, 0x23, 0x18])],
    );
    await client.query("COMMIT");
    await client.query("ANALYZE");
  } catch (e) {
    await client.query("ROLLBACK").catch(() => undefined);
    throw e;
  } finally {
    client.release();
  }
}
