// The bill outbox: every bill is stored on the device first (with its lines, a provisional number
// and a local stock decrement) and uploaded later, one by one, inside a sync run. Upload failures
// are classified: network trouble waits without counting, a refusal parks the bill at once, other
// failures are counted and the fifth parks it. Parked bills are reported to the back office and
// can be sent again by the cashier.
//
// The backend treats a repeated client id (the bill's own `id`) as the same bill, so a bill whose
// answer was lost is simply sent again by the next run.
import {
  BILL_COLUMNS,
  BILL_LINE_COLUMNS,
  buildBillRecord,
  provisionalNo,
  type BillLineRow,
  type BillRow,
  type CartLine,
  type PaymentMethodKey,
  type StoredBillRow,
} from "./arithmetic";
import { BILL_PROBLEM_URL, DESKTOP_API_TIMEOUT_MS, type BillProblemReport } from "./backoffice";
import {
  INGEST_REFUSAL_CODES,
  PROCEDURES,
  REFUSAL,
  type IngestOfflineBillArgs,
  type IngestOfflineBillReply,
} from "./backendSchema";
import { defaultDataDeps, type DataDeps } from "./deps";
import { errorMessage } from "./errors";
import { currentOrgFilter, getMeta, setMeta, upsertRows, UUID_TEXT, type Store } from "./store";

/** Counted failed uploads after which a bill is parked for review. */
export const MAX_PUSH_ATTEMPTS = 5;

/** Save refusals (the same texts the backend uses where it has one). */
export const NO_ORG_SYNCED = "no-org-synced";
export const SHORT_PAID_NO_PARTY = REFUSAL.shortPaidNoParty;
export const EMPTY_CART = REFUSAL.emptyCart;
export const INVALID_QTY = REFUSAL.invalidQty;
/** A caller-chosen bill id that is not a UUID in its 36-character text form. */
export const INVALID_BILL_ID = "invalid bill id";

export const PARKED_REPORT_FAILED_LOG = "parked bill report failed:";
/** The upload's answer took the bill but named no invoice number (kept as the bill's error). */
export const NO_INVOICE_NO = "the backend took the bill but gave no invoice number";
export const NO_INVOICE_NO_LOG = "bill upload answered without an invoice number; the bill stays waiting:";
export const STOCK_DECREMENT_FAILED_LOG =
  "local stock decrement failed after the bill was stored (the next catalogue download corrects it):";

// ---- saving ----------------------------------------------------------------------------------

export interface SaveBillInput {
  lines: readonly CartLine[];
  discountRequestMinor: number;
  paymentMethod: PaymentMethodKey;
  /** cash handed over; 0 when none was typed */
  receivedMinor: number;
  /** the customer of a credit sale, else null */
  partyId: string | null;
  billingName: string | null;
  notes: string | null;
  /**
   * The bill's id, drawn by the caller once per cart attempt and kept until a save is confirmed.
   * A save whose id is already stored completes as that bill instead of storing the sale again,
   * so saving again after a failure that came after the bill row committed cannot double a sale.
   * Left out, the save draws a fresh id.
   */
  billId?: string;
}

export interface SaveBillOutput {
  billId: string;
  provisionalNo: string;
  bill: BillRow;
  lines: BillLineRow[];
}

// Saves never interleave with each other: two saves reading "pos_seq" at once would give two
// bills the same provisional number.
let saveChain: Promise<unknown> = Promise.resolve();

// Bills of this run whose save failed after it began writing. If such a bill's row did commit, a
// later save of the same id finds it and applies the stock decrements the failed save never
// reached (a save that fails has failed at or before its bill row; the decrements come after).
const unfinishedSaves = new Set<string>();

/**
 * Stores a finished cart as a 'pending' bill: the next provisional number, the lines, the bill
 * row, then the local stock decrements. Fails with "no-org-synced" before the shop has been
 * downloaded and with "SHORT_PAID_NO_PARTY" for a short-paid bill without a customer; nothing is
 * stored then. With a `billId` already stored, gives that bill back and stores nothing.
 */
