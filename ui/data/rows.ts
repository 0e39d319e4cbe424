// Row types of the local store and the values they hold: the cart line a save takes, the bill and
// line rows it writes (columns in table order) and the small constants those rows rely on. The
// counter's screens and the data layer both use them; they live here so that the data layer
// never reaches into a screen module.

/** Payment method keys offered at the counter; "udhaar" is a credit sale. */
export type PaymentMethodKey = "cash" | "card" | "jazzcash" | "easypaisa" | "udhaar";
export const PAYMENT_METHOD_KEYS: readonly PaymentMethodKey[] = ["cash", "card", "jazzcash", "easypaisa", "udhaar"];

/** Method stored and sent for a credit sale. */
export const CREDIT_STORED_METHOD = "other";

/** Payment method as stored in `bills.payment_method`. */
export type StoredPaymentMethod = Exclude<PaymentMethodKey, "udhaar"> | typeof CREDIT_STORED_METHOD;

/** Currency shown until the shop row has been read. */
export const FALLBACK_CURRENCY = "PKR";

/** Input limits of the customer-name and remark boxes, in UTF-16 code units. */
export const BILLING_NAME_MAX = 120;
export const NOTES_MAX = 300;

/** A line of the cart as the counter screen holds it. */
export interface CartLine {
  productId: string;
  productName: string;
  batchId: string;
  batchNo: string;
  /** positive integer */
  qty: number;
  /** the batch's sale price when the product was last added */
  unitPriceMinor: number;
  /** the batch's stock when the product was last added */
  maxQty?: number;
  /**
   * Units of this line that are packs scanned with their batch (a GS1 code): they stay on this
   * batch when the product's quantity is allocated again. Absent when there are none.
   */
  scannedQty?: number;
}

export interface BillTotals {
  subtotalMinor: number;
  discountMinor: number;
  taxMinor: number;
  totalMinor: number;
}

/** One row of the local `bills` table as a save writes it (columns in table order). */
export interface BillRow {
  id: string;
  org_id: string;
  provisional_no: string;
  party_id: string | null;
  payment_method: StoredPaymentMethod | string;
  subtotal_minor: number;
  discount_minor: number;
  tax_minor: number;
  total_minor: number;
  paid_minor: number;
  currency_code: string;
  status: "pending" | "synced" | "rejected" | string;
  created_at_utc: string;
  billing_name: string | null;
  notes: string | null;
  cash_given_minor: number | null;
  change_minor: number | null;
}

/** A bill row as read back from the store, with the upload bookkeeping columns. */
export interface StoredBillRow extends BillRow {
  invoice_no: string | null;
  sync_error: string | null;
  sync_attempts: number | null;
  balance_pending: number;
  reported_at: string | null;
}

/** One row of the local `bill_lines` table (columns in table order). */
export interface BillLineRow {
  id: string;
  bill_id: string;
  product_id: string;
  product_name: string;
  batch_id: string;
  batch_no: string;
  qty: number;
  unit_price_minor: number;
  discount_bps: number;
  tax_minor: number;
  line_total_minor: number;
  currency_code: string;
}

export const BILL_COLUMNS = [
  "id", "org_id", "provisional_no", "party_id", "payment_method", "subtotal_minor", "discount_minor",
  "tax_minor", "total_minor", "paid_minor", "currency_code", "status", "created_at_utc", "billing_name",
  "notes", "cash_given_minor", "change_minor",
] as const satisfies readonly (keyof BillRow)[];

export const BILL_LINE_COLUMNS = [
  "id", "bill_id", "product_id", "product_name", "batch_id", "batch_no", "qty", "unit_price_minor",
  "discount_bps", "tax_minor", "line_total_minor", "currency_code",
] as const satisfies readonly (keyof BillLineRow)[];
