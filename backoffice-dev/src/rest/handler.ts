// The REST interface under /sb/rest/v1: reads of the exposed tables and calls of the exposed
// procedures, each run inside a transaction as the caller's role with the caller's claims.
import type pg from "pg";
import { asCaller, type Db, type RequestRole } from "../db.ts";
import { HttpError, readJson, sendJson, sendText, bearerToken, type Req, type Res } from "../http.ts";
import { verifyJwt, type JwtClaims } from "../jwt.ts";
import { parseRangeHeader, parseReadQuery, QueryParseError, type ReadQuery } from "./query.ts";
import { buildRead, UnknownColumnError, type Source } from "./sql.ts";

/** Tables the interface offers; everything else answers "not found". */
export const EXPOSED_TABLES = ["orgs", "org_members", "bill_formats", "products", "batches", "parties", "tax_rules"] as const;
/** Procedures the interface offers. */
export const EXPOSED_PROCEDURES = ["ingest_offline_bill", "get_debtors"] as const;

interface ProcedureInfo {
  name: string;
  args: { name: string; type: string }[];
  required: number;
  /** Result columns of a procedure returning rows; null for one returning a single value. */
  columns: Set<string> | null;
}

export interface Catalog {
  tables: Map<string, Set<string>>;
  procedures: Map<string, ProcedureInfo>;
}

/** Reads the allow-lists (columns, procedure arguments) from PostgreSQL's own catalog. */
export async function loadCatalog(admin: pg.Pool): Promise<Catalog> {
  const tables = new Map<string, Set<string>>();
  const cols = await admin.query(
    "SELECT table_name, column_name FROM information_schema.columns WHERE table_schema = 'public' AND table_name = ANY ($1) ORDER BY ordinal_position",
    [EXPOSED_TABLES],
  );
  for (const r of cols.rows) {
    if (!tables.has(r.table_name)) tables.set(r.table_name, new Set());
    tables.get(r.table_name)!.add(r.column_name);
  }
  const procedures = new Map<string, ProcedureInfo>();
  const procs = await admin.query(
    `SELECT p.proname, p.proretset, p.pronargs, p.pronargdefaults,
            coalesce(p.proargnames, '{}') AS names, coalesce(p.proargmodes::text[], '{}') AS modes,
            coalesce(p.proallargtypes, p.proargtypes::oid[]) AS types,
            (SELECT array_agg(format_type(t, NULL) ORDER BY o) FROM unnest(coalesce(p.proallargtypes, p.proargtypes::oid[])) WITH ORDINALITY AS u(t, o)) AS type_names
       FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
      WHERE n.nspname = 'public' AND p.proname = ANY ($1)`,
    [EXPOSED_PROCEDURES],
  );
  for (const r of procs.rows) {
    const names: string[] = r.names;
    const modes: string[] = r.modes;
    const typeNames: string[] = r.type_names ?? [];
    const args: ProcedureInfo["args"] = [];
    const out = new Set<string>();
    names.forEach((n, i) => {
      const mode = modes[i] ?? "i";
      if (mode === "i" || mode === "b") args.push({ name: n, type: typeNames[i] });
      if (mode === "t" || mode === "o" || mode === "b") out.add(n);
    });
    procedures.set(r.proname, {
      name: r.proname,
      args,
      required: r.pronargs - r.pronargdefaults,
      columns: r.proretset ? out : null,
    });
  }
  return { tables, procedures };
}

/** A reply in the interface's error shape. */
export function restError(status: number, code: string, message: string, details: string | null = null, hint: string | null = null): HttpError {
  return new HttpError(status, { code, details, hint, message });
}

interface Caller {
  role: RequestRole;
  claims: JwtClaims;
}

function callerOf(req: Req, secret: string): Caller {
  const token = bearerToken(req);
  if (!token) return { role: "anon", claims: { role: "anon" } };
  const r = verifyJwt(token, secret);
  if (!r.ok) {
    const expired = r.reason === "expired";
    throw new HttpError(
      401,
      { code: expired ? "PGRST303" : "PGRST301", details: null, hint: null, message: expired ? "JWT expired" : "JWSError JWSInvalidSignature" },
      { "WWW-Authenticate": `Bearer error="invalid_token", error_description="${expired ? "JWT expired" : "JWSInvalidSignature"}"` },
    );
  }
  const role = r.claims.role;
  if (role !== "anon" && role !== "authenticated") {
    throw restError(401, "PGRST301", "JWT role is not allowed here");
  }
  return { role, claims: r.claims };
}

