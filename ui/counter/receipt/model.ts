// The receipt model: what a saved bill's receipt says, worked out as ready-to-print texts from the
// bill, the shop's details, the shop's bill format and the receipt context the counter keeps with
// the saved bill. Pure functions only; the view (Receipt.tsx) lays these texts out.
import { formatAmount, formatCount, formatMoney } from "../arithmetic";
import type { BillLineRow, BillRow } from "../../data/rows";

/** Paper width of the thermal roll, in millimetres. */
export type PaperWidth = 58 | 80;

export type ReceiptLook = "classic" | "table";

/** The twelve field toggles of the shop's bill format for sales. */
export const SHOW_KEYS = [
  "shop_address",
  "shop_phone",
  "shop_tax_ids",
  "shop_licence",
  "cust_name",
  "item_batch",
  "tot_discount",
  "tot_tax",
  "tot_cash_given",
  "tot_method",
  "foot_note",
  "foot_terms",
] as const;

export type ShowKey = (typeof SHOW_KEYS)[number];
export type ShowFlags = Readonly<Record<ShowKey, boolean>>;

export interface BillFormat {
  look: ReceiptLook;
  show: ShowFlags;
}

/** The shop's details a receipt uses: the shop row as the counter reads it. */
export interface ReceiptShop {
  name: string | null;
  address: string | null;
  phone: string | null;
  drug_licence_no: string | null;
  ntn: string | null;
  strn: string | null;
  receipt_footer: string | null;
  terms_text: string | null;
}

/** The last saved bill and the context the counter keeps with it for its receipt. */
export interface LastSavedBill {
  bill: BillRow;
  lines: BillLineRow[];
  /** expiry date text per batch id, from the batches seen in product searches */
  expiryByBatch: Record<string, string>;
  /** the chosen customer's name for a credit bill (the bill itself stores none) */
  customerName: string | null;
}

export interface ReceiptLine {
  name: string;
  /** batch number with its expiry as MM/YY, when the format shows it */
  batch?: string;
  qty: string;
  rate: string;
  amount: string;
}

export interface ReceiptModel {
  headerLines: string[];
  billNo: string;
  customer?: string;
  notes?: string;
  lines: ReceiptLine[];
  itemCount: string;
  qtyTotal: string;
  subtotal: string;
  discount?: string;
  tax?: string;
  total: string;
  received?: { label: string; value: string };
  change?: string;
  status: string;
  terms: string[];
  footer?: string;
}

// ---- the receipt's own texts ---------------------------------------------------------------

export const RECEIPT_TEXT = {
  phone: "Ph: ",
  licence: "DL: ",
  ntn: "NTN: ",
  strn: "STRN: ",
  taxIdsJoin: " · ",
  customer: "Customer: ",
  remarks: "Remarks: ",
  received: "Received",
  receivedMethodJoin: " · ",
  paid: "PAID - Thank you!",
  partial: "PARTIAL PAYMENT",
  credit: "CREDIT",
  defaultFooter: "Thank you for your business",
  poweredBy: "Powered by Halvo",
  items: "Items ",
  qty: "Qty ",
  itemsQtyJoin: " · Qty ",
  subtotal: "Subtotal",
  subtotalLead: "Subtotal ",
  discount: "Discount",
  discountLead: "Discount ",
  tax: "Tax",
  total: "TOTAL",
  change: "Change",
  terms: "Terms",
  termBullet: "• ",
  times: " × ",
  itemCol: "Item",
  qtyCol: "Qty",
  rateCol: "Rate",
  amountCol: "Amount",
} as const;

/** Receipt labels of the stored payment methods; a credit bill ("other") has none. */
export const METHOD_RECEIPT_LABELS: Readonly<Record<string, string>> = {
  cash: "Cash",
  card: "Card",
  jazzcash: "JazzCash",
  easypaisa: "Easypaisa",
  bank_transfer: "Bank transfer",
};

// ---- bill format -----------------------------------------------------------------------------

function allShown(): Record<ShowKey, boolean> {
  return Object.fromEntries(SHOW_KEYS.map((key) => [key, true])) as Record<ShowKey, boolean>;
}