export function saveOfflineBill(input: SaveBillInput, deps: DataDeps = defaultDataDeps()): Promise<SaveBillOutput> {
  const run = saveChain.then(() => saveOnce(input, deps));
  saveChain = run.catch(() => undefined);
  return run;
}

async function saveOnce(input: SaveBillInput, deps: DataDeps): Promise<SaveBillOutput> {
  assertSaneLines(input.lines);
  const billId = input.billId;
  if (billId !== undefined && (typeof billId !== "string" || !UUID_TEXT.test(billId))) {
    throw new Error(INVALID_BILL_ID);
  }
  const store = await deps.openStore();
  if (billId !== undefined) {
    const stored = await storedSave(store, billId);
    if (stored !== null) return stored;
  }
  // Independent reads, sent together: every call to the shell is a round trip between the page
  // and the bridge, and a save is on the cashier's critical path.
  const [shops, storedSeq, billNumbers] = await Promise.all([
    store.select<{ id: string; currency_code: string }>(
      `SELECT id, currency_code FROM org WHERE id = ${currentOrgFilter("id")} LIMIT 1`,
    ),
    getMeta(store, "pos_seq"),
    billNumbersOf(store),
  ]);
  if (shops.length === 0) throw new Error(NO_ORG_SYNCED);
  const shop = shops[0];

  const seq = nextSeq(storedSeq, billNumbers);
  let record = buildBillRecord({
    orgId: shop.id,
    currency: shop.currency_code,
    seq,
    lines: input.lines,
    discountRequestMinor: input.discountRequestMinor,
    paymentMethod: input.paymentMethod,
    receivedMinor: input.receivedMinor,
    partyId: input.partyId,
    billingName: input.billingName,
    notes: input.notes,
    now: deps.now(),
    uuid: deps.uuid,
  });
  if (billId !== undefined) record = withBillId(record, billId);
  if (record.bill.party_id === null && record.bill.paid_minor < record.bill.total_minor) {
    throw new Error(SHORT_PAID_NO_PARTY);
  }

  // The order is what makes an interruption harmless: the number is used first (never reused),
  // lines before their bill (lines without a bill are swept at the next open), the bill row
  // last of what matters. Stock is a local copy that the next download replaces.
  const id = record.bill.id;
  unfinishedSaves.add(id);
  billNumbers.highest = Math.max(billNumbers.highest, seq);
  billNumbers.any = true;
  await setMeta(store, "pos_seq", String(seq));
  // Lines left by an earlier attempt at this id whose bill row never came would otherwise join
  // this attempt's lines (the sweep removes them only at the next open).
  if (billId !== undefined) await store.execute("DELETE FROM bill_lines WHERE bill_id = $1", [id]);
  await upsertRows(store, "bill_lines", BILL_LINE_COLUMNS, record.lines as unknown as Record<string, unknown>[]);
  await upsertRows(store, "bills", BILL_COLUMNS, [record.bill as unknown as Record<string, unknown>]);
  unfinishedSaves.delete(id);

  // From here the bill is stored and will be uploaded. Reporting a failed decrement as a failed
  // save would invite the cashier to save the same sale again, so it is only logged.
  await lowerStock(store, record.lines);

  return { billId: id, provisionalNo: record.bill.provisional_no, bill: record.bill, lines: record.lines };
}

/**
 * The decrements are sent together rather than one round trip each: they commute (lowering by a
 * then b, each clamped at 0, equals lowering by b then a), so the order they run in is free.
 * Failures are only logged: stock is a local copy that the next download replaces.
 */
