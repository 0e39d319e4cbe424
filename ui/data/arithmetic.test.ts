import { describe, expect, it } from "vitest";
import {
  buildBillRecord,
  changeDueMinor,
  computeBillTotals,
  creditLimitRule,
  cutToUtf16Limit,
  formatAmount,
  formatCount,
  formatMoney,
  formatPlainAmount,
  lineAmountMinor,
  paidMinorFor,
  parseMajorToMinor,
  provisionalNo,
  shortByMinor,
  type BillRecordFields,
  type CartLine,
  type PaymentMethodKey,
} from "./arithmetic";

const NOW = new Date("2026-12-15T04:05:00Z");

function counterUuid(): () => string {
  let n = 0;
  return () => `00000000-0000-4000-8000-${String(++n).padStart(12, "0")}`;
}

function cartLine(qty: number, unitPriceMinor: number, suffix = "a"): CartLine {
  return {
    productId: `product-${suffix}`,
    productName: `Product ${suffix}`,
    batchId: `batch-${suffix}`,
    batchNo: `B-${suffix}`,
    qty,
    unitPriceMinor,
  };
}

function fields(over: Partial<BillRecordFields> = {}): BillRecordFields {
  return {
    orgId: "org-1",
    currency: "PKR",
    seq: 17,
    lines: [cartLine(1, 450)],
    discountRequestMinor: 0,
    paymentMethod: "cash",
    receivedMinor: 0,
    partyId: null,
    billingName: null,
    notes: null,
    now: NOW,
    uuid: counterUuid(),
    ...over,
  };
}

describe("parseMajorToMinor", () => {
  it.each([
    ["12.5", 1250],
    ["1.005", 100], // 1.005 × 100 is 100.49999999999999 in binary
    ["12.345", 1235], // exactly 1234.5: the half goes up
    ["2.675", 268],
    ["1e2", 10000],
    ["300", 30000],
    ["  7.25 rupees", 725], // read from the start, like the number box's text
    ["-2.5", -250],
    ["-0.005", 0], // -0.5 rounds up to 0, and never to a negative zero
    ["0.005", 1],
    ["-1.005", -100],
    ["", 0],
    ["abc", 0],
    ["Rs 50", 0],
    ["Infinity", 0],
    ["1e300", 0], // beyond exact minor units: counts as nothing entered
  ])("%j gives %d", (text, minor) => {
    expect(Object.is(parseMajorToMinor(text), minor)).toBe(true);
  });

  it("treats null and undefined as empty", () => {
    expect(parseMajorToMinor(null)).toBe(0);
    expect(parseMajorToMinor(undefined)).toBe(0);
  });
});

describe("computeBillTotals", () => {
  const lines = [
    { qty: 2, unitPriceMinor: 12_345 },
    { qty: 1, unitPriceMinor: 500 },
  ];

  it.each([
    ["a discount within the subtotal", 5_000, { subtotalMinor: 25_190, discountMinor: 5_000, taxMinor: 0, totalMinor: 20_190 }],
    ["a discount above the subtotal", 30_000, { subtotalMinor: 25_190, discountMinor: 25_190, taxMinor: 0, totalMinor: 0 }],
    ["a negative discount", -500, { subtotalMinor: 25_190, discountMinor: 0, taxMinor: 0, totalMinor: 25_190 }],
    ["an empty discount box", parseMajorToMinor(""), { subtotalMinor: 25_190, discountMinor: 0, taxMinor: 0, totalMinor: 25_190 }],
  ])("clamps %s", (_label, discount, totals) => {
    expect(computeBillTotals(lines, discount)).toEqual(totals);
  });

  it("gives four zeros for an empty cart, whatever the discount", () => {
    expect(computeBillTotals([], 1_000)).toEqual({ subtotalMinor: 0, discountMinor: 0, taxMinor: 0, totalMinor: 0 });
  });

  it("multiplies lines exactly", () => {
    expect(lineAmountMinor(3, 333)).toBe(999);
    expect(lineAmountMinor(1_000, 99_999)).toBe(99_999_000);
  });
});

describe("payment amounts", () => {
  // [method, received, total] → [paid, shortBy, change]
  it.each<[PaymentMethodKey, number, number, number, number, number]>([
    ["cash", 30_000, 20_190, 20_190, 0, 9_810],
    ["cash", 20_190, 20_190, 20_190, 0, 0],
    ["cash", 10_000, 20_190, 10_000, 10_190, 0],
    ["cash", 0, 20_190, 20_190, 0, 0], // nothing typed: paid in full, no change shown
    ["cash", -500, 20_190, 20_190, 0, 0], // a negative amount counts as nothing entered
    ["card", 10_000, 20_190, 20_190, 0, 0], // text left in the box while cash was chosen
    ["jazzcash", 0, 20_190, 20_190, 0, 0],
    ["easypaisa", 50_000, 20_190, 20_190, 0, 29_810],
    ["udhaar", 0, 20_190, 0, 0, 0],
    ["udhaar", 5_000, 20_190, 0, 0, 0],
  ])("%s received %d of %d", (method, received, total, paid, short, change) => {
    expect(paidMinorFor(method, received, total)).toBe(paid);
    expect(shortByMinor(method, received, total)).toBe(short);
    expect(changeDueMinor(received, total)).toBe(change);
  });
});