/**
 * Reads the shop's bill format. The look is "table" only for exactly "table". The toggles come
 * from `saleShow` as JSON text: in an object (not an array) a field is off only for exactly the
 * value false; anything else, a missing key, or text that is empty, not JSON or not an object,
 * leaves the field on, so a damaged format never hides a field the shop wants printed.
 */
export function parseBillFormat(saleLook: string | null | undefined, saleShow: string | null | undefined): BillFormat {
  const look: ReceiptLook = saleLook === "table" ? "table" : "classic";
  const show = allShown();
  let parsed: unknown = null;
  if (typeof saleShow === "string" && saleShow !== "") {
    try {
      parsed = JSON.parse(saleShow);
    } catch {
      parsed = null;
    }
  }
  if (parsed !== null && typeof parsed === "object" && !Array.isArray(parsed)) {
    const record = parsed as Record<string, unknown>;
    for (const key of SHOW_KEYS) {
      if (Object.prototype.hasOwnProperty.call(record, key) && record[key] === false) show[key] = false;
    }
  }
  return { look, show };
}

/** The format every screen starts with before the shop row is read: classic, every field shown. */
export const DEFAULT_BILL_FORMAT: BillFormat = { look: "classic", show: allShown() };

/** A 58 mm roll is too narrow for the table's four columns: it always prints the classic look. */
export function effectiveLook(format: BillFormat, paperWidth: PaperWidth): ReceiptLook {
  return paperWidth === 58 ? "classic" : format.look;
}

// ---- heading and lines ---------------------------------------------------------------------------

function present(text: string | null | undefined): string | null {
  const trimmed = (text ?? "").trim();
  return trimmed === "" ? null : trimmed;
}

export type HeaderDetails = Pick<ReceiptShop, "address" | "phone" | "drug_licence_no" | "ntn" | "strn">;

/**
 * The heading's lines under the shop name: the address; "Ph: " and the phone; then one line of
 * the licence, NTN and STRN that are present, joined by " · ". Empty or blank fields are left out.
 */
export function receiptHeaderLines(shop: HeaderDetails): string[] {
  const lines: string[] = [];
  const address = present(shop.address);
  if (address) lines.push(address);
  const phone = present(shop.phone);
  if (phone) lines.push(RECEIPT_TEXT.phone + phone);
  const ids: string[] = [];
  const licence = present(shop.drug_licence_no);
  if (licence) ids.push(RECEIPT_TEXT.licence + licence);
  const ntn = present(shop.ntn);
  if (ntn) ids.push(RECEIPT_TEXT.ntn + ntn);
  const strn = present(shop.strn);
  if (strn) ids.push(RECEIPT_TEXT.strn + strn);
  if (ids.length > 0) lines.push(ids.join(RECEIPT_TEXT.taxIdsJoin));
  return lines;
}

const ISO_DATE_START = /^(\d{4})-(\d{2})-(\d{2})/;

/**
 * The batch number trimmed, with the expiry as " MM/YY" when the expiry text begins with a
 * YYYY-MM-DD date (B123 expiring 2026-12-31 gives "B123 12/26"); null when there is no number.
 */
export function batchLabel(batchNo: string | null | undefined, expiry: string | null | undefined): string | null {
  const number = present(batchNo);
  if (!number) return null;
  const date = ISO_DATE_START.exec(expiry ?? "");
  if (!date) return number;
  return `${number} ${date[2]}/${date[1].slice(2)}`;
}

const TRAILING_EXPIRY = / (\d{2}\/\d{2})$/;

/** The table look shows the space before a trailing MM/YY as " · " (B123 · 12/26). */
export function tableBatchLabel(label: string): string {
  return label.replace(TRAILING_EXPIRY, " · $1");
}

// ---- the model -----------------------------------------------------------------------------------

function statusText(paid: number, total: number): string {
  if (paid >= total) return RECEIPT_TEXT.paid;
  if (paid > 0) return RECEIPT_TEXT.partial;
  return RECEIPT_TEXT.credit;
}

