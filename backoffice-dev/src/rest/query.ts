// Parser for the part of the REST interface's query language the counter uses: select lists,
// column filters (eq, neq, gt, gte, lt, lte, like, ilike, is, in, with not.), or=(...) and
// and=(...) trees with nested logic and double-quoted values, order with several keys,
// limit and offset. Pure: it only turns text into a tree; the SQL builder checks the names.

export type CompareOp = "eq" | "neq" | "gt" | "gte" | "lt" | "lte" | "like" | "ilike";

export type Filter =
  | { kind: "cmp"; column: string; op: CompareOp; value: string; negate: boolean }
  | { kind: "is"; column: string; value: "null" | "true" | "false" | "unknown"; negate: boolean }
  | { kind: "in"; column: string; values: string[]; negate: boolean }
  | { kind: "logic"; op: "and" | "or"; children: Filter[]; negate: boolean };

export interface OrderTerm {
  column: string;
  dir: "asc" | "desc";
  nulls?: "first" | "last";
}

export interface ReadQuery {
  /** Column names, or "*" for every column. */
  select: string[] | "*";
  filters: Filter[];
  order: OrderTerm[];
  limit?: number;
  offset?: number;
}

/** A request the query language cannot express; answered 400 with code PGRST100. */
export class QueryParseError extends Error {
  constructor(message: string, readonly details: string | null = null) {
    super(message);
  }
}

const COMPARE_OPS = new Set<CompareOp>(["eq", "neq", "gt", "gte", "lt", "lte", "like", "ilike"]);
const IDENT = /^[A-Za-z_][A-Za-z0-9_]*$/;
const RESERVED = new Set(["select", "order", "limit", "offset", "or", "and", "not.or", "not.and", "columns"]);

export function parseReadQuery(params: URLSearchParams): ReadQuery {
  const query: ReadQuery = { select: "*", filters: [], order: [] };
  for (const [key, value] of params) {
    switch (key) {
      case "select":
        query.select = parseSelect(value);
        break;
      case "order":
        query.order = parseOrder(value);
        break;
      case "limit":
        query.limit = parseCount("limit", value);
        break;
      case "offset":
        query.offset = parseCount("offset", value);
        break;
      case "or":
      case "and":
      case "not.or":
      case "not.and": {
        const negate = key.startsWith("not.");
        const op = negate ? key.slice(4) : key;
        query.filters.push({ kind: "logic", op: op as "and" | "or", negate, children: parseLogicList(value, key) });
        break;
      }
      case "columns":
        // Only meaningful for inserts, which this interface does not offer.
        throw new QueryParseError(`"columns" is not supported here`);
      default:
        if (RESERVED.has(key)) break;
        if (!IDENT.test(key)) throw new QueryParseError(`"failed to parse filter (${key})"`, `unexpected column name "${key}"`);
        query.filters.push(parseColumnFilter(key, value));
    }
  }
  return query;
}

function parseCount(name: string, value: string): number {
  if (!/^\d{1,9}$/.test(value)) throw new QueryParseError(`"failed to parse ${name} (${value})"`);
  return Number(value);
}

export function parseSelect(text: string): string[] | "*" {
  const parts = text.split(",").map((s) => s.trim()).filter((s) => s !== "");
  if (parts.length === 0 || (parts.length === 1 && parts[0] === "*")) return "*";
  for (const p of parts) {
    if (!IDENT.test(p)) throw new QueryParseError(`"failed to parse select parameter (${text})"`, `unexpected "${p}"`);
  }
  return parts;
}

export function parseOrder(text: string): OrderTerm[] {
  const terms: OrderTerm[] = [];
  for (const raw of text.split(",")) {
    const part = raw.trim();
    if (part === "") continue;
    const [column, ...mods] = part.split(".");
    if (!IDENT.test(column)) throw new QueryParseError(`"failed to parse order (${text})"`, `unexpected "${part}"`);
    const term: OrderTerm = { column, dir: "asc" };
    for (const m of mods) {
      if (m === "asc" || m === "desc") term.dir = m;
      else if (m === "nullsfirst") term.nulls = "first";
      else if (m === "nullslast") term.nulls = "last";
      else throw new QueryParseError(`"failed to parse order (${text})"`, `unexpected "${m}"`);
    }
    terms.push(term);
  }
  return terms;
}

/** A top-level filter: the value is taken literally after "op." (quotes mean nothing here). */
function parseColumnFilter(column: string, text: string): Filter {
  let rest = text;
  let negate = false;
  if (rest.startsWith("not.")) {
    negate = true;
    rest = rest.slice(4);
  }
  const dot = rest.indexOf(".");
  if (dot < 0) throw new QueryParseError(`"failed to parse filter (${text})"`, `missing operator for column "${column}"`);
  return buildFilter(column, negate, rest.slice(0, dot), rest.slice(dot + 1), text);
}

