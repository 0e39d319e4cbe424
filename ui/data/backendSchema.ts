// The backend's tables, columns and remote procedures as the counter uses them, typed once.
// Column lists are in the order the sync run asks for them; the catalogue tables have the same
// names and columns as their local copies.

export const TABLES = {
  orgMembers: "org_members",
  orgs: "orgs",
  billFormats: "bill_formats",
  products: "products",
  batches: "batches",
  parties: "parties",
  taxRules: "tax_rules",
} as const;
export type BackendTable = (typeof TABLES)[keyof typeof TABLES];

export const PROCEDURES = {
  ingestOfflineBill: "ingest_offline_bill",
  getDebtors: "get_debtors",
} as const;

// --- membership -------------------------------------------------------------------------

/** Columns read from `org_members` for the membership test (sign-in reads only `org_id`). */
export const ORG_MEMBER_COLUMNS = ["org_id", "role"] as const;

/** Row of `org_members` as the membership reads select it (`org_id`, `role`). */
export interface OrgMemberRow {
  org_id: string;
  role: string;
}

/** The full membership row on the backend (filters use `user_id` and `is_active`). */
export interface OrgMemberRecord extends OrgMemberRow {
  user_id: string;
  is_active: boolean;
}

// --- shop record and receipt format ---------------------------------------------------------

/**
 * The shop's own columns, named alike on the backend's shop record and in the device's `org` row:
 * the one list the download, the local write and the counter screen's read are made from.
 */
export const SHOP_COLUMNS = [
  "name",
  "currency_code",
  "timezone",
  "address",
  "phone",
  "receipt_footer",
  "drug_licence_no",
  "ntn",
  "strn",
  "terms_text",
] as const;
export type ShopColumn = (typeof SHOP_COLUMNS)[number];

/** What the sync reads of the backend's shop record. */
export const ORG_COLUMNS = ["id", ...SHOP_COLUMNS, "data_reset_at"] as const;

export interface OrgRow {
  id: string;
  name: string;
  currency_code: string;
  timezone: string;
  /** Changes when every device must download the shop's catalogue afresh; null = never reset. */
  data_reset_at: string | null;
  address: string | null;
  phone: string | null;
  receipt_footer: string | null;
  drug_licence_no: string | null;
  ntn: string | null;
  strn: string | null;
  terms_text: string | null;
}

export const BILL_FORMAT_COLUMNS = ["look", "show"] as const;
/** `doc_type` of the receipt format the counter prints. */
export const SALE_DOC_TYPE = "sale";

export interface BillFormatRow {
  look: string | null;
  /** Field switches: a key set to exactly false turns that receipt field off. */
  show: Record<string, unknown> | null;
}

// --- catalogue ----------------------------------------------------------------------------

export const CATALOGUE_TABLES = ["products", "batches", "parties", "tax_rules"] as const;
export type CatalogueTable = (typeof CATALOGUE_TABLES)[number];

export const PRODUCT_COLUMNS = [
  "id", "org_id", "name", "salt", "manufacturer", "barcode", "pack_size", "category", "is_active", "updated_at",
] as const;
export const BATCH_COLUMNS = [
  "id", "org_id", "product_id", "batch_no", "exp_date", "qty_remaining", "sale_price_minor", "currency_code",
  "is_active", "updated_at",
] as const;
export const PARTY_COLUMNS = [
  "id", "org_id", "type", "name", "phone", "credit_limit_minor", "is_active", "updated_at",
] as const;
export const TAX_RULE_COLUMNS = [
  "id", "org_id", "name", "rate_bps", "applies_to", "is_active", "updated_at",
] as const;

export const CATALOGUE_COLUMNS: { readonly [T in CatalogueTable]: readonly string[] } = {
  products: PRODUCT_COLUMNS,
  batches: BATCH_COLUMNS,
  parties: PARTY_COLUMNS,
  tax_rules: TAX_RULE_COLUMNS,
};

