// The UI tests run on a machine clock away from UTC (see vitest.config.ts): a date read in the
// machine's zone where the shop's (or UTC's) was meant then fails a test instead of passing by luck.
import { expect, it } from "vitest";

it("runs away from UTC, in the zone its project names", () => {
  const offsetMinutes = new Date("2026-01-15T12:00:00Z").getTimezoneOffset();
  expect(offsetMinutes).not.toBe(0);
  expect(Intl.DateTimeFormat().resolvedOptions().timeZone).toBe(process.env.TZ);
});