async function lowerStock(store: Store, lines: readonly Pick<BillLineRow, "qty" | "batch_id">[]): Promise<void> {
  const decrements = await Promise.allSettled(
    lines.map((line) =>
      store.execute("UPDATE batches SET qty_remaining = MAX(0, qty_remaining - $1) WHERE id = $2", [
        line.qty,
        line.batch_id,
      ]),
    ),
  );
  for (const decrement of decrements) {
    if (decrement.status === "rejected") console.error(STOCK_DECREMENT_FAILED_LOG, decrement.reason);
  }
}

/** The record with the caller's bill id on the bill and on every line. */
function withBillId(record: { bill: BillRow; lines: BillLineRow[] }, id: string): { bill: BillRow; lines: BillLineRow[] } {
  return { bill: { ...record.bill, id }, lines: record.lines.map((line) => ({ ...line, bill_id: id })) };
}

/**
 * The save output of a bill already stored under this id, or null. Its lines come back in the
 * order they were written (cart order).
 */
async function storedSave(store: Store, id: string): Promise<SaveBillOutput | null> {
  const bills = await store.select<StoredBillRow>(`SELECT ${BILL_COLUMNS.join(", ")} FROM bills WHERE id = $1`, [id]);
  if (bills.length === 0) return null;
  const lines = await store.select<BillLineRow>(
    `SELECT ${BILL_LINE_COLUMNS.join(", ")} FROM bill_lines WHERE bill_id = $1 ORDER BY rowid`,
    [id],
  );
  if (unfinishedSaves.delete(id)) await lowerStock(store, lines);
  const bill = bills[0] as BillRow;
  return { billId: bill.id, provisionalNo: bill.provisional_no, bill, lines };
}

/** The greatest running number among this device's bills (all shops: the sequence is the device's). */
const HIGHEST_BILL_NUMBER_SQL =
  "SELECT COUNT(*) AS bills, MAX(CASE WHEN provisional_no GLOB 'P-[0-9]*' AND NOT provisional_no GLOB 'P-*[^0-9]*' " +
  "THEN CAST(substr(provisional_no, 3) AS INTEGER) END) AS highest FROM bills";

export const POS_SEQ_REPAIRED_LOG = "bill numbers continue after the highest on this device:";

/** Whether the device holds bills, and the highest running number among them. */
interface BillNumbers {
  any: boolean;
  highest: number;
}

/**
 * Per store handle: read from the bills once, at the first save of a run of the counter (a walk
 * over every bill), then kept up to date by each save; only saves write bills.
 */
const billNumbersByStore = new WeakMap<Store, Promise<BillNumbers>>();

function billNumbersOf(store: Store): Promise<BillNumbers> {
  let known = billNumbersByStore.get(store);
  if (known === undefined) {
    known = store.select<{ bills: number; highest: number | null }>(HIGHEST_BILL_NUMBER_SQL).then((rows) => {
      const highest = Number(rows[0]?.highest ?? 0);
      return { any: Number(rows[0]?.bills ?? 0) > 0, highest: Number.isSafeInteger(highest) && highest > 0 ? highest : 0 };
    });
    // A failed read is tried again by the next save.
    known.catch(() => billNumbersByStore.delete(store));
    billNumbersByStore.set(store, known);
  }
  return known;
}

/** A running number written as decimal digits, or null. */
function seqOf(text: string | null): number | null {
  if (text === null || !/^\d{1,15}$/.test(text)) return null;
  return Number(text);
}

/**
 * The running number of the next bill: one more than "pos_seq". A device's numbers never repeat:
 * when "pos_seq" is missing or unreadable while bills exist, or is behind the highest number among
 * the device's bills, the numbers go on after that highest one instead, and the log says so (the
 * number then stored leads again).
 */
function nextSeq(storedSeq: string | null, bills: BillNumbers): number {
  const stored = seqOf(storedSeq);
  const next = Math.max(stored ?? 0, bills.highest) + 1;
  if ((stored === null && bills.any) || (stored !== null && stored < bills.highest)) {
    const why = storedSeq === null ? "missing" : stored === null ? `unreadable (${JSON.stringify(storedSeq)})` : `behind (${stored})`;
    console.error(POS_SEQ_REPAIRED_LOG, `"pos_seq" was ${why}; the next bill is ${provisionalNo(next)}`);
  }
  return next;
}

