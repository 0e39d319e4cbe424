// Expiry marks of the product search: how many days a batch has left, and whether that is close
// enough to warn the cashier.

const DAY_MS = 86_400_000;

/** A batch with this many days left, or fewer, carries the warning mark. */
export const EXPIRY_WARNING_DAYS = 90;

/**
 * Days to expiry: (the expiry date at 00:00 UTC − now) in days, rounded up, so a batch expiring
 * today shows 0 and one expiring tomorrow shows 1 all through today. Null for a date that cannot
 * be read.
 */
export function daysToExpiry(expDate: string, nowMs: number): number | null {
  const at = Date.parse(`${expDate.slice(0, 10)}T00:00:00Z`);
  if (!Number.isFinite(at)) return null;
  const days = Math.ceil((at - nowMs) / DAY_MS);
  return days === 0 ? 0 : days; // no negative zero
}

export type ExpiryMark = { kind: "warning"; text: string } | { kind: "month"; text: string };

/** "⚠ 17d" within the warning window, else the expiry month "YYYY-MM". */
export function expiryMark(expDate: string, nowMs: number): ExpiryMark {
  const days = daysToExpiry(expDate, nowMs);
  if (days !== null && days <= EXPIRY_WARNING_DAYS) return { kind: "warning", text: `⚠ ${days}d` };
  return { kind: "month", text: expDate.slice(0, 7) };
}
