import { describe, expect, it } from "vitest";
import type { CartLine, PaymentMethodKey } from "./arithmetic";
import { paymentFigures, saveBlock } from "./payment";
import { syncPill } from "./syncStatus";

// One line of 4 × 25.00: a bill of 100.00 (10,000 minor units).
const CART: CartLine[] = [{ productId: "p", productName: "P", batchId: "b", batchNo: "B", qty: 4, unitPriceMinor: 2500 }];

describe("payment figures", () => {
  it.each([
    ["cash, nothing typed", "", "", "cash", { totalMinor: 10_000, shortMinor: 0, showChange: false }],
    ["cash short", "", "50", "cash", { shortMinor: 5_000, showChange: false }],
    ["cash exact shows a change of 0", "", "100", "cash", { shortMinor: 0, changeMinor: 0, showChange: true }],
    ["cash over", "", "150", "cash", { changeMinor: 5_000, showChange: true }],
    ["card ignores what was typed under cash", "", "50", "card", { shortMinor: 0, showChange: false }],
    ["credit ignores it too", "", "50", "udhaar", { shortMinor: 0, showChange: false }],
    ["a discount lowers the total", "10", "", "cash", { discountMinor: 1_000, totalMinor: 9_000 }],
    ["a discount above the subtotal gives 0", "500", "", "cash", { discountMinor: 10_000, totalMinor: 0 }],
    ["a negative discount counts as none", "-5", "", "cash", { discountMinor: 0, totalMinor: 10_000 }],
    ["letters count as nothing", "abc", "xyz", "cash", { discountMinor: 0, receivedMinor: 0, shortMinor: 0 }],
    ["a negative amount received counts as nothing", "", "-20", "cash", { receivedMinor: -2_000, shortMinor: 0, showChange: false }],
    ["pasted text with a comma reads up to it", "", "1,000", "cash", { receivedMinor: 100, shortMinor: 9_900 }],
    ["a huge amount counts as nothing", "", "1e400", "cash", { receivedMinor: 0, shortMinor: 0 }],
  ])("%s", (_case, discount, received, method, expected) => {
    expect(paymentFigures(CART, discount, received, method as PaymentMethodKey)).toMatchObject(expected);
  });

  it("an empty cart gives zeros whatever is typed", () => {
    expect(paymentFigures([], "5", "10", "cash")).toMatchObject({ subtotalMinor: 0, totalMinor: 0, shortMinor: 0, changeMinor: 1_000 });
  });
});

describe("what stops a save, in order", () => {
  const ready = { cartLength: 1, busy: false, role: "cashier", method: "cash" as PaymentMethodKey, hasCustomer: false, shortMinor: 0 };
  it.each([
    ["nothing", {}, null],
    ["an empty cart before anything else", { cartLength: 0, role: "viewer", shortMinor: 5 }, "empty"],
    ["a save under way", { busy: true, role: "viewer" }, "busy"],
    ["a viewer", { role: "viewer", method: "udhaar" }, "viewer"],
    ["credit without a customer", { method: "udhaar", shortMinor: 0 }, "needsParty"],
    ["credit with a customer", { method: "udhaar", hasCustomer: true }, null],
    ["a cash shortfall", { shortMinor: 1 }, "short"],
    ["a cash shortfall with a customer still chosen under Credit", { shortMinor: 1, hasCustomer: true }, "short"],
  ])("%s", (_case, change, expected) => {
    expect(saveBlock({ ...ready, ...(change as Partial<typeof ready>) })).toBe(expected);
  });
});

describe("sync pill", () => {
  it.each([
    [true, false, 0, null],
    [true, true, 0, null],
    [true, false, 3, { text: "3 to sync", icon: "sync", turning: false }],
    [true, true, 3, { text: "Syncing 3…", icon: "sync", turning: true }],
    [false, false, 0, { text: "Offline", icon: "offline", turning: false }],
    [false, true, 2, { text: "Offline · 2 to sync", icon: "offline", turning: false }],
  ])("online %s, syncing %s, %s waiting", (online, syncing, pending, expected) => {
    expect(syncPill(online, syncing, pending)).toEqual(expected);
  });
});