/**
 * A cart the backend could never take (no lines, a quantity that is not a positive whole number,
 * a price that is not whole minor units) is refused before anything is stored, instead of using
 * a number and parking a bill that cannot be fixed.
 */
function assertSaneLines(lines: readonly CartLine[]): void {
  if (lines.length === 0) throw new Error(EMPTY_CART);
  for (const line of lines) {
    if (!Number.isSafeInteger(line.qty) || line.qty <= 0) throw new Error(INVALID_QTY);
    if (!Number.isSafeInteger(line.unitPriceMinor) || line.unitPriceMinor < 0) throw new Error(INVALID_QTY);
  }
}

// ---- counts and lists ------------------------------------------------------------------------

/** Bills of the current shop waiting to upload. */
export async function countPendingBills(deps: Pick<DataDeps, "openStore"> = defaultDataDeps()): Promise<number> {
  const store = await deps.openStore();
  const rows = await store.select<{ n: number }>(
    `SELECT COUNT(*) AS n FROM bills WHERE status = 'pending' AND org_id = ${currentOrgFilter("org_id")}`,
  );
  return Number(rows[0]?.n ?? 0);
}

export interface RejectedBill {
  id: string;
  provisional_no: string;
  total_minor: number;
  currency_code: string;
  sync_error: string | null;
  created_at_utc: string;
}

/** The current shop's parked bills, newest first. */
export async function getRejectedBills(deps: Pick<DataDeps, "openStore"> = defaultDataDeps()): Promise<RejectedBill[]> {
  const store = await deps.openStore();
  return store.select<RejectedBill>(
    "SELECT id, provisional_no, total_minor, currency_code, sync_error, created_at_utc FROM bills " +
      `WHERE status = 'rejected' AND org_id = ${currentOrgFilter("org_id")} ORDER BY created_at_utc DESC`,
  );
}

/** Queues a parked bill again; a bill in any other state is left alone. */
export async function retryParkedBill(id: string, deps: Pick<DataDeps, "openStore"> = defaultDataDeps()): Promise<void> {
  const store = await deps.openStore();
  await store.execute(
    "UPDATE bills SET status = 'pending', sync_error = NULL, sync_attempts = 0, reported_at = NULL " +
      "WHERE id = $1 AND status = 'rejected'",
    [id],
  );
}

// ---- upload ----------------------------------------------------------------------------------

/** The procedure's JSON body; the three optional members are left out when they have no value. */
export function buildIngestArgs(bill: BillRow, lines: readonly BillLineRow[]): IngestOfflineBillArgs {
  const args: IngestOfflineBillArgs = {
    p_org_id: bill.org_id,
    p_client_uuid: bill.id,
    p_lines: lines.map((line) => ({
      product_id: line.product_id,
      batch_id: line.batch_id,
      product_name: line.product_name,
      qty: line.qty,
      unit_price_minor: line.unit_price_minor,
      line_total_minor: line.line_total_minor,
    })),
    p_discount_minor: bill.discount_minor,
    p_method: bill.payment_method,
    p_paid_minor: bill.paid_minor,
    p_party_id: bill.party_id ?? null,
    p_created_at: bill.created_at_utc,
    p_provisional_no: bill.provisional_no,
  };
  if (typeof bill.billing_name === "string" && bill.billing_name !== "") args.p_billing_name = bill.billing_name;
  if (typeof bill.notes === "string" && bill.notes !== "") args.p_notes = bill.notes;
  if (bill.cash_given_minor !== null && bill.cash_given_minor !== undefined) {
    args.p_cash_given_minor = bill.cash_given_minor;
  }
  return args;
}

export type PushErrorClass = "offline" | "refused" | "server-down" | "failed";