function buildFilter(column: string, negate: boolean, op: string, value: string, whole: string): Filter {
  if (op === "is") {
    const v = value.toLowerCase();
    if (v !== "null" && v !== "true" && v !== "false" && v !== "unknown") {
      throw new QueryParseError(`"failed to parse filter (${whole})"`, `is. takes null, true, false or unknown`);
    }
    return { kind: "is", column, value: v, negate };
  }
  if (op === "in") {
    if (!value.startsWith("(") || !value.endsWith(")")) throw new QueryParseError(`"failed to parse filter (${whole})"`, "in. needs a parenthesised list");
    return { kind: "in", column, values: splitList(value.slice(1, -1), whole), negate };
  }
  if (!COMPARE_OPS.has(op as CompareOp)) throw new QueryParseError(`"failed to parse filter (${whole})"`, `unknown operator "${op}"`);
  return { kind: "cmp", column, op: op as CompareOp, value, negate };
}

/** Items of an in.(...) list: bare or double-quoted, separated by commas. */
function splitList(body: string, whole: string): string[] {
  const values: string[] = [];
  if (body.trim() === "") return values;
  const r = new Reader(body, whole);
  for (;;) {
    values.push(r.peek() === '"' ? r.quoted() : r.bare(","));
    if (r.done()) return values;
    r.expect(",");
  }
}

/** or=(a.eq.1,and(b.gt."x,y",c.is.null)) — the parenthesised list of a logic parameter. */
export function parseLogicList(text: string, key = "or"): Filter[] {
  const r = new Reader(text, `${key}=${text}`);
  const list = readList(r, 0);
  if (!r.done()) throw new QueryParseError(`"failed to parse logic tree (${text})"`, "unexpected text after the list");
  return list;
}

const MAX_DEPTH = 16;

function readList(r: Reader, depth: number): Filter[] {
  if (depth > MAX_DEPTH) throw new QueryParseError(`"failed to parse logic tree (${r.whole})"`, "nested too deeply");
  r.expect("(");
  const items: Filter[] = [];
  for (;;) {
    items.push(readItem(r, depth));
    const c = r.next();
    if (c === ")") return items;
    if (c !== ",") throw new QueryParseError(`"failed to parse logic tree (${r.whole})"`, `expected "," or ")" at ${r.pos}`);
  }
}

function readItem(r: Reader, depth: number): Filter {
  let negate = false;
  if (r.startsWith("not.and(") || r.startsWith("not.or(")) {
    negate = true;
    r.skip(4);
  }
  if (r.startsWith("and(") || r.startsWith("or(")) {
    const op = r.startsWith("and(") ? "and" : "or";
    r.skip(op.length);
    return { kind: "logic", op, negate, children: readList(r, depth + 1) };
  }
  const column = r.until(".");
  if (!IDENT.test(column)) throw new QueryParseError(`"failed to parse logic tree (${r.whole})"`, `unexpected column "${column}"`);
  r.expect(".");
  let opText = r.until(".");
  let notOp = false;
  if (opText === "not") {
    notOp = true;
    r.expect(".");
    opText = r.until(".");
  }
  r.expect(".");
  const whole = r.whole;
  if (opText === "in") {
    const start = r.pos;
    r.expect("(");
    while (!r.done() && r.peek() !== ")") {
      if (r.peek() === '"') r.quoted();
      else r.next();
    }
    r.expect(")");
    return buildFilter(column, notOp, "in", r.text.slice(start, r.pos), whole);
  }
  const value = r.peek() === '"' ? r.quoted() : r.bare(",)");
  return buildFilter(column, notOp, opText, value, whole);
}

class Reader {
  pos = 0;
  constructor(readonly text: string, readonly whole: string) {}
  done(): boolean {
    return this.pos >= this.text.length;
  }
  peek(): string {
    return this.text[this.pos] ?? "";
  }
  next(): string {
    return this.text[this.pos++] ?? "";
  }
  skip(n: number): void {
    this.pos += n;
  }
  startsWith(s: string): boolean {
    return this.text.startsWith(s, this.pos);
  }
  expect(c: string): void {
    if (this.text[this.pos] !== c) {
      throw new QueryParseError(`"failed to parse logic tree (${this.whole})"`, `expected "${c}" at ${this.pos}`);
    }
    this.pos++;
  }
  until(stop: string): string {
    const start = this.pos;
    while (!this.done() && this.text[this.pos] !== stop) this.pos++;
    return this.text.slice(start, this.pos);
  }
  bare(stops: string): string {
    const start = this.pos;
    while (!this.done() && !stops.includes(this.text[this.pos])) this.pos++;
    return this.text.slice(start, this.pos);
  }
  /** A double-quoted value; backslash escapes the next character. */
  quoted(): string {
    this.expect('"');
    let out = "";
    for (;;) {
      if (this.done()) throw new QueryParseError(`"failed to parse logic tree (${this.whole})"`, "unterminated quoted value");
      const c = this.next();
      if (c === '"') return out;
      if (c === "\\") {
        if (this.done()) throw new QueryParseError(`"failed to parse logic tree (${this.whole})"`, "dangling backslash");
        out += this.next();
      } else {
        out += c;
      }
    }
  }
}

/** The Range request header ("0-999"), as offset and limit. */
export function parseRangeHeader(header: string | undefined): { offset: number; limit?: number } | null {
  if (!header) return null;
  const m = /^\s*(?:items=)?(\d{1,9})-(\d{0,9})\s*$/.exec(header);
  if (!m) return null;
  const from = Number(m[1]);
  if (m[2] === "") return { offset: from };
  const to = Number(m[2]);
  if (to < from) return null;
  return { offset: from, limit: to - from + 1 };
}
