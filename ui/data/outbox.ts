// The bill outbox: every bill is stored on the device first (with its lines, a provisional number
// and a local stock decrement) and uploaded later, one by one, inside a sync run. Upload failures
// are classified: network trouble waits without counting, a refusal parks the bill at once, other
// failures are counted and the fifth parks it. Parked bills are reported to the back office and
// can be sent again by the cashier.
//
// The backend treats a repeated client id (the bill's own `id`) as the same bill, so a bill whose
// answer was lost is simply sent again by the next run.
import { app } from "../ipc";
import {
  BILL_COLUMNS,
  BILL_LINE_COLUMNS,
  buildBillRecord,
  type BillLineRow,
  type BillRow,
  type CartLine,
  type PaymentMethodKey,
  type StoredBillRow,
} from "../counter/arithmetic";
import { backendClient } from "./backend";
import { BILL_PROBLEM_URL, DESKTOP_API_TIMEOUT_MS, type BillProblemReport } from "./backoffice";
import {
  INGEST_REFUSAL_CODES,
  PROCEDURES,
  type IngestOfflineBillArgs,
  type IngestOfflineBillReply,
} from "./backendSchema";
import { currentOrgFilter, getMeta, openLocalStore, setMeta, upsertRows, type Store } from "./store";

/** Counted failed uploads after which a bill is parked for review. */
export const MAX_PUSH_ATTEMPTS = 5;

/** Save refusals (the same texts the backend uses where it has one). */
export const NO_ORG_SYNCED = "no-org-synced";
export const SHORT_PAID_NO_PARTY = "SHORT_PAID_NO_PARTY";
export const EMPTY_CART = "EMPTY_CART";
export const INVALID_QTY = "INVALID_QTY";

export const PARKED_REPORT_FAILED_LOG = "parked bill report failed:";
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
}

export interface SaveBillOutput {
  billId: string;
  provisionalNo: string;
  bill: BillRow;
  lines: BillLineRow[];
}

/** Sources of time and identity; tests pass fixed ones, the counter uses the platform's. */
export interface SaveClock {
  now(): Date;
  uuid(): string;
}

const platformClock: SaveClock = {
  now: () => new Date(),
  uuid: () => crypto.randomUUID(),
};

// Saves never interleave with each other: two saves reading "pos_seq" at once would give two
// bills the same provisional number.
let saveChain: Promise<unknown> = Promise.resolve();

/**
 * Stores a finished cart as a 'pending' bill: the next provisional number, the lines, the bill
 * row, then the local stock decrements. Fails with "no-org-synced" before the shop has been
 * downloaded and with "SHORT_PAID_NO_PARTY" for a short-paid bill without a customer; nothing is
 * stored then.
 */
export function saveOfflineBill(input: SaveBillInput, clock: SaveClock = platformClock): Promise<SaveBillOutput> {
  const run = saveChain.then(() => saveOnce(input, clock));
  saveChain = run.catch(() => undefined);
  return run;
}

async function saveOnce(input: SaveBillInput, clock: SaveClock): Promise<SaveBillOutput> {
  assertSaneLines(input.lines);
  const store = await openLocalStore();
  // Two independent reads, sent together: every call to the shell is a round trip between the
  // page and the bridge, and a save is on the cashier's critical path.
  const [shops, storedSeq] = await Promise.all([
    store.select<{ id: string; currency_code: string }>(
      `SELECT id, currency_code FROM org WHERE id = ${currentOrgFilter("id")} LIMIT 1`,
    ),
    getMeta(store, "pos_seq"),
  ]);
  if (shops.length === 0) throw new Error(NO_ORG_SYNCED);
  const shop = shops[0];

  const seq = readSeq(storedSeq) + 1;
  const record = buildBillRecord({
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
    now: clock.now(),
    uuid: clock.uuid,
  });
  if (record.bill.party_id === null && record.bill.paid_minor < record.bill.total_minor) {
    throw new Error(SHORT_PAID_NO_PARTY);
  }

  // The order is what makes an interruption harmless: the number is used first (never reused),
  // lines before their bill (lines without a bill are swept at the next open), the bill row
  // last of what matters. Stock is a local copy that the next download replaces.
  await setMeta(store, "pos_seq", String(seq));
  await upsertRows(store, "bill_lines", BILL_LINE_COLUMNS, record.lines as unknown as Record<string, unknown>[]);
  await upsertRows(store, "bills", BILL_COLUMNS, [record.bill as unknown as Record<string, unknown>]);

  // From here the bill is stored and will be uploaded. Reporting a failed decrement as a failed
  // save would invite the cashier to save the same sale again, so it is only logged.
  // The decrements are sent together rather than one round trip each: they commute (lowering by
  // a then b, each clamped at 0, equals lowering by b then a), so the order they run in is free.
  const decrements = await Promise.allSettled(
    record.lines.map((line) =>
      store.execute("UPDATE batches SET qty_remaining = MAX(0, qty_remaining - $1) WHERE id = $2", [
        line.qty,
        line.batch_id,
      ]),
    ),
  );
  for (const decrement of decrements) {
    if (decrement.status === "rejected") console.error(STOCK_DECREMENT_FAILED_LOG, decrement.reason);
  }

  return { billId: record.bill.id, provisionalNo: record.bill.provisional_no, bill: record.bill, lines: record.lines };
}