export interface PushErrorInfo {
  message?: string | null;
  code?: string | null;
  status?: number | null;
}

/**
 * offline: the request never reached the backend (status 0), the token was refused (401) or the
 * REST interface's token errors (PGRST3…) — nothing is the bill's fault, nothing is counted.
 * refused: a row-level security refusal or a refusal code — the bill will never be taken as it is.
 * server-down: 500 and above. failed: anything else.
 */
export function classifyPushError(e: PushErrorInfo): PushErrorClass {
  const status = e.status ?? 0;
  const code = e.code ?? "";
  const message = e.message ?? "";
  if (status === 0 || status === 401 || code.startsWith("PGRST3")) return "offline";
  if (code === "42501" || INGEST_REFUSAL_CODES.some((refusal) => message.startsWith(refusal))) return "refused";
  if (status >= 500) return "server-down";
  return "failed";
}

export interface PushResult {
  pushed: number;
  pushedWithParty: number;
  rejected: number;
  remaining: number;
}

interface IngestOutcome {
  ok: boolean;
  invoiceNo: string | null;
  /** The answer's body as received, for the log. */
  reply?: unknown;
  error: Required<{ [K in keyof PushErrorInfo]: NonNullable<PushErrorInfo[K]> }>;
}

async function callIngest(backend: DataDeps["backend"], args: IngestOfflineBillArgs): Promise<IngestOutcome> {
  try {
    const reply = await backend.rpc(PROCEDURES.ingestOfflineBill, args);
    if (reply.error) {
      return {
        ok: false,
        invoiceNo: null,
        error: { message: reply.error.message ?? "", code: reply.error.code ?? "", status: reply.status ?? 0 },
      };
    }
    return { ok: true, invoiceNo: invoiceNoOf(reply.data), reply: reply.data, error: { message: "", code: "", status: reply.status } };
  } catch (error) {
    // The client raised instead of answering, so there is no status: it counts as 0, the request
    // did not reach the backend. Nothing is counted against the bill and the upload stops; the
    // next run tries again.
    return { ok: false, invoiceNo: null, error: { message: errorMessage(error), code: "", status: 0 } };
  }
}

/**
 * An answer that took the bill but gave it no invoice number is not a synced bill: a synced bill
 * without its number could never be traced on the backend. It counts as a failed upload ("failed":
 * one attempt; the fifth parks it), the answer goes to the log, and the next run sends the bill
 * again, which the backend answers as the same bill, with its number this time.
 */
function withInvoiceNo(outcome: IngestOutcome): IngestOutcome {
  if (!outcome.ok || (outcome.invoiceNo !== null && outcome.invoiceNo.trim() !== "")) return outcome;
  console.error(NO_INVOICE_NO_LOG, JSON.stringify(outcome.reply ?? null));
  return { ok: false, invoiceNo: null, error: { message: NO_INVOICE_NO, code: "", status: outcome.error.status } };
}

function invoiceNoOf(data: unknown): string | null {
  const reply = (Array.isArray(data) ? data[0] : data) as Partial<IngestOfflineBillReply> | null | undefined;
  const value = reply?.invoice_no as unknown;
  return typeof value === "string" || typeof value === "number" ? String(value) : null;
}

/**
 * Uploads the shop's waiting bills, oldest first, then reports parked ones. Local store errors
 * are not caught: they end the sync run.
 */