/** Catalogue rows as the REST interface returns them (`is_active` boolean, `updated_at` ISO text with offset). */
export interface ProductRow {
  id: string;
  org_id: string;
  name: string;
  salt: string | null;
  manufacturer: string | null;
  barcode: string | null;
  pack_size: string | null;
  category: string | null;
  is_active: boolean;
  updated_at: string;
}

export interface BatchRow {
  id: string;
  org_id: string;
  product_id: string;
  batch_no: string;
  /** YYYY-MM-DD */
  exp_date: string;
  qty_remaining: number;
  sale_price_minor: number;
  currency_code: string;
  is_active: boolean;
  updated_at: string;
}

export interface PartyRow {
  id: string;
  org_id: string;
  /** 'customer', 'supplier' or 'both'; the counter offers 'customer' and 'both'. */
  type: string;
  name: string;
  phone: string | null;
  /** null = no credit limit */
  credit_limit_minor: number | null;
  is_active: boolean;
  updated_at: string;
}

export interface TaxRuleRow {
  id: string;
  org_id: string;
  name: string;
  rate_bps: number;
  applies_to: string;
  is_active: boolean;
  updated_at: string;
}

export interface CatalogueRowOf {
  products: ProductRow;
  batches: BatchRow;
  parties: PartyRow;
  tax_rules: TaxRuleRow;
}
export type CatalogueRow = CatalogueRowOf[CatalogueTable];

// --- ingest_offline_bill -------------------------------------------------------------------

/** Payment method as stored and sent; a credit sale is "other". */
export type BillPaymentMethod = "cash" | "card" | "jazzcash" | "easypaisa" | "other";

export interface IngestOfflineBillLine {
  product_id: string;
  batch_id: string;
  product_name: string;
  qty: number;
  unit_price_minor: number;
  line_total_minor: number;
}

/**
 * The JSON body of rpc/ingest_offline_bill, members in the order the counter writes them.
 * The three optional members are left out (not null) when they have no value.
 */
export interface IngestOfflineBillArgs {
  p_org_id: string;
  p_client_uuid: string;
  p_lines: IngestOfflineBillLine[];
  p_discount_minor: number;
  p_method: string;
  p_paid_minor: number;
  p_party_id: string | null;
  p_created_at: string;
  p_provisional_no: string;
  p_billing_name?: string;
  p_notes?: string;
  p_cash_given_minor?: number;
}

export interface IngestOfflineBillReply {
  invoice_no: string;
}

/**
 * Prefixes of the procedure's error messages that mean the bill will never be taken in its
 * present form. A price refusal reads "PRICE_MISMATCH:" followed by the product name.
 */
export const REFUSAL = {
  priceMismatch: "PRICE_MISMATCH",
  lineTotalMismatch: "LINE_TOTAL_MISMATCH",
  batchNotFound: "BATCH_NOT_FOUND",
  batchProductMismatch: "BATCH_PRODUCT_MISMATCH",
  partyNotFound: "PARTY_NOT_FOUND",
  invalidQty: "INVALID_QTY",
  emptyCart: "EMPTY_CART",
  missingClientUuid: "MISSING_CLIENT_UUID",
  fieldTooLong: "FIELD_TOO_LONG",
  notStaff: "NOT_STAFF",
  notOrgMember: "NOT_ORG_MEMBER",
  shortPaidNoParty: "SHORT_PAID_NO_PARTY",
} as const;

/** Every refusal code, in the order above. */
export const INGEST_REFUSAL_CODES = Object.values(REFUSAL);
export type IngestRefusalCode = (typeof INGEST_REFUSAL_CODES)[number];

// --- get_debtors ---------------------------------------------------------------------------

export interface GetDebtorsArgs {
  p_org_id: string;
}

export const DEBTOR_COLUMNS = ["party_id", "balance_minor"] as const;

/** One customer who owes; `balance_minor` may come as a number or a numeric text. */
export interface GetDebtorsRow {
  party_id: string;
  balance_minor: number | string;
}

// --- errors --------------------------------------------------------------------------------

/** Error body of the REST interface. */
export interface BackendErrorBody {
  code: string;
  message: string;
  details: string | null;
  hint: string | null;
}
