import { describe, expect, it } from "vitest";
import { daysToExpiry, expiryMark } from "./expiry";

const at = (iso: string) => Date.parse(iso);

describe("days to expiry", () => {
  it.each([
    ["today, any time of the day", "2026-12-15", "2026-12-15T18:00:00Z", 0],
    ["today at midnight", "2026-12-15", "2026-12-15T00:00:00Z", 0],
    ["tomorrow, all through today", "2026-12-16", "2026-12-15T23:59:59Z", 1],
    ["tomorrow, early today", "2026-12-16", "2026-12-15T00:00:01Z", 1],
    ["yesterday", "2026-12-14", "2026-12-15T10:00:00Z", -1],
    ["17 days out", "2027-01-01", "2026-12-15T10:00:00Z", 17],
    ["an unreadable date", "soon", "2026-12-15T10:00:00Z", null],
  ])("%s", (_case, exp, now, days) => {
    expect(daysToExpiry(exp, at(now))).toBe(days);
  });
});

describe("expiry mark", () => {
  it.each([
    ["today", "2026-12-15", { kind: "warning", text: "⚠ 0d" }],
    ["90 days out warns", "2027-03-15", { kind: "warning", text: "⚠ 90d" }],
    ["91 days out shows the month", "2027-03-16", { kind: "month", text: "2027-03" }],
    ["far out", "2028-08-01", { kind: "month", text: "2028-08" }],
  ])("%s", (_case, exp, mark) => {
    expect(expiryMark(exp, at("2026-12-15T06:00:00Z"))).toEqual(mark);
  });
});