/** Splits the terms text at line breaks, trims each piece and drops the empty ones. */
export function termsLines(text: string | null | undefined): string[] {
  return (text ?? "")
    .split(/\r\n|\r|\n/)
    .map((piece) => piece.trim())
    .filter((piece) => piece !== "");
}

/**
 * Everything a receipt prints, as texts. `shop` is null before the shop row has been read (no
 * heading lines, no terms, the default footer).
 */
export function buildReceiptModel(
  saved: LastSavedBill,
  shop: ReceiptShop | null,
  format: BillFormat,
): ReceiptModel {
  const { bill, lines } = saved;
  const show = format.show;

  const headerLines = shop
    ? receiptHeaderLines({
        address: show.shop_address ? shop.address : null,
        phone: show.shop_phone ? shop.phone : null,
        drug_licence_no: show.shop_licence ? shop.drug_licence_no : null,
        ntn: show.shop_tax_ids ? shop.ntn : null,
        strn: show.shop_tax_ids ? shop.strn : null,
      })
    : [];

  const model: ReceiptModel = {
    headerLines,
    billNo: bill.provisional_no,
    lines: lines.map((line) => {
      const out: ReceiptLine = {
        name: line.product_name,
        qty: formatCount(line.qty),
        rate: formatAmount(line.unit_price_minor),
        amount: formatAmount(line.line_total_minor),
      };
      const label = show.item_batch ? batchLabel(line.batch_no, saved.expiryByBatch[line.batch_id]) : null;
      if (label) out.batch = label;
      return out;
    }),
    itemCount: formatCount(lines.length),
    qtyTotal: formatCount(lines.reduce((sum, line) => sum + line.qty, 0)),
    subtotal: formatAmount(bill.subtotal_minor),
    total: formatMoney(bill.total_minor, bill.currency_code),
    status: statusText(bill.paid_minor, bill.total_minor),
    terms: show.foot_terms && shop ? termsLines(shop.terms_text) : [],
  };

  if (show.cust_name) {
    const customer = present(bill.billing_name) ?? present(saved.customerName);
    if (customer) model.customer = customer;
  }
  const notes = present(bill.notes);
  if (notes) model.notes = notes;
  if (show.tot_discount && bill.discount_minor > 0) model.discount = formatAmount(bill.discount_minor);
  if (show.tot_tax && bill.tax_minor > 0) model.tax = formatAmount(bill.tax_minor);

  if (bill.paid_minor > 0) {
    const methodLabel = show.tot_method ? METHOD_RECEIPT_LABELS[bill.payment_method] : undefined;
    const label = methodLabel ? RECEIPT_TEXT.received + RECEIPT_TEXT.receivedMethodJoin + methodLabel : RECEIPT_TEXT.received;
    const withChange =
      show.tot_cash_given && bill.cash_given_minor !== null && bill.change_minor !== null && bill.change_minor > 0;
    model.received = {
      label,
      value: formatAmount(withChange ? (bill.cash_given_minor as number) : bill.paid_minor),
    };
    if (withChange) model.change = formatAmount(bill.change_minor as number);
  }

  if (show.foot_note) model.footer = present(shop?.receipt_footer) ?? RECEIPT_TEXT.defaultFooter;
  return model;
}

// ---- creation time -------------------------------------------------------------------------------

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"] as const;

const two = (n: number) => String(n).padStart(2, "0");

/**
 * The bill's creation time in the device's local time zone as the en-PK locale writes it:
 * "05-Mar-2026 01:07 pm". Written out by hand rather than through Intl, because web engines ship
 * different locale data (some lack en-PK, newer data puts a narrow no-break space before "pm"),
 * and a receipt must read the same on every device. Text that is not a time is printed as it is.
 */
export function receiptTimeText(isoUtc: string): string {
  const when = new Date(isoUtc);
  if (Number.isNaN(when.getTime())) return isoUtc;
  const hour = when.getHours() % 12 === 0 ? 12 : when.getHours() % 12;
  const meridiem = when.getHours() < 12 ? "am" : "pm";
  const date = `${two(when.getDate())}-${MONTHS[when.getMonth()]}-${when.getFullYear()}`;
  return `${date} ${two(hour)}:${two(when.getMinutes())} ${meridiem}`;
}
