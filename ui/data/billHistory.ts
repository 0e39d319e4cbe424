// The bills saved on this counter, read back from the local database alone: the list the counter
// shows for printing a receipt again (newest first, searchable by bill number) and everything a
// receipt of one of them needs. Nothing here needs the network.
import { BILL_COLUMNS, BILL_LINE_COLUMNS, type BillLineRow, type BillRow } from "./rows";
import { containsPattern, currentOrgFilter, type Store } from "./store";
import type { DataDeps } from "./deps";

/** Bills the list shows at most; a search by number finds older ones. */
export const BILL_LIST_LIMIT = 50;

/** Where a bill stands: waiting to upload, uploaded, or parked for review. */
export type BillUploadState = "waiting" | "uploaded" | "review";

export interface CounterBill {
  id: string;
  provisionalNo: string;
  /** the backend's invoice number once uploaded */
  invoiceNo: string | null;
  createdAtUtc: string;
  /** the typed customer name, or the chosen customer's name for a credit bill; null when neither */
  customer: string | null;
  totalMinor: number;
  currencyCode: string;
  state: BillUploadState;
}

/** A bill with everything its receipt needs. */
export interface StoredReceiptBill {
  bill: BillRow;
  lines: BillLineRow[];
  /** expiry date per batch id, from the local catalogue (batches no longer there are left out) */
  expiryByBatch: Record<string, string>;
  /** the customer's name for a credit bill, from the local customer list */
  customerName: string | null;
}

export function uploadState(status: string): BillUploadState {
  if (status === "synced") return "uploaded";
  if (status === "rejected") return "review";
  return "waiting";
}

interface ListRow {
  id: string;
  provisional_no: string;
  invoice_no: string | null;
  created_at_utc: string;
  billing_name: string | null;
  party_name: string | null;
  total_minor: number;
  currency_code: string;
  status: string;
}

/**
 * The current shop's bills, newest first, at most BILL_LIST_LIMIT; with a search text, only the
 * bills whose provisional or invoice number holds it (ignoring case, wildcards taken literally).
 */
export async function listCounterBills(search: string, deps: Pick<DataDeps, "openStore">): Promise<CounterBill[]> {
  const store = await deps.openStore();
  const text = search.trim();
  const rows = await store.select<ListRow>(
    "SELECT b.id, b.provisional_no, b.invoice_no, b.created_at_utc, b.billing_name, p.name AS party_name, " +
      "b.total_minor, b.currency_code, b.status " +
      `FROM (SELECT rowid AS bill_rowid, * FROM bills WHERE org_id = ${currentOrgFilter("org_id")}) b ` +
      "LEFT JOIN parties p ON p.id = b.party_id " +
      "WHERE $1 = '' OR b.provisional_no LIKE $2 ESCAPE '\\' OR b.invoice_no LIKE $2 ESCAPE '\\' " +
      `ORDER BY b.created_at_utc DESC, b.bill_rowid DESC LIMIT ${BILL_LIST_LIMIT}`,
    [text, containsPattern(text)],
  );
  return rows.map((row) => ({
    id: row.id,
    provisionalNo: row.provisional_no,
    invoiceNo: row.invoice_no,
    createdAtUtc: row.created_at_utc,
    customer: row.billing_name?.trim() || row.party_name?.trim() || null,
    totalMinor: row.total_minor,
    currencyCode: row.currency_code,
    state: uploadState(row.status),
  }));
}

/** One stored bill with its lines (in the order they were saved) and its receipt context. */
export async function readReceiptBill(id: string, deps: Pick<DataDeps, "openStore">): Promise<StoredReceiptBill | null> {
  const store: Store = await deps.openStore();
  const bills = await store.select<BillRow>(`SELECT ${BILL_COLUMNS.join(", ")} FROM bills WHERE id = $1`, [id]);
  const bill = bills[0];
  if (bill === undefined) return null;
  const lines = await store.select<BillLineRow>(
    `SELECT ${BILL_LINE_COLUMNS.join(", ")} FROM bill_lines WHERE bill_id = $1 ORDER BY rowid`,
    [id],
  );
  const expiries = await store.select<{ id: string; exp_date: string | null }>(
    "SELECT id, exp_date FROM batches WHERE id IN (SELECT batch_id FROM bill_lines WHERE bill_id = $1)",
    [id],
  );
  const expiryByBatch: Record<string, string> = {};
  for (const row of expiries) if (row.exp_date) expiryByBatch[row.id] = row.exp_date;
  let customerName: string | null = null;
  if (bill.party_id) {
    const parties = await store.select<{ name: string }>("SELECT name FROM parties WHERE id = $1", [bill.party_id]);
    customerName = parties[0]?.name ?? null;
  }
  return { bill, lines, expiryByBatch, customerName };
}
