import { describe, expect, it } from "vitest";
import { daysToExpiry, expiryMark, sellableOn } from "./expiry";
import { shopDate } from "../data/shopDate";
import type { ProductBatch } from "../data/store";

const at = (iso: string) => Date.parse(iso);

describe("days to expiry in a shop on UTC", () => {
  it.each([
    ["today, any time of the day", "2026-12-15", "2026-12-15T18:00:00Z", 0],
    ["today at midnight", "2026-12-15", "2026-12-15T00:00:00Z", 0],
    ["tomorrow, all through today", "2026-12-16", "2026-12-15T23:59:59Z", 1],
    ["tomorrow, early today", "2026-12-16", "2026-12-15T00:00:01Z", 1],
    ["yesterday", "2026-12-14", "2026-12-15T10:00:00Z", -1],
    ["17 days out", "2027-01-01", "2026-12-15T10:00:00Z", 17],
    ["an unreadable date", "soon", "2026-12-15T10:00:00Z", null],
  ])("%s", (_case, exp, now, days) => {
    expect(daysToExpiry(exp, at(now), "UTC")).toBe(days);
  });
});

// One batch expiring on 15 December, judged at instants either side of the shop's own midnights
// (the start and the end of the expiry day) and of UTC's midnights, in shops east and west of UTC.
// Sold means offered by the search, allocated into the cart and saved.
const EXPIRES = "2026-12-15";
const batch: ProductBatch = {
  batch_id: "b1",
  batch_no: "B1",
  exp_date: EXPIRES,
  qty_remaining: 5,
  sale_price_minor: 1000,
  currency_code: "PKR",
};

describe("expiry by the shop's calendar date", () => {
  it.each<[zone: string, instant: string, local: string, days: number]>([
    // UTC+5: the shop's day runs 19:00Z to 19:00Z
    ["Asia/Karachi", "2026-12-14T18:59:59Z", "the evening before", 1],
    ["Asia/Karachi", "2026-12-14T19:00:00Z", "the expiry day's first second", 0],
    ["Asia/Karachi", "2026-12-14T23:59:59Z", "04:59 on the expiry day (UTC still the day before)", 0],
    ["Asia/Karachi", "2026-12-15T18:59:59Z", "the expiry day's last second", 0],
    ["Asia/Karachi", "2026-12-15T19:00:00Z", "00:00 the day after", -1],
    ["Asia/Karachi", "2026-12-15T19:30:00Z", "00:30 the day after (UTC still the expiry day)", -1],
    ["Asia/Karachi", "2026-12-16T00:00:00Z", "05:00 the day after", -1],
    // UTC−5: the shop's day runs 05:00Z to 05:00Z
    ["America/Bogota", "2026-12-14T23:59:59Z", "18:59 the day before", 1],
    ["America/Bogota", "2026-12-15T00:00:00Z", "19:00 the day before (UTC already the expiry day)", 1],
    ["America/Bogota", "2026-12-15T04:59:59Z", "the evening before, last second", 1],
    ["America/Bogota", "2026-12-15T05:00:00Z", "the expiry day's first second", 0],
    ["America/Bogota", "2026-12-16T00:00:00Z", "19:00 on the expiry day (UTC already the day after)", 0],
    ["America/Bogota", "2026-12-16T04:59:59Z", "the expiry day's last second", 0],
    ["America/Bogota", "2026-12-16T05:00:00Z", "00:00 the day after", -1],
    // UTC+14: the shop's day runs 10:00Z to 10:00Z
    ["Pacific/Kiritimati", "2026-12-14T09:59:59Z", "the evening before", 1],
    ["Pacific/Kiritimati", "2026-12-14T10:00:00Z", "the expiry day's first second", 0],
    ["Pacific/Kiritimati", "2026-12-15T09:59:59Z", "the expiry day's last second", 0],
    ["Pacific/Kiritimati", "2026-12-15T10:00:00Z", "00:00 the day after (UTC still the expiry day)", -1],
    ["Pacific/Kiritimati", "2026-12-16T00:00:00Z", "14:00 the day after", -1],
    // UTC
    ["UTC", "2026-12-14T23:59:59Z", "the evening before", 1],
    ["UTC", "2026-12-15T00:00:00Z", "the expiry day's first second", 0],
    ["UTC", "2026-12-15T23:59:59Z", "the expiry day's last second", 0],
    ["UTC", "2026-12-16T00:00:00Z", "00:00 the day after", -1],
  ])("%s at %s (%s): %i days", (zone, instant, _local, days) => {
    const now = at(instant);
    expect(daysToExpiry(EXPIRES, now, zone)).toBe(days);
    expect(expiryMark(EXPIRES, now, zone)).toEqual({ kind: "warning", text: `⚠ ${days}d` });
    expect(sellableOn([batch], shopDate(now, zone))).toEqual(days >= 0 ? [batch] : []);
  });

  it("follows the machine's zone for a shop without a zone or with one the platform does not know", () => {
    for (const instant of ["2026-12-15T02:00:00Z", "2026-12-15T12:00:00Z", "2026-12-15T22:00:00Z"]) {
      const local = new Date(at(instant));
      const machine = [local.getFullYear(), local.getMonth() + 1, local.getDate()].map((n, i) => String(n).padStart(i ? 2 : 4, "0")).join("-");
      expect(shopDate(at(instant), null)).toBe(machine);
      expect(shopDate(at(instant), "")).toBe(machine);
      expect(shopDate(at(instant), "Mars/Olympus_Mons")).toBe(machine);
    }
  });

  it("keeps the batches expiring today and later, in their order", () => {
    const b = (id: string, exp: string): ProductBatch => ({ ...batch, batch_id: id, exp_date: exp });
    const list = [b("old", "2026-12-14"), b("today", "2026-12-15"), b("later", "2027-01-01")];
    expect(sellableOn(list, "2026-12-15").map((x) => x.batch_id)).toEqual(["today", "later"]);
    expect(sellableOn(list, "2026-12-14")).toEqual(list);
    expect(sellableOn(list, "2027-01-02")).toEqual([]);
  });
});

describe("expiry mark", () => {
  it.each([
    ["today", "2026-12-15", { kind: "warning", text: "⚠ 0d" }],
    ["90 days out warns", "2027-03-15", { kind: "warning", text: "⚠ 90d" }],
    ["91 days out shows the month", "2027-03-16", { kind: "month", text: "2027-03" }],
    ["far out", "2028-08-01", { kind: "month", text: "2028-08" }],
  ])("%s", (_case, exp, mark) => {
    expect(expiryMark(exp, at("2026-12-15T06:00:00Z"), "UTC")).toEqual(mark);
  });
});
