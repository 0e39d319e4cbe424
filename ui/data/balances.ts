// The customer balance snapshot: what each customer of the shop owed at the last refresh, kept so
// that credit limits hold without the internet. The backend works balances out; the device only
// adds the credit bills the snapshot cannot know about yet (still pending, or uploaded but not yet
// counted in a refresh).
import { creditLimitRule, type CreditLimitVerdict } from "./arithmetic";
import { PROCEDURES, type GetDebtorsRow } from "./backendSchema";
import { defaultDataDeps, type DataDeps } from "./deps";
import { currentOrgFilter, getMeta, setMeta, upsertRows } from "./store";

/** A quiet run refreshes at most this often (5 minutes) unless credit went up or the snapshot was emptied. */
export const BALANCE_REFRESH_INTERVAL_MS = 300_000;
/** Rows asked for per debtors request. */
export const DEBTORS_PAGE_SIZE = 1000;
/** Bill ids per clearing statement, far below SQLite's limit on bound values. */
export const CLEAR_IDS_PER_STATEMENT = 200;
/** Prefix of the error raised when the debtors download fails. */
export const GET_DEBTORS_ERROR_PREFIX = "get_debtors: ";

export interface BalanceRefreshRuleInput {
  /** the quiet run right after a saved bill */
  silent: boolean;
  /** bills with a customer uploaded in this run */
  pushedWithParty: number;
  /** the run emptied the snapshot (shop switch or data reset) */
  balancesWiped: boolean;
  /** "balances_refreshed_at" as stored, or null */
  lastRefreshedAt: string | null;
  nowMs: number;
}

/** Whether this sync run downloads the debtors list. */
export function shouldRefreshBalances(input: BalanceRefreshRuleInput): boolean {
  if (!input.silent) return true;
  if (input.pushedWithParty > 0) return true;
  if (input.balancesWiped) return true;
  if (input.lastRefreshedAt === null || input.lastRefreshedAt === "") return true;
  const lastMs = Date.parse(input.lastRefreshedAt);
  if (Number.isNaN(lastMs)) return true;
  const age = input.nowMs - lastMs;
  // A negative age means the clock went back: the stored time cannot be trusted.
  return age < 0 || age >= BALANCE_REFRESH_INTERVAL_MS;
}

interface DebtorRow {
  party_id: string;
  balance_minor: number;
}

/** Every page of the shop's debtors; raises "get_debtors: …" on a failed page or a malformed row. */
async function downloadDebtors(backend: DataDeps["backend"], orgId: string): Promise<DebtorRow[]> {
  const all: DebtorRow[] = [];
  for (let from = 0; ; from += DEBTORS_PAGE_SIZE) {
    const { data, error } = await backend
      .rpc(PROCEDURES.getDebtors, { p_org_id: orgId })
      .select("party_id,balance_minor")
      .order("party_id", { ascending: true })
      .range(from, from + DEBTORS_PAGE_SIZE - 1);
    if (error) throw new Error(GET_DEBTORS_ERROR_PREFIX + (error.message ?? ""));
    const page = (Array.isArray(data) ? data : []) as GetDebtorsRow[];
    if (page.length > DEBTORS_PAGE_SIZE) {
      // The range was not honoured; paging on would never end.
      throw new Error(`${GET_DEBTORS_ERROR_PREFIX}the backend sent ${page.length} rows for a page of ${DEBTORS_PAGE_SIZE}`);
    }
    for (const row of page) all.push(debtorOf(row));
    if (page.length < DEBTORS_PAGE_SIZE) return all;
  }
}

/** Checked before anything is written, so a bad row cannot leave half a snapshot behind. */
function debtorOf(row: GetDebtorsRow): DebtorRow {
  const balance = typeof row?.balance_minor === "string" && row.balance_minor.trim() === "" ? NaN : Number(row?.balance_minor);
  if (typeof row?.party_id !== "string" || row.party_id === "" || !Number.isFinite(balance)) {
    throw new Error(`${GET_DEBTORS_ERROR_PREFIX}unusable row ${JSON.stringify(row)}`);
  }
  return { party_id: row.party_id, balance_minor: balance };
}

/**
 * Replaces the shop's snapshot with the backend's debtors list. The bills waiting for the snapshot
 * are noted before the download (a bill marked later keeps its mark for the next refresh), and
 * nothing is written until every page has arrived.
 */
export async function refreshPartyBalances(orgId: string, deps: DataDeps = defaultDataDeps()): Promise<void> {
  const store = await deps.openStore();
  const noted = await store.select<{ id: string }>(
    "SELECT id FROM bills WHERE org_id = $1 AND balance_pending = 1",
    [orgId],
  );
  const stamp = deps.now().toISOString();
  const debtors = await downloadDebtors(deps.backend, orgId);

  await upsertRows(
    store,
    "party_balances",
    ["party_id", "org_id", "balance_minor", "synced_at"],
    debtors.map((row) => ({ party_id: row.party_id, org_id: orgId, balance_minor: row.balance_minor, synced_at: stamp })),
  );
  await store.execute("DELETE FROM party_balances WHERE org_id = $1 AND synced_at != $2", [orgId, stamp]);

  for (let start = 0; start < noted.length; start += CLEAR_IDS_PER_STATEMENT) {
    const ids = noted.slice(start, start + CLEAR_IDS_PER_STATEMENT).map((row) => row.id);
    const placeholders = ids.map((_, i) => `$${i + 1}`).join(", ");
    await store.execute(`UPDATE bills SET balance_pending = 0 WHERE id IN (${placeholders})`, ids);
  }

  await setMeta(store, "balances_refreshed_at", deps.now().toISOString());
}

export type CreditCheckResult = CreditLimitVerdict;

/**
 * The credit limit check before a credit sale: the customer's limit, the snapshot balance and the
 * credit of the customer's bills still in flight, all of the current shop.
 */
export async function checkCreditLimit(
  partyId: string,
  billUdhaarMinor: number,
  deps: Pick<DataDeps, "openStore"> = defaultDataDeps(),
): Promise<CreditCheckResult> {
  const store = await deps.openStore();
  const parties = await store.select<{ credit_limit_minor: number | null }>(
    `SELECT credit_limit_minor FROM parties WHERE id = $1 AND org_id = ${currentOrgFilter("org_id")} LIMIT 1`,
    [partyId],
  );
  const limitMinor = parties[0]?.credit_limit_minor ?? null;
  if (limitMinor === null) return { ok: true };

  const snapshot = await store.select<{ balance_minor: number }>(
    `SELECT balance_minor FROM party_balances WHERE party_id = $1 AND org_id = ${currentOrgFilter("org_id")}`,
    [partyId],
  );
  const inFlight = await store.select<{ n: number }>(
    "SELECT COALESCE(SUM(MAX(0, total_minor - paid_minor)), 0) AS n FROM bills " +
      `WHERE party_id = $1 AND org_id = ${currentOrgFilter("org_id")} AND status != 'rejected' ` +
      "AND (status = 'pending' OR balance_pending = 1)",
    [partyId],
  );
  return creditLimitRule({
    limitMinor: Number(limitMinor),
    snapshotBalanceMinor: Number(snapshot[0]?.balance_minor ?? 0),
    pendingUdhaarMinor: Number(inFlight[0]?.n ?? 0),
    billUdhaarMinor,
  });
}

/** "balances_refreshed_at" as stored, for the sync run's rule. */
export async function readBalancesRefreshedAt(deps: Pick<DataDeps, "openStore"> = defaultDataDeps()): Promise<string | null> {
  return getMeta(await deps.openStore(), "balances_refreshed_at");
}