/** PostgreSQL error class to HTTP status, the way the REST layer maps them. */
export function statusOfPgError(code: string | undefined, role: RequestRole): number {
  if (!code) return 500;
  if (code === "42501") return role === "anon" ? 401 : 403;
  if (code === "P0001") return 400;
  if (code === "23503" || code === "23505") return 409;
  if (code === "42883" || code === "42P01") return 404;
  if (code === "57014") return 500;
  const cls = code.slice(0, 2);
  if (cls === "08" || cls === "53") return 503;
  if (["09", "25", "2D", "38", "39", "3B", "40", "54", "55", "57", "58", "F0", "HV", "P0", "XX"].includes(cls)) return 500;
  if (cls === "0L" || cls === "0P" || cls === "28") return 403;
  return 400;
}

type Accept = { singular: boolean; stripNulls: boolean };

function parseAccept(req: Req): Accept {
  const accept = String(req.headers.accept ?? "");
  return {
    singular: accept.includes("application/vnd.pgrst.object+json"),
    stripNulls: /nulls=stripped/.test(accept),
  };
}

function checkProfile(req: Req): void {
  const profile = req.headers["accept-profile"] ?? req.headers["content-profile"];
  if (profile !== undefined && profile !== "public") {
    throw restError(406, "PGRST106", "The schema must be one of the following: public", null, null);
  }
}

export class RestHandler {
  constructor(private readonly db: Db, private readonly catalog: Catalog, private readonly jwtSecret: string) {}

  async handle(req: Req, res: Res, path: string, url: URL): Promise<void> {
    let caller: Caller | null = null;
    try {
      caller = callerOf(req, this.jwtSecret);
      checkProfile(req);
      const parts = path.split("/").filter(Boolean);
      if (parts.length === 2 && parts[0] === "rpc") {
        if (req.method !== "POST") throw restError(405, "PGRST101", "Only POST calls of procedures are offered here");
        return await this.rpc(req, res, caller, parts[1], url);
      }
      if (parts.length === 1) {
        if (req.method !== "GET" && req.method !== "HEAD") throw restError(405, "PGRST105", "Only reads of tables are offered here");
        return await this.read(req, res, caller, parts[0], url);
      }
      throw restError(404, "PGRST125", `Invalid path specified in request URL`);
    } catch (e) {
      this.fail(res, e, caller?.role ?? "anon");
    }
  }

  private fail(res: Res, e: unknown, role: RequestRole): void {
    if (e instanceof HttpError) return sendJson(res, e.status, e.body, e.headers);
    if (e instanceof QueryParseError) return sendJson(res, 400, { code: "PGRST100", details: e.details, hint: null, message: e.message });
    if (e instanceof UnknownColumnError) return sendJson(res, 400, { code: "42703", details: null, hint: null, message: e.message });
    const pgErr = e as { code?: string; message?: string; detail?: string; hint?: string };
    if (typeof pgErr.code === "string" && /^[0-9A-Z]{5}$/.test(pgErr.code)) {
      return sendJson(res, statusOfPgError(pgErr.code, role), {
        code: pgErr.code,
        details: pgErr.detail ?? null,
        hint: pgErr.hint ?? null,
        message: pgErr.message ?? "",
      });
    }
    console.error(`[rest] ${e instanceof Error ? e.stack : String(e)}`);
    sendJson(res, 500, { code: "PGRST000", details: null, hint: null, message: "internal error of the stand-in" });
  }

  private pageOf(req: Req, q: ReadQuery): { offset: number; limit?: number } {
    const range = parseRangeHeader(req.headers.range as string | undefined);
    return {
      offset: q.offset ?? range?.offset ?? 0,
      limit: q.limit ?? range?.limit,
    };
  }