describe("buildBillRecord", () => {
  it("gives the worked example: 2 × 12,345 and 1 × 500, discount 50, cash 300", () => {
    const { bill, lines } = buildBillRecord(
      fields({
        lines: [cartLine(2, 12_345, "a"), cartLine(1, 500, "b")],
        discountRequestMinor: parseMajorToMinor("50"),
        receivedMinor: parseMajorToMinor("300"),
      }),
    );
    expect(bill).toEqual({
      id: "00000000-0000-4000-8000-000000000001",
      org_id: "org-1",
      provisional_no: "P-17",
      party_id: null,
      payment_method: "cash",
      subtotal_minor: 25_190,
      discount_minor: 5_000,
      tax_minor: 0,
      total_minor: 20_190,
      paid_minor: 20_190,
      currency_code: "PKR",
      status: "pending",
      created_at_utc: "2026-12-15T04:05:00.000Z",
      billing_name: null,
      notes: null,
      cash_given_minor: 30_000,
      change_minor: 9_810,
    });
    expect(lines).toEqual([
      {
        id: "00000000-0000-4000-8000-000000000002",
        bill_id: bill.id,
        product_id: "product-a",
        product_name: "Product a",
        batch_id: "batch-a",
        batch_no: "B-a",
        qty: 2,
        unit_price_minor: 12_345,
        discount_bps: 0,
        tax_minor: 0,
        line_total_minor: 24_690,
        currency_code: "PKR",
      },
      expect.objectContaining({ id: "00000000-0000-4000-8000-000000000003", bill_id: bill.id, line_total_minor: 500 }),
    ]);
    // The line totals add up to the subtotal, not to the discounted total.
    expect(lines.reduce((sum, l) => sum + l.line_total_minor, 0)).toBe(bill.subtotal_minor);
  });

  it("gives the same record for the same input", () => {
    const input = { lines: [cartLine(3, 999)], billingName: "Ahmed", notes: "x" };
    expect(buildBillRecord(fields({ ...input, uuid: counterUuid() }))).toEqual(
      buildBillRecord(fields({ ...input, uuid: counterUuid() })),
    );
  });

  // method, received (minor), total 450 → stored columns
  it.each<[string, PaymentMethodKey, number, string | null, Record<string, unknown>]>([
    ["cash with change", "cash", 500, null, { payment_method: "cash", paid_minor: 450, cash_given_minor: 500, change_minor: 50 }],
    ["cash exactly", "cash", 450, null, { paid_minor: 450, cash_given_minor: 450, change_minor: 0 }],
    ["cash with nothing typed", "cash", 0, null, { paid_minor: 450, cash_given_minor: null, change_minor: null }],
    ["cash short", "cash", 300, null, { paid_minor: 300, cash_given_minor: 300, change_minor: 0 }],
    ["card with leftover cash text", "card", 10_000, null, { payment_method: "card", paid_minor: 450, cash_given_minor: null, change_minor: null }],
    ["jazzcash", "jazzcash", 0, null, { payment_method: "jazzcash", paid_minor: 450, cash_given_minor: null }],
    ["easypaisa", "easypaisa", 0, null, { payment_method: "easypaisa", paid_minor: 450, cash_given_minor: null }],
    ["credit", "udhaar", 0, "party-1", { payment_method: "other", paid_minor: 0, party_id: "party-1", cash_given_minor: null, change_minor: null }],
  ])("stores %s", (_label, method, received, partyId, expected) => {
    const { bill } = buildBillRecord(fields({ paymentMethod: method, receivedMinor: received, partyId }));
    expect(bill).toMatchObject({ total_minor: 450, ...expected });
  });

  it("keeps the customer only on a credit bill, and the typed name only on a non-credit bill", () => {
    const credit = buildBillRecord(fields({ paymentMethod: "udhaar", partyId: "party-1", billingName: "Ahmed Ali" })).bill;
    expect(credit).toMatchObject({ party_id: "party-1", billing_name: null });
    const cash = buildBillRecord(fields({ paymentMethod: "cash", partyId: "party-1", billingName: "  Ahmed Ali " })).bill;
    expect(cash).toMatchObject({ party_id: null, billing_name: "Ahmed Ali" });
  });

  it.each([
    ["spaces only", "    ", null],
    ["surrounding space", "  Ahmed  ", "Ahmed"],
    ["121 characters after trimming", ` ${"a".repeat(121)} `, "a".repeat(120)],
    ["a cut through an emoji drops its orphaned half", `${"a".repeat(119)}😀b`, "a".repeat(119)],
    ["an emoji that fits whole", `${"a".repeat(118)}😀b`, `${"a".repeat(118)}😀`],
  ])("trims and cuts the customer name: %s", (_label, name, stored) => {
    expect(buildBillRecord(fields({ billingName: name })).bill.billing_name).toBe(stored);
  });

  it("cuts the remark to 300 code units the same way", () => {
    expect(buildBillRecord(fields({ notes: "\n\t " })).bill.notes).toBeNull();
    expect(buildBillRecord(fields({ notes: "r".repeat(305) })).bill.notes).toBe("r".repeat(300));
    expect(buildBillRecord(fields({ notes: `${"r".repeat(299)}𝄞` })).bill.notes).toBe("r".repeat(299));
  });

  it("gives every line its own id, never the bill's", () => {
    const { bill, lines } = buildBillRecord(fields({ lines: [cartLine(1, 1, "a"), cartLine(1, 2, "b"), cartLine(1, 3, "c")] }));
    const ids = new Set([bill.id, ...lines.map((l) => l.id)]);
    expect(ids.size).toBe(4);
  });
});