export async function pushPendingBills(orgId: string, deps: DataDeps = defaultDataDeps()): Promise<PushResult> {
  const store = await deps.openStore();
  const bills = await store.select<StoredBillRow>(
    "SELECT * FROM bills WHERE status = 'pending' AND org_id = $1 ORDER BY created_at_utc ASC",
    [orgId],
  );
  let pushed = 0;
  let pushedWithParty = 0;
  let rejected = 0;

  for (const bill of bills) {
    const lines = await store.select<BillLineRow>("SELECT * FROM bill_lines WHERE bill_id = $1", [bill.id]);
    const outcome = withInvoiceNo(await callIngest(deps.backend, buildIngestArgs(bill, lines)));
    if (outcome.ok) {
      await store.execute(
        "UPDATE bills SET status = 'synced', invoice_no = $1, sync_error = NULL, sync_attempts = 0, " +
          "balance_pending = 1 WHERE id = $2",
        [outcome.invoiceNo, bill.id],
      );
      pushed += 1;
      if (bill.party_id) pushedWithParty += 1;
      continue;
    }

    const kind = classifyPushError(outcome.error);
    if (kind === "offline") break;
    const attempts = (bill.sync_attempts ?? 0) + 1;
    if (kind === "refused" || attempts >= MAX_PUSH_ATTEMPTS) {
      await store.execute("UPDATE bills SET status = 'rejected', sync_error = $1, sync_attempts = $2 WHERE id = $3", [
        outcome.error.message,
        attempts,
        bill.id,
      ]);
      rejected += 1;
    } else {
      await store.execute("UPDATE bills SET sync_error = $1, sync_attempts = $2 WHERE id = $3", [
        outcome.error.message,
        attempts,
        bill.id,
      ]);
    }
    if (kind === "server-down") break;
  }

  try {
    await reportParkedBills(orgId, deps);
  } catch (error) {
    console.error(PARKED_REPORT_FAILED_LOG, error);
  }

  const remaining = await store.select<{ n: number }>(
    "SELECT COUNT(*) AS n FROM bills WHERE status = 'pending' AND org_id = $1",
    [orgId],
  );
  return { pushed, pushedWithParty, rejected, remaining: Number(remaining[0]?.n ?? 0) };
}

// ---- problem reports -------------------------------------------------------------------------

/** Application version used when the shell cannot tell it. */
export const UNKNOWN_APP_VERSION = "unknown";

async function appVersion(deps: DataDeps): Promise<string> {
  try {
    const version = await deps.appVersion();
    return typeof version === "string" && version.trim() !== "" ? version : UNKNOWN_APP_VERSION;
  } catch {
    return UNKNOWN_APP_VERSION;
  }
}

async function accessToken(deps: DataDeps): Promise<string | null> {
  const { data } = await deps.backend.auth.getSession();
  return data.session?.access_token ?? null;
}

/**
 * fetch with a hard time limit. The abort stops the request; the race makes sure the limit holds
 * even where the platform's fetch does not honour the signal.
 */
async function fetchWithTimeout(
  fetcher: typeof fetch,
  url: string,
  init: RequestInit,
  timeoutMs: number,
): Promise<Response> {
  const controller = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      controller.abort();
      reject(new Error(`bill problem report timed out after ${timeoutMs} ms`));
    }, timeoutMs);
  });
  try {
    return await Promise.race([fetcher(url, { ...init, signal: controller.signal }), timeout]);
  } finally {
    clearTimeout(timer);
  }
}

interface ParkedBillRow {
  id: string;
  provisional_no: string;
  sync_error: string | null;
  sync_attempts: number | null;
  total_minor: number;
  currency_code: string;
}

/**
 * Reports the shop's parked bills that the back office has not heard of yet, one request each.
 * A refused report stops the reporting (the rest waits for the next run); a request that fails
 * or times out ends it with that error.
 */