/** The stored running number; absent (or unreadable) counts as 0. */
function readSeq(text: string | null): number {
  const n = text === null ? 0 : Number.parseInt(text, 10);
  return Number.isSafeInteger(n) && n > 0 ? n : 0;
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
export async function countPendingBills(): Promise<number> {
  const store = await openLocalStore();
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
export async function getRejectedBills(): Promise<RejectedBill[]> {
  const store = await openLocalStore();
  return store.select<RejectedBill>(
    "SELECT id, provisional_no, total_minor, currency_code, sync_error, created_at_utc FROM bills " +
      `WHERE status = 'rejected' AND org_id = ${currentOrgFilter("org_id")} ORDER BY created_at_utc DESC`,
  );
}

/** Queues a parked bill again; a bill in any other state is left alone. */
export async function retryParkedBill(id: string): Promise<void> {
  const store = await openLocalStore();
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
  error: Required<{ [K in keyof PushErrorInfo]: NonNullable<PushErrorInfo[K]> }>;
}

async function callIngest(args: IngestOfflineBillArgs): Promise<IngestOutcome> {
  try {
    const reply = await backendClient.rpc(PROCEDURES.ingestOfflineBill, args);
    if (reply.error) {
      return {
        ok: false,
        invoiceNo: null,
        error: { message: reply.error.message ?? "", code: reply.error.code ?? "", status: reply.status ?? 0 },
      };
    }
    return { ok: true, invoiceNo: invoiceNoOf(reply.data), error: { message: "", code: "", status: reply.status } };
  } catch (error) {
    // The client raised instead of answering (a network failure it did not wrap): nothing was
    // recorded, so the bill waits for the next run like any request that did not get through.
    return { ok: false, invoiceNo: null, error: { message: errorText(error), code: "", status: 0 } };
  }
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
export async function pushPendingBills(orgId: string): Promise<PushResult> {
  const store = await openLocalStore();
  const bills = await store.select<StoredBillRow>(
    "SELECT * FROM bills WHERE status = 'pending' AND org_id = $1 ORDER BY created_at_utc ASC",
    [orgId],
  );
  let pushed = 0;
  let pushedWithParty = 0;
  let rejected = 0;

  for (const bill of bills) {
    const lines = await store.select<BillLineRow>("SELECT * FROM bill_lines WHERE bill_id = $1", [bill.id]);
    const outcome = await callIngest(buildIngestArgs(bill, lines));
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
    await reportParkedBills(orgId);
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

async function appVersion(): Promise<string> {
  try {
    const version = await app.version();
    return typeof version === "string" && version.trim() !== "" ? version : UNKNOWN_APP_VERSION;
  } catch {
    return UNKNOWN_APP_VERSION;
  }
}

async function accessToken(): Promise<string | null> {
  const { data } = await backendClient.auth.getSession();
  return data.session?.access_token ?? null;
}

/**
 * fetch with a hard time limit. The abort stops the request; the race makes sure the limit holds
 * even where the platform's fetch does not honour the signal.
 */
async function fetchWithTimeout(url: string, init: RequestInit, timeoutMs: number): Promise<Response> {
  const controller = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      controller.abort();
      reject(new Error(`bill problem report timed out after ${timeoutMs} ms`));
    }, timeoutMs);
  });
  try {
    return await Promise.race([fetch(url, { ...init, signal: controller.signal }), timeout]);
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
export async function reportParkedBills(orgId: string): Promise<void> {
  const store = await openLocalStore();
  const parked = await store.select<ParkedBillRow>(
    "SELECT id, provisional_no, sync_error, sync_attempts, total_minor, currency_code FROM bills " +
      "WHERE status = 'rejected' AND reported_at IS NULL AND org_id = $1",
    [orgId],
  );
  if (parked.length === 0) return;
  const token = await accessToken();
  if (!token) return;
  const version = await appVersion();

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
      BILL_PROBLEM_URL,
      {
        method: "POST",
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body: JSON.stringify(report),
      },
      DESKTOP_API_TIMEOUT_MS,
    );
    if (response.status < 200 || response.status > 299) return;
    await markReported(store, bill.id);
  }
}

async function markReported(store: Store, id: string): Promise<void> {
  await store.execute("UPDATE bills SET reported_at = $1 WHERE id = $2", [new Date().toISOString(), id]);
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
  if (starts("PRICE_MISMATCH")) {
    const colon = text.indexOf(":");
    const item = colon === -1 ? "" : text.slice(colon + 1);
    return item === "" ? { reason: "price" } : { reason: "price", item };
  }
  if (starts("LINE_TOTAL_MISMATCH")) return { reason: "damaged" };
  if (starts("BATCH_NOT_FOUND", "BATCH_PRODUCT_MISMATCH")) return { reason: "itemGone" };
  if (starts("PARTY_NOT_FOUND")) return { reason: "customerGone" };
  if (text.includes("row-level security")) return { reason: "role" };
  if (starts("NOT_STAFF")) return { reason: "viewer" };
  if (starts("NOT_ORG_MEMBER")) return { reason: "notMember" };
  if (starts("SHORT_PAID_NO_PARTY")) return { reason: "shortCash" };
  if (starts("FIELD_TOO_LONG")) return { reason: "tooLong" };
  if (starts("INVALID_QTY", "EMPTY_CART", "MISSING_CLIENT_UUID")) return { reason: "noItems" };
  return { reason: "other" };
}

/** The text shown for a parked bill; the item is inserted literally (no pattern characters). */
export function parkReasonText(reason: ParkReason): string {
  const text = PARK_REASON_TEXTS[reason.reason];
  const at = text.indexOf("{item}");
  if (at === -1) return text;
  return text.slice(0, at) + (reason.item ?? "") + text.slice(at + "{item}".length);
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}