  private async read(req: Req, res: Res, caller: Caller, table: string, url: URL): Promise<void> {
    const columns = this.catalog.tables.get(table);
    if (!columns) {
      throw restError(404, "PGRST205", `Could not find the table 'public.${table}' in the schema cache`);
    }
    const q = parseReadQuery(url.searchParams);
    await this.runRows(req, res, caller, q, { resource: table, from: `public."${table}"`, params: [], columns });
  }

  private async rpc(req: Req, res: Res, caller: Caller, name: string, url: URL): Promise<void> {
    const proc = this.catalog.procedures.get(name);
    const body = await readJson(req, () => restError(400, "PGRST102", "Empty or invalid json"));
    const args = body === undefined ? {} : body;
    if (typeof args !== "object" || args === null || Array.isArray(args)) {
      throw restError(400, "PGRST102", "The body of a procedure call must be a JSON object");
    }
    const given = Object.keys(args);
    const known = new Map(proc?.args.map((a) => [a.name, a]) ?? []);
    const missing = proc ? proc.args.slice(0, proc.required).filter((a) => !(a.name in args)) : [];
    if (!proc || given.some((k) => !known.has(k)) || missing.length > 0) {
      throw restError(
        404,
        "PGRST202",
        `Could not find the function public.${name}(${given.sort().join(", ")}) in the schema cache`,
        `Searched for the function public.${name} with parameters ${given.sort().join(", ") || "(none)"}`,
        null,
      );
    }
    const params: unknown[] = [];
    const named = given.map((k) => {
      const a = known.get(k)!;
      params.push(bindArgument((args as Record<string, unknown>)[k], a.type));
      return `"${a.name}" := $${params.length}::${a.type}`;
    });
    const call = `public."${proc.name}"(${named.join(", ")})`;
    if (proc.columns) {
      const q = parseReadQuery(url.searchParams);
      return this.runRows(req, res, caller, q, { resource: proc.name, from: call, params, columns: proc.columns });
    }
    const accept = parseAccept(req);
    const text = await asCaller(this.db, caller.role, caller.claims, async (c) => {
      const r = await c.query({ text: `SELECT to_json(${call})::text AS body`, values: params });
      return r.rows[0].body as string | null;
    });
    sendText(res, 200, text ?? "null", accept.singular ? "application/vnd.pgrst.object+json; charset=utf-8" : "application/json; charset=utf-8");
  }

  private async runRows(req: Req, res: Res, caller: Caller, q: ReadQuery, source: Source): Promise<void> {
    const accept = parseAccept(req);
    const page = this.pageOf(req, q);
    const built = buildRead(source, q, { stripNulls: accept.stripNulls, offset: page.offset, limit: page.limit });
    const wantCount = /count=exact/.test(String(req.headers.prefer ?? ""));
    const { body, n, total } = await asCaller(this.db, caller.role, caller.claims, async (c) => {
      const r = await c.query({ text: built.sql, values: built.params });
      let total: number | null = null;
      if (wantCount) {
        const cr = await c.query({ text: built.countSql, values: built.params.slice(0, -2) });
        total = Number(cr.rows[0].total);
      }
      return { body: r.rows[0].body as string, n: r.rows[0].n as number, total };
    });
    const range = n > 0 ? `${page.offset}-${page.offset + n - 1}/${total ?? "*"}` : `*/${total ?? "*"}`;
    if (accept.singular) {
      if (n !== 1) {
        throw restError(406, "PGRST116", "JSON object requested, multiple (or no) rows returned", `The result contains ${n} rows`);
      }
      const one = JSON.stringify((JSON.parse(body) as unknown[])[0]);
      return sendText(res, 200, one, "application/vnd.pgrst.object+json; charset=utf-8", { "Content-Range": range });
    }
    const partial = total !== null && (page.offset > 0 || page.offset + n < total);
    sendText(res, partial ? 206 : 200, body, "application/json; charset=utf-8", { "Content-Range": range });
  }
}

/** A JSON argument as the text PostgreSQL casts to the parameter's type. */
function bindArgument(value: unknown, type: string): string | null {
  if (value === null || value === undefined) return null;
  if (type === "jsonb" || type === "json") return JSON.stringify(value);
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  return JSON.stringify(value);
}
