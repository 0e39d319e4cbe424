// Bill arithmetic: every amount the counter shows, stores or prints. Money is an integer count of
// minor units (hundredths); the only step that is not integer is reading what the cashier typed.
// The backend re-checks each uploaded line (total = qty × unit price, unit price = its own batch
// price) and refuses a bill that does not match, so nothing here may round differently.
//
// Pure functions only: no store, no clock, no random source (buildBillRecord takes both).

import {
  BILL_COLUMNS,
  BILL_LINE_COLUMNS,
  BILLING_NAME_MAX,
  CREDIT_STORED_METHOD,
  NOTES_MAX,
  type BillLineRow,
  type BillTotals,
  type BillRow,
  type CartLine,
  type PaymentMethodKey,
  type StoredPaymentMethod,
} from "./rows";

export * from "./rows";

// ---- amounts ---------------------------------------------------------------------------------

/** quantity × unit price; both are integers, so the product is exact. */
export function lineAmountMinor(qty: number, unitPriceMinor: number): number {
  return qty * unitPriceMinor;
}

/**
 * Subtotal, discount (the request clamped to 0…subtotal), tax (always 0: the counter applies no
 * tax) and total. The discount is one amount for the whole bill and is not spread over the lines.
 */
export function computeBillTotals(
  lines: readonly { qty: number; unitPriceMinor: number }[],
  discountRequestMinor: number,
): BillTotals {
  let subtotalMinor = 0;
  for (const line of lines) subtotalMinor += lineAmountMinor(line.qty, line.unitPriceMinor);
  const request = Number.isFinite(discountRequestMinor) ? discountRequestMinor : 0;
  const discountMinor = Math.min(Math.max(0, request), subtotalMinor);
  const taxMinor = 0;
  return { subtotalMinor, discountMinor, taxMinor, totalMinor: subtotalMinor - discountMinor + taxMinor };
}

/**
 * Reads a typed amount in major units as minor units: the text is read as a decimal number from
 * its start (parseFloat: "12.5", "1e2", "7 rupees"), multiplied by 100 in binary floating point
 * and rounded half upward. Because the product is binary, 1.005 gives 100 and 2.675 gives 268.
 * Empty or unreadable text gives 0; so does a number too large to be counted exactly in minor
 * units (a slip of the finger, not an amount anyone hands over).
 */
export function parseMajorToMinor(text: string | null | undefined): number {
  const major = Number.parseFloat(String(text ?? ""));
  if (!Number.isFinite(major)) return 0;
  const minor = Math.round(major * 100);
  if (!Number.isSafeInteger(minor)) return 0;
  return minor === 0 ? 0 : minor; // no negative zero
}

/** What counts as paid now: nothing for credit, the cash handed over (up to the total) for cash, else the total. */
export function paidMinorFor(method: PaymentMethodKey, receivedMinor: number, totalMinor: number): number {
  if (method === "udhaar") return 0;
  if (method === "cash" && receivedMinor > 0) return Math.min(receivedMinor, totalMinor);
  return totalMinor;
}

/** The cash shortfall: only for cash with something typed that is below the total. */
export function shortByMinor(method: PaymentMethodKey, receivedMinor: number, totalMinor: number): number {
  if (method === "cash" && receivedMinor > 0 && receivedMinor < totalMinor) return totalMinor - receivedMinor;
  return 0;
}

/** Change to hand back, never below 0. */
export function changeDueMinor(receivedMinor: number, totalMinor: number): number {
  return Math.max(0, receivedMinor - totalMinor);
}

// ---- the bill record -------------------------------------------------------------------------

/** "P-" and the device's running number, e.g. P-17. */
export function provisionalNo(seq: number): string {
  return `P-${seq}`;
}

/**
 * Cuts a text to at most `limit` UTF-16 code units. When the cut would fall between the two
 * halves of a surrogate pair (an emoji, a rare CJK character), the orphaned high half is dropped
 * too, so the stored text never holds half a character.
 */
export function cutToUtf16Limit(text: string, limit: number): string {
  if (text.length <= limit) return text;
  const cut = text.slice(0, limit);
  const last = cut.charCodeAt(cut.length - 1);
  const next = text.charCodeAt(limit);
  const splitsPair = last >= 0xd800 && last <= 0xdbff && next >= 0xdc00 && next <= 0xdfff;
  return splitsPair ? cut.slice(0, -1) : cut;
}

/** Surrounding white space removed; null when nothing is left; else at most `limit` code units. */
function trimmedOrNull(text: string | null | undefined, limit: number): string | null {
  const trimmed = (text ?? "").trim();
  return trimmed === "" ? null : cutToUtf16Limit(trimmed, limit);
}

export interface BillRecordFields {
  orgId: string;
  currency: string;
  seq: number;
  lines: readonly CartLine[];
  discountRequestMinor: number;
  paymentMethod: PaymentMethodKey;
  receivedMinor: number;
  partyId: string | null;
  billingName: string | null;
  notes: string | null;
  now: Date;
  uuid: () => string;
}

export interface BillRecord {
  bill: BillRow;
  lines: BillLineRow[];
}

/**
 * Builds the bill row and its line rows, in cart order, from the cart and the payment. Pure: the
 * clock and the UUID source are arguments, so the same input always gives the same record.
 */
