// The shop's date as the counter screen follows it, and what the shop's midnight does to a cart:
// lines taken from a batch that has just expired are allocated again over the batches still
// sellable (first expiry, first out), so a cart built before midnight never sells an expired batch.
import { useEffect, useState } from "react";
import type { CartLine } from "./arithmetic";
import { allocateProduct, productQty, type RememberedBatches } from "./cart";
import { sellableOn } from "./expiry";
import { shopDate } from "../data/shopDate";

const MINUTE_MS = 60_000;

/**
 * The cart after the shop's date became `today`: every product with a line in a batch that expired
 * before `today` is allocated again over its sellable remembered batches (capped by their stock;
 * gone when none is left). Other products, and lines whose batch is not remembered, stay as they are;
 * with nothing expired the cart itself is given back.
 */
export function withoutExpiredLines(cart: CartLine[], remembered: RememberedBatches, today: string): CartLine[] {
  let next = cart;
  const done = new Set<string>();
  for (const line of cart) {
    if (done.has(line.productId)) continue;
    const batches = remembered.get(line.productId);
    const batch = batches?.find((b) => b.batch_id === line.batchId);
    if (!batches || !batch || batch.exp_date >= today) continue;
    done.add(line.productId);
    next = allocateProduct(next, { id: line.productId, name: line.productName }, sellableOn(batches, today), productQty(next, line.productId));
  }
  return next; // the same array when nothing expired, so the screen does not change
}

/**
 * The shop's date (YYYY-MM-DD), checked again at every minute boundary of the clock: a zone's
 * midnight always falls on one, so the date turns within moments of the shop's midnight.
 */
export function useShopToday(now: () => number, timeZone: string | null | undefined): string {
  const [today, setToday] = useState(() => shopDate(now(), timeZone));
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout>;
    const check = () => {
      const at = now();
      setToday(shopDate(at, timeZone));
      timer = setTimeout(check, MINUTE_MS - (at % MINUTE_MS) + 5);
    };
    check();
    return () => clearTimeout(timer);
    // `now` is the screen's clock, the same function for the screen's life.
  }, [timeZone]);
  return today;
}
