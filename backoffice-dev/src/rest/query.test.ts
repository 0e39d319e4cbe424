// The query language parser and the SQL it leads to: what is accepted, what is refused, and
// that values never reach the SQL text.
import { describe, expect, it } from "vitest";
import { parseLogicList, parseRangeHeader, parseReadQuery, QueryParseError, type Filter } from "./query.ts";
import { buildRead, UnknownColumnError } from "./sql.ts";

const q = (s: string) => parseReadQuery(new URLSearchParams(s));
const cmp = (column: string, op: string, value: string, negate = false): Filter => ({ kind: "cmp", column, op: op as never, value, negate });

describe("parseReadQuery", () => {
  it.each<[string, unknown]>([
    ["select=id,name", { select: ["id", "name"] }],
    ["select=*", { select: "*" }],
    ["user_id=eq.abc&is_active=eq.true", { filters: [cmp("user_id", "eq", "abc"), cmp("is_active", "eq", "true")] }],
    ["name=eq.a\"b", { filters: [cmp("name", "eq", 'a"b')] }], // quotes mean nothing outside a tree
    ["qty_remaining=not.gt.5", { filters: [cmp("qty_remaining", "gt", "5", true)] }],
    ["salt=is.null", { filters: [{ kind: "is", column: "salt", value: "null", negate: false }] }],
    ["id=in.(a,\"b,c\")", { filters: [{ kind: "in", column: "id", values: ["a", "b,c"], negate: false }] }],
    ["order=updated_at.asc,id.desc.nullslast", { order: [{ column: "updated_at", dir: "asc" }, { column: "id", dir: "desc", nulls: "last" }] }],
    ["limit=1000&offset=2000", { limit: 1000, offset: 2000 }],
  ])("%s", (input, expected) => {
    expect(q(input)).toMatchObject(expected as object);
  });

  it("reads the counter's keyset filter with quoted times and ids", () => {
    const ts = "2026-01-01T08:00:01.5+00:00";
    const id = "00000000-0000-0000-0000-000000000000";
    expect(q(`or=${encodeURIComponent(`(updated_at.gt."${ts}",and(updated_at.eq."${ts}",id.gt."${id}"))`)}`).filters).toEqual([
      {
        kind: "logic", op: "or", negate: false,
        children: [cmp("updated_at", "gt", ts), { kind: "logic", op: "and", negate: false, children: [cmp("updated_at", "eq", ts), cmp("id", "gt", id)] }],
      },
    ]);
  });

  it("reads escapes, commas and parentheses inside quoted tree values", () => {
    expect(parseLogicList(String.raw`(name.eq."a,b)",name.eq."say \"hi\"",name.eq."back\\slash",not.and(a.is.null,b.not.eq.x))`)).toEqual([
      cmp("name", "eq", "a,b)"),
      cmp("name", "eq", 'say "hi"'),
      cmp("name", "eq", "back\\slash"),
      { kind: "logic", op: "and", negate: true, children: [{ kind: "is", column: "a", value: "null", negate: false }, cmp("b", "eq", "x", true)] },
    ]);
  });

  it.each([
    "select=id;drop",
    "select=name::text",
    "na%20me=eq.x",
    "name=eq",
    "name=like2.x",
    "salt=is.maybe",
    "or=(name.eq.x",
    "or=(name.eq.\"x)",
    "or=name.eq.x",
    "or=(a.eq.1)x",
    "order=name.sideways",
    "limit=-1",
    "offset=ten",
    `or=${"(and".repeat(20)}(a.eq.1${")".repeat(21)}`,
  ])("refuses %s", (input) => {
    expect(() => q(input)).toThrow(QueryParseError);
  });
});

describe("buildRead", () => {
  const source = { resource: "products", from: 'public."products"', params: [], columns: new Set(["id", "name", "updated_at"]) };

  it("binds every value and keeps it out of the SQL text", () => {
    const evil = "x'); DROP TABLE products; --";
    const built = buildRead(source, q(`name=eq.${encodeURIComponent(evil)}&or=(${encodeURIComponent(`name.eq."${evil}",id.in.("${evil}")`)})`), { stripNulls: false, offset: 0 });
    expect(built.sql).not.toContain("DROP");
    expect(built.params).toEqual([evil, evil, [evil], 1000, 0]);
  });

  it("adds the bound the keyset filter implies, so the (updated_at, id) index is used", () => {
    const ts = "2026-01-01T00:00:00+00:00";
    const built = buildRead(source, q(`or=${encodeURIComponent(`(updated_at.gt."${ts}",and(updated_at.eq."${ts}",id.gt."x"))`)}&order=updated_at,id&limit=1000`), { stripNulls: false, offset: 0 });
    expect(built.sql).toContain('"updated_at" >= $4');
    expect(built.params.slice(0, 4)).toEqual([ts, ts, "x", ts]);
  });

  it("caps the page at 1000 rows", () => {
    expect(buildRead(source, q("limit=5000"), { stripNulls: false, offset: 0 }).params).toEqual([1000, 0]);
  });

  it.each(["select=id,secret", "secret=eq.1", "order=secret", "or=(id.eq.1,secret.eq.2)"])("refuses a column outside the allow-list: %s", (input) => {
    expect(() => buildRead(source, q(input), { stripNulls: false, offset: 0 })).toThrow(UnknownColumnError);
  });
});

describe("parseRangeHeader", () => {
  it.each<[string | undefined, unknown]>([
    ["0-999", { offset: 0, limit: 1000 }],
    ["1000-1999", { offset: 1000, limit: 1000 }],
    ["5-", { offset: 5 }],
    ["9-3", null],
    ["bytes", null],
    [undefined, null],
  ])("%s", (header, expected) => {
    expect(parseRangeHeader(header)).toEqual(expected);
  });
});