describe("cutToUtf16Limit", () => {
  it.each([
    ["short", 10, "short"],
    ["abcdef", 3, "abc"],
    ["ab😀", 3, "ab"],
    ["ab😀", 4, "ab😀"],
    ["a\uD83D", 2, "a\uD83D"], // nothing is split by keeping the whole text
  ])("%j to %d", (text, limit, cut) => {
    expect(cutToUtf16Limit(text, limit)).toBe(cut);
  });
});

describe("provisionalNo", () => {
  it.each([
    [1, "P-1"],
    [17, "P-17"],
    [1_000_000, "P-1000000"],
  ])("%d gives %s", (n, text) => {
    expect(provisionalNo(n)).toBe(text);
  });
});

describe("creditLimitRule", () => {
  it.each([
    ["no limit", { limitMinor: null, snapshotBalanceMinor: 1e9, pendingUdhaarMinor: 0, billUdhaarMinor: 5_000 }, true],
    ["exactly at the limit", { limitMinor: 10_000, snapshotBalanceMinor: 9_000, pendingUdhaarMinor: 0, billUdhaarMinor: 1_000 }, true],
    ["one more than the limit", { limitMinor: 10_000, snapshotBalanceMinor: 9_000, pendingUdhaarMinor: 0, billUdhaarMinor: 1_001 }, false],
    ["pending credit counts", { limitMinor: 1_000, snapshotBalanceMinor: 600, pendingUdhaarMinor: 300, billUdhaarMinor: 101 }, false],
    ["limit 0 and a positive bill", { limitMinor: 0, snapshotBalanceMinor: 0, pendingUdhaarMinor: 0, billUdhaarMinor: 1 }, false],
    ["a bill of total 0 under limit 0", { limitMinor: 0, snapshotBalanceMinor: 500, pendingUdhaarMinor: 0, billUdhaarMinor: 0 }, true],
    ["a bill of total 0 already over the limit", { limitMinor: 100, snapshotBalanceMinor: 5_000, pendingUdhaarMinor: 0, billUdhaarMinor: 0 }, true],
  ])("%s", (_label, input, allowed) => {
    expect(creditLimitRule(input).ok).toBe(allowed);
  });

  it("reports what is owed, the limit and the bill when it refuses", () => {
    expect(
      creditLimitRule({ limitMinor: 10_000, snapshotBalanceMinor: 8_000, pendingUdhaarMinor: 1_000, billUdhaarMinor: 1_001 }),
    ).toEqual({ ok: false, owedMinor: 9_000, limitMinor: 10_000, billUdhaarMinor: 1_001 });
  });
});

describe("text forms", () => {
  it.each([
    [123_456, "1,234.56"],
    [1, "0.01"],
    [0, "0.00"],
    [-150, "-1.50"],
    [-5, "-0.05"],
    [100_000_000, "1,000,000.00"],
    [Number.MAX_SAFE_INTEGER, "90,071,992,547,409.91"], // exact at the largest safe amount
  ])("formatAmount(%d) is %s", (amount, text) => {
    expect(formatAmount(amount)).toBe(text);
  });

  it.each([
    [123_456, "PKR", "PKR 1,234.56"],
    [0, "USD", "USD 0.00"],
    [-5, "PKR", "PKR -0.05"],
  ])("formatMoney(%d, %s) is %s", (amount, currency, text) => {
    expect(formatMoney(amount, currency)).toBe(text);
  });

  it.each([1.5, Number.NaN, Number.POSITIVE_INFINITY])("refuses the non-integer amount %d", (amount) => {
    const message = `Amount must be an integer number of minor units, got ${String(amount)}`;
    expect(() => formatAmount(amount)).toThrow(message);
    expect(() => formatMoney(amount, "PKR")).toThrow(message);
  });

  it("writes a negative zero as zero", () => {
    expect(formatAmount(-0)).toBe("0.00");
  });

  it.each([
    [1_234_567, "1,234,567"],
    [0, "0"],
    [999, "999"],
    [-1_200, "-1,200"],
  ])("formatCount(%d) is %s", (n, text) => {
    expect(formatCount(n)).toBe(text);
  });

  it.each([
    [250, "2.5"],
    [100, "1"],
    [5, "0.05"],
    [0, "0"],
    [123_456, "1234.56"],
    [2_019_000, "20190"],
    [-250, "-2.5"],
  ])("the received box's placeholder for a total of %d is %s", (total, text) => {
    expect(formatPlainAmount(total)).toBe(text);
  });
});
