// Turns a parsed read query into one SQL statement. Identifiers come only from the allow-list
// of the table (or the procedure's result columns); every filter value is a bound parameter.
import type { Filter, OrderTerm, ReadQuery } from "./query.ts";

/** A name the caller used that the resource does not have; answered 400 with code 42703. */
export class UnknownColumnError extends Error {
  constructor(readonly resource: string, readonly column: string) {
    super(`column ${resource}.${column} does not exist`);
  }
}

/** Rows one request may return at most, as a hosted backend caps them. */
export const MAX_ROWS = 1000;

export interface BuiltQuery {
  /** Returns one row: `body` (the JSON text of the rows) and `n` (how many). */
  sql: string;
  params: unknown[];
  /** Counts every matching row (for Prefer: count=exact). */
  countSql: string;
}

export interface Source {
  /** Name used in messages, e.g. "products". */
  resource: string;
  /** FROM clause: a quoted table name or a procedure call with its own placeholders. */
  from: string;
  /** Parameters the FROM clause already uses ($1..$n). */
  params: unknown[];
  columns: ReadonlySet<string>;
}

export function buildRead(source: Source, q: ReadQuery, opts: { stripNulls: boolean; offset: number; limit?: number }): BuiltQuery {
  const params = [...source.params];
  const col = (name: string): string => {
    if (!source.columns.has(name)) throw new UnknownColumnError(source.resource, name);
    return `"${name}"`;
  };
  const selectList = q.select === "*" ? "*" : q.select.map(col).join(", ");
  const conditions = q.filters.map((f) => filterSql(f, col, params));
  conditions.push(...impliedKeysetBounds(q.filters, col, params));
  const where = conditions.length ? ` WHERE ${conditions.join(" AND ")}` : "";
  const orderBy = q.order.length ? ` ORDER BY ${q.order.map((o) => orderSql(o, col)).join(", ")}` : "";
  const countSql = `SELECT count(*)::bigint AS total FROM ${source.from} AS r${where}`;
  const limit = Math.min(opts.limit ?? MAX_ROWS, MAX_ROWS);
  params.push(limit, opts.offset);
  const page = `SELECT ${selectList} FROM ${source.from} AS r${where}${orderBy} LIMIT $${params.length - 1} OFFSET $${params.length}`;
  const agg = opts.stripNulls ? "json_strip_nulls(coalesce(json_agg(t), '[]'))" : "coalesce(json_agg(t), '[]')";
  return {
    sql: `SELECT ${agg}::text AS body, count(*)::int AS n FROM (${page}) AS t`,
    params,
    countSql,
  };
}

function orderSql(o: OrderTerm, col: (n: string) => string): string {
  return `${col(o.column)} ${o.dir === "desc" ? "DESC" : "ASC"}${o.nulls ? ` NULLS ${o.nulls === "first" ? "FIRST" : "LAST"}` : ""}`;
}

const CMP_SQL = { eq: "=", neq: "<>", gt: ">", gte: ">=", lt: "<", lte: "<=", like: "LIKE", ilike: "ILIKE" } as const;

function filterSql(f: Filter, col: (n: string) => string, params: unknown[]): string {
  let sql: string;
  switch (f.kind) {
    case "cmp": {
      const value = f.op === "like" || f.op === "ilike" ? f.value.replaceAll("*", "%") : f.value;
      params.push(value);
      sql = `${col(f.column)} ${CMP_SQL[f.op]} $${params.length}`;
      break;
    }
    case "is":
      sql = `${col(f.column)} IS ${f.value.toUpperCase()}`;
      break;
    case "in":
      params.push(f.values);
      sql = `${col(f.column)} = ANY ($${params.length})`;
      break;
    case "logic": {
      const parts = f.children.map((c) => filterSql(c, col, params));
      sql = `(${parts.join(f.op === "and" ? " AND " : " OR ")})`;
      break;
    }
  }
  return f.negate ? `NOT (${sql})` : sql;
}

/**
 * The keyset filter or=(k.gt.T,and(k.eq.T,id.gt.I)) implies k >= T. Stating that bound too lets
 * PostgreSQL walk the (k, id) index from the cursor instead of scanning every earlier row; the
 * result is the same.
 */
function impliedKeysetBounds(filters: Filter[], col: (n: string) => string, params: unknown[]): string[] {
  const bounds: string[] = [];
  for (const f of filters) {
    if (f.kind !== "logic" || f.op !== "or" || f.negate || f.children.length !== 2) continue;
    const [a, b] = f.children;
    if (a.kind !== "cmp" || a.negate || a.op !== "gt") continue;
    if (b.kind !== "logic" || b.op !== "and" || b.negate) continue;
    const eq = b.children.find((c) => c.kind === "cmp" && !c.negate && c.op === "eq" && c.column === a.column);
    if (!eq || eq.kind !== "cmp" || eq.value !== a.value) continue;
    params.push(a.value);
    bounds.push(`${col(a.column)} >= $${params.length}`);
  }
  return bounds;
}
