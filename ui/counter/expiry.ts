// Expiry at the counter, judged by the shop's calendar date: which remembered batches may still be
// sold, how many days a batch has left, and whether that is close enough to warn the cashier.
import { shopDate } from "../data/shopDate";
import type { ProductBatch } from "../data/store";

const DAY_MS = 86_400_000;

/** A batch with this many days left, or fewer, carries the warning mark. */
export const EXPIRY_WARNING_DAYS = 90;

/** Milliseconds of 00:00 UTC on a YYYY-MM-DD date (the date part of the text); NaN when unreadable. */
function dayNumberMs(date: string): number {
  const text = date.slice(0, 10);
  return /^\d{4}-\d{2}-\d{2}$/.test(text) ? Date.parse(`${text}T00:00:00Z`) : Number.NaN;
}

/**
 * Days to expiry: calendar days from the shop's date at `nowMs` (in `timeZone`, the machine's zone
 * when none) to the expiry date. A batch expiring on the shop's today shows 0, one expiring
 * tomorrow shows 1 all through the shop's today, and one that expired yesterday -1. Null for a
 * date that cannot be read.
 */
export function daysToExpiry(expDate: string, nowMs: number, timeZone?: string | null): number | null {
  const at = dayNumberMs(expDate);
  if (!Number.isFinite(at)) return null;
  const days = Math.round((at - dayNumberMs(shopDate(nowMs, timeZone))) / DAY_MS);
  return days === 0 ? 0 : days; // no negative zero
}

export type ExpiryMark = { kind: "warning"; text: string } | { kind: "month"; text: string };

/** "⚠ 17d" within the warning window, else the expiry month "YYYY-MM". */
export function expiryMark(expDate: string, nowMs: number, timeZone?: string | null): ExpiryMark {
  const days = daysToExpiry(expDate, nowMs, timeZone);
  if (days !== null && days <= EXPIRY_WARNING_DAYS) return { kind: "warning", text: `⚠ ${days}d` };
  return { kind: "month", text: expDate.slice(0, 7) };
}

/**
 * The batches that may still be sold on the shop's date `today` (YYYY-MM-DD): a batch expiring
 * today is sold, one that expired before is not. The allocation takes only these, so batches
 * remembered from a search before the shop's midnight stop being sold at that midnight.
 */
export function sellableOn(batches: readonly ProductBatch[], today: string): readonly ProductBatch[] {
  return batches.every((batch) => batch.exp_date >= today) ? batches : batches.filter((batch) => batch.exp_date >= today);
}