export function buildBillRecord(fields: BillRecordFields): BillRecord {
  const totals = computeBillTotals(fields.lines, fields.discountRequestMinor);
  const isCredit = fields.paymentMethod === "udhaar";
  const paid = paidMinorFor(fields.paymentMethod, fields.receivedMinor, totals.totalMinor);
  const cashGiven =
    fields.paymentMethod === "cash" && fields.receivedMinor > 0 && fields.receivedMinor >= paid
      ? fields.receivedMinor
      : null;

  const billId = fields.uuid();
  const bill: BillRow = {
    id: billId,
    org_id: fields.orgId,
    provisional_no: provisionalNo(fields.seq),
    party_id: isCredit ? fields.partyId : null,
    payment_method: isCredit ? CREDIT_STORED_METHOD : fields.paymentMethod,
    subtotal_minor: totals.subtotalMinor,
    discount_minor: totals.discountMinor,
    tax_minor: totals.taxMinor,
    total_minor: totals.totalMinor,
    paid_minor: paid,
    currency_code: fields.currency,
    status: "pending",
    created_at_utc: fields.now.toISOString(),
    // A credit receipt shows the customer's name from the party instead.
    billing_name: isCredit ? null : trimmedOrNull(fields.billingName, BILLING_NAME_MAX),
    notes: trimmedOrNull(fields.notes, NOTES_MAX),
    cash_given_minor: cashGiven,
    change_minor: cashGiven === null ? null : cashGiven - paid,
  };

  const lines = fields.lines.map(
    (line): BillLineRow => ({
      id: fields.uuid(),
      bill_id: billId,
      product_id: line.productId,
      product_name: line.productName,
      batch_id: line.batchId,
      batch_no: line.batchNo,
      qty: line.qty,
      unit_price_minor: line.unitPriceMinor,
      discount_bps: 0,
      tax_minor: 0,
      line_total_minor: lineAmountMinor(line.qty, line.unitPriceMinor),
      currency_code: fields.currency,
    }),
  );
  return { bill, lines };
}

// ---- credit limit ------------------------------------------------------------------------------

export interface CreditLimitInput {
  /** the customer's `credit_limit_minor`; null (or no customer row) means no limit */
  limitMinor: number | null | undefined;
  /** what the last balance snapshot says the customer owes (0 without a row) */
  snapshotBalanceMinor: number;
  /** credit of the customer's bills the snapshot cannot contain yet */
  pendingUdhaarMinor: number;
  /** the credit this bill adds (a credit bill's total) */
  billUdhaarMinor: number;
}

export type CreditLimitVerdict =
  | { ok: true }
  | { ok: false; owedMinor: number; limitMinor: number; billUdhaarMinor: number };

/** Reaching the limit exactly is allowed; one minor unit over is refused. */
export function creditLimitRule(input: CreditLimitInput): CreditLimitVerdict {
  const { limitMinor, billUdhaarMinor } = input;
  if (limitMinor === null || limitMinor === undefined) return { ok: true };
  if (billUdhaarMinor <= 0) return { ok: true };
  const owedMinor = input.snapshotBalanceMinor + input.pendingUdhaarMinor;
  if (owedMinor + billUdhaarMinor > limitMinor) return { ok: false, owedMinor, limitMinor, billUdhaarMinor };
  return { ok: true };
}

// ---- text forms --------------------------------------------------------------------------------

const countFormat = new Intl.NumberFormat("en");

function assertIntegerAmount(amount: number): void {
  if (!Number.isInteger(amount)) {
    throw new Error(`Amount must be an integer number of minor units, got ${String(amount)}`);
  }
}

/** Splits an integer amount exactly (BigInt, so no binary rounding at any size). */
function splitMinor(amount: number): { negative: boolean; whole: bigint; fraction: number } {
  const big = BigInt(amount);
  const negative = big < 0n;
  const abs = negative ? -big : big;
  return { negative, whole: abs / 100n, fraction: Number(abs % 100n) };
}

/** "1,234.56", "0.01", "-1.50": two fraction digits, comma groups, leading minus. */
export function formatAmount(amount: number): string {
  assertIntegerAmount(amount);
  const { negative, whole, fraction } = splitMinor(amount);
  return `${negative ? "-" : ""}${countFormat.format(whole)}.${String(fraction).padStart(2, "0")}`;
}

/** "PKR 1,234.56": the currency code, one space, the amount text. */
export function formatMoney(amount: number, currency: string): string {
  return `${currency} ${formatAmount(amount)}`;
}

/** "1,234,567": the "en" locale's default number text. */
export function formatCount(n: number): string {
  return countFormat.format(n);
}

/**
 * The amount-received box's placeholder: the total as a plain number in major units, shortest
 * form, no grouping, no trailing zeros (250 → "2.5", 100 → "1", 5 → "0.05").
 */
export function formatPlainAmount(amount: number): string {
  assertIntegerAmount(amount);
  const { negative, whole, fraction } = splitMinor(amount);
  const decimals = fraction === 0 ? "" : `.${String(fraction).padStart(2, "0").replace(/0$/, "")}`;
  return `${negative ? "-" : ""}${whole.toString()}${decimals}`;
}