export async function reportParkedBills(orgId: string, deps: DataDeps = defaultDataDeps()): Promise<void> {
  const store = await deps.openStore();
  const parked = await store.select<ParkedBillRow>(
    "SELECT id, provisional_no, sync_error, sync_attempts, total_minor, currency_code FROM bills " +
      "WHERE status = 'rejected' AND reported_at IS NULL AND org_id = $1",
    [orgId],
  );
  if (parked.length === 0) return;
  const token = await accessToken(deps);
  if (!token) return;
  const version = await appVersion(deps);

  for (const bill of parked) {
    const report: BillProblemReport = {
      clientUuid: bill.id,
      provisionalNo: bill.provisional_no,
      error: bill.sync_error ?? "",
      attempts: bill.sync_attempts ?? 0,
      totalMinor: bill.total_minor,
      currency: bill.currency_code,
      appVersion: version,
    };
    const response = await fetchWithTimeout(
      deps.fetch,
      BILL_PROBLEM_URL,
      {
        method: "POST",
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body: JSON.stringify(report),
      },
      DESKTOP_API_TIMEOUT_MS,
    );
    if (response.status < 200 || response.status > 299) return;
    await markReported(store, bill.id, deps.now());
  }
}

async function markReported(store: Store, id: string, now: Date): Promise<void> {
  await store.execute("UPDATE bills SET reported_at = $1 WHERE id = $2", [now.toISOString(), id]);
}

// ---- reasons for parked bills ----------------------------------------------------------------

export type ParkReasonKey =
  | "price"
  | "damaged"
  | "itemGone"
  | "customerGone"
  | "role"
  | "viewer"
  | "notMember"
  | "shortCash"
  | "tooLong"
  | "noItems"
  | "other";

export interface ParkReason {
  reason: ParkReasonKey;
  /** the product named by a price refusal, when there is one */
  item?: string;
}

/** The cashier's text for each reason; "{item}" is the product of a price refusal. */
export const PARK_REASON_TEXTS: Readonly<Record<ParkReasonKey, string>> = {
  price: "The price of {item} was changed online after this sale. Set the old price back, tap Try again, then change it.",
  damaged: "A line total does not match its price. Contact support.",
  itemGone: "An item or batch on this bill was deleted online.",
  customerGone: "The customer on this bill was deleted online.",
  role: "This staff role isn't allowed to make this bill (Counter or discount permission). Ask the owner to allow it, then tap Try again.",
  viewer: "This login can only view, not bill.",
  notMember: "This login is no longer part of the shop.",
  shortCash: "Cash was less than the total and no customer was chosen.",
  tooLong: "The customer name or remark is too long.",
  noItems: "The bill has no valid items.",
  other: "The server would not take it after several tries.",
};

/** Why a bill was parked, from its stored error text. */
export function parkReason(syncError: string | null | undefined): ParkReason {
  const text = syncError ?? "";
  const starts = (...prefixes: string[]) => prefixes.some((prefix) => text.startsWith(prefix));
  if (starts(REFUSAL.priceMismatch)) {
    const colon = text.indexOf(":");
    const item = colon === -1 ? "" : text.slice(colon + 1);
    return item === "" ? { reason: "price" } : { reason: "price", item };
  }
  if (starts(REFUSAL.lineTotalMismatch)) return { reason: "damaged" };
  if (starts(REFUSAL.batchNotFound, REFUSAL.batchProductMismatch)) return { reason: "itemGone" };
  if (starts(REFUSAL.partyNotFound)) return { reason: "customerGone" };
  if (text.includes("row-level security")) return { reason: "role" };
  if (starts(REFUSAL.notStaff)) return { reason: "viewer" };
  if (starts(REFUSAL.notOrgMember)) return { reason: "notMember" };
  if (starts(REFUSAL.shortPaidNoParty)) return { reason: "shortCash" };
  if (starts(REFUSAL.fieldTooLong)) return { reason: "tooLong" };
  if (starts(REFUSAL.invalidQty, REFUSAL.emptyCart, REFUSAL.missingClientUuid)) return { reason: "noItems" };
  return { reason: "other" };
}

/** The text shown for a parked bill; the item is inserted literally (no pattern characters). */
export function parkReasonText(reason: ParkReason): string {
  const text = PARK_REASON_TEXTS[reason.reason];
  const at = text.indexOf("{item}");
  if (at === -1) return text;
  return text.slice(0, at) + (reason.item ?? "") + text.slice(at + "{item}".length);
}
