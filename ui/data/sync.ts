// The sync run: brings the device in line with the backend for the signed-in member's shop.
//
// One run, in this order: confirm the membership, switch the store to the member's shop when
// needed, upload the waiting bills, refresh the shop record and its sale receipt format, apply a
// shop-wide data reset, download every changed catalogue row by keyset cursor, and refresh the
// customer balance snapshot when its rule says so. Every local write is one self-committing
// statement, and the steps are ordered so that a run cut short between any two statements
// leaves a state the next run repairs (see the notes at each step).
//
// Outcomes are result objects, never exceptions — except when the local store cannot be opened
// at all, in which case the run rejects with the store's own error.
import {
  BILL_FORMAT_COLUMNS,
  CATALOGUE_COLUMNS,
  CATALOGUE_TABLES,
  ORG_COLUMNS,
  SHOP_COLUMNS,
  SALE_DOC_TYPE,
  TABLES,
  type CatalogueTable,
  type OrgRow,
  type BillFormatRow,
  type OrgMemberRow,
} from "./backendSchema";
import { defaultDataDeps, type DataBackend, type DataDeps } from "./deps";
import { errorMessage } from "./errors";
import {
  EPOCH_CURSOR,
  NIL_UUID,
  UUID_TEXT,
  PER_SHOP_META_KEYS,
  DEFERRED_INDEX_TABLES,
  buildDeferredIndexes,
  deferIndexes,
  deferSearchIndex,
  getMeta,
  hasDeferredIndexes,
  isSearchIndexDeferred,
  readSyncCursor,
  rebuildSearchIndex,
  resetOrgTables,
  setMeta,
  upsertPage,
  upsertRows,
  wipeOtherOrgs,
  writeSyncCursor,
  type Store,
  type UpsertRow,
} from "./store";
import { pushPendingBills } from "./outbox";
import { refreshPartyBalances, shouldRefreshBalances } from "./balances";

// ---- constants ---------------------------------------------------------------------------------

/** Rows asked for per catalogue request; a shorter page means the table is done. */
export const PAGE_SIZE = 1000;
/** Downloaded pages stored together in one all-or-nothing write (see downloadTable). */
export const PAGES_PER_WRITE = 20;
/**
 * From this many downloaded rows on, a run ends by handing the store's page cache back
 * (`PRAGMA shrink_memory`): a download of the whole catalogue leaves it full of pages written
 * once (up to 64 MiB in the shell), which the counter would otherwise hold until it is closed.
 * The pages a search needs come back from the system's file cache on first use.
 */
export const SHRINK_AFTER_ROWS = PAGE_SIZE * PAGES_PER_WRITE;
/**
 * Writes of pages sent before the one before them is answered: two keep the database busy while
 * the next write's statements are made and carried over (about a third of a write's time).
 */
export const WRITES_IN_FLIGHT = 2;
/**
 * Groups of pages a table may gather, beyond those, while the table before it is still closing
 * (the products' search index rebuild takes a second or two): the pages come in while the
 * database is busy with the rebuild, instead of afterwards. With the writes in flight that is at
 * most four groups of batches, some 80,000 rows held in memory for that time.
 */
export const GROUPS_WAITING_FOR_CLOSING = 2;

/**
 * How far before a table's cursor its download starts while a late commit could still land
 * there. A row's `updated_at` is stamped when the row is changed inside its transaction, not
 * when that transaction commits: a transaction still open while the counter reads commits later
 * with stamps below rows the counter has already taken, and a download "after the last row" never
 * sees them. Such a stamp is at most one transaction's length older than the read that missed
 * it. The longest transactions on the backend are the back office's bulk jobs (a price-list
 * import, the stock receipt of a long purchase invoice; a minute or two at the very most; a
 * request through the REST interface is cut after seconds), so ten minutes covers them several
 * times over. The time a download of many pages takes is added on top (see rememberDownload).
 */
export const LOOK_BACK_MS = 10 * 60 * 1000;

/** Tables holding one shop's rows; a shop switch removes every other shop's rows from them. */
export const PER_SHOP_TABLES = ["products", "batches", "parties", "tax_rules", "party_balances"] as const;

/**
 * Tables a data reset empties for the shop. Tax rules are left out: the back office's reset
 * concerns stock, prices and customers, and the rules keep their own cursor.
 */
export const RESET_TABLES = ["products", "batches", "parties", "party_balances"] as const;

/** The receipt format's columns of the local `org` row, beside the shop's own. */
export const SALE_FORMAT_COLUMNS = ["sale_look", "sale_show"] as const;

/** Columns of the local `org` row, in the order they are written. */
export const LOCAL_ORG_COLUMNS = ["id", ...SHOP_COLUMNS, ...SALE_FORMAT_COLUMNS] as const;

/** Failure texts the counter screen acts on. */
export const NO_SESSION = "no-session";
export const NO_MEMBERSHIP = "no-membership";

const BALANCE_FAILURE_LOG = "party balance snapshot failed; keeping the previous one:";

// ---- result --------------------------------------------------------------------------------------

export type SyncFailure = { ok: false; error: string };
export type SyncSuccess = {
  ok: true;
  /** Catalogue rows stored in this run. */
  pulled: number;
  /** Bills the backend accepted in this run. */
  pushed: number;
  /** Bills parked as 'rejected' in this run. */
  rejectedBills: number;
  /** Present only when the balance snapshot could not be refreshed; the run still succeeded. */
  balancesError?: string;
};
export type SyncResult = SyncFailure | SyncSuccess;

export interface SyncOptions {
  /** The quiet run started right after a bill was saved; it only affects the balance rule. */
  silent?: boolean;
}

// ---- collaborators -------------------------------------------------------------------------------

/** What the run needs of the backend client: the stored session and table reads. */
export type SyncBackend = Pick<DataBackend, "auth" | "from">;

/** Upload counts of one run (the outbox's answer). */
export interface PushCounts {
  pushed: number;
  pushedWithParty: number;
  rejected: number;
  remaining: number;
}

/** The steps of a run that belong to the outbox and the balance snapshot. */
export interface SyncSteps {
  pushPendingBills: (shop: string) => Promise<PushCounts>;
  shouldRefreshBalances: (input: {
    silent: boolean;
    pushedWithParty: number;
    balancesWiped: boolean;
    lastRefreshedAt: string | null;
    nowMs: number;
  }) => boolean;
  refreshPartyBalances: (shop: string) => Promise<void>;
}

/**
 * The run's dependencies: the data layer's object, and optionally a replacement for one of the
 * outbox and balance steps (a test that needs that step to misbehave). Steps left out are the
 * real ones, run with the same dependencies.
 */
export type SyncDeps = DataDeps & Partial<SyncSteps> & {
  /**
   * A clock that only goes forward, in milliseconds (the page's own; it does not follow changes
   * of the device's date). It times the downloads for the look-back (see rememberDownload).
   */
  monotonicNow?: () => number;
};

function stepsOf(deps: SyncDeps): SyncSteps {
  return {
    pushPendingBills: deps.pushPendingBills ?? ((shop) => pushPendingBills(shop, deps)),
    shouldRefreshBalances: deps.shouldRefreshBalances ?? shouldRefreshBalances,
    refreshPartyBalances: deps.refreshPartyBalances ?? ((shop) => refreshPartyBalances(shop, deps)),
  };
}

// ---- cursors ------------------------------------------------------------------------------------

/** A position in the order (`updated_at` ascending, then `id` ascending). */
export interface Cursor {
  ts: string;
  id: string;
}

/** Date, the letter T, time, optional fraction of any length, then a numeric offset or Z. */
const CURSOR_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?([+-]\d{2}:\d{2}|Z)$/;

/**
 * Keeps only a well-formed time and id; anything else falls back to the start position. These
 * two values are the only outside text ever placed in a request's filter, inside double quotes,
 * so neither may carry a quote, a comma or a parenthesis.
 */
export function sanitize(ts: string, id: string): Cursor {
  return {
    ts: CURSOR_TIME.test(ts) ? ts : EPOCH_CURSOR,
    id: UUID_TEXT.test(id) ? id : NIL_UUID,
  };
}

/**
 * Reads a stored cursor: the JSON text {"ts", "id"}, or a bare timestamp written by an older
 * build. Anything unreadable restarts the table from the beginning (upserts make that harmless).
 */
export function parseCursor(text: string): Cursor {
  if (text.startsWith("{")) {
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      return { ts: EPOCH_CURSOR, id: NIL_UUID };
    }
    if (parsed !== null && typeof parsed === "object") {
      const { ts, id } = parsed as { ts?: unknown; id?: unknown };
      if (typeof ts === "string" && typeof id === "string") return sanitize(ts, id);
    }
    return { ts: EPOCH_CURSOR, id: NIL_UUID };
  }
  if (text !== "") return sanitize(text, NIL_UUID);
  return { ts: EPOCH_CURSOR, id: NIL_UUID };
}

/**
 * Moves the cursor to the greatest (`updated_at`, `id`) pair among the rows, by plain text
 * comparison (the backend's times share one format and offset, so text order is time order).
 */
export function advanceCursor(rows: readonly { updated_at?: unknown; id?: unknown }[], cursor: Cursor): Cursor {
  let current = cursor;
  for (const row of rows) {
    if (typeof row.updated_at !== "string" || typeof row.id !== "string") continue;
    if (row.updated_at > current.ts || (row.updated_at === current.ts && row.id > current.id)) {
      current = { ts: row.updated_at, id: row.id };
    }
  }
  return current;
}

/** The stored form of a cursor: JSON with the members `ts` then `id`. */
export function cursorText(cursor: Cursor): string {
  return JSON.stringify({ ts: cursor.ts, id: cursor.id });
}

/** The REST filter for "rows after this position"; only sanitized values go into it. */
export function keysetFilter(cursor: Cursor): string {
  const { ts, id } = sanitize(cursor.ts, cursor.id);
  return `updated_at.gt."${ts}",and(updated_at.eq."${ts}",id.gt."${id}")`;
}

/** The milliseconds of a cursor time, or null when the time cannot be read. */
function cursorMs(ts: string): number | null {
  const ms = Date.parse(ts);
  return Number.isFinite(ms) ? ms : null;
}

/**
 * A cursor time `ms` milliseconds after the epoch, written as the backend writes its times: with
 * the numeric offset of `like` (or Z when it has none), a fraction only where there is one, without
 * trailing zeros. Written that way, it compares as text with the backend's times the way the times
 * themselves compare.
 */
export function cursorTimeAt(ms: number, like: string): string {
  const zone = /([+-])(\d{2}):(\d{2})$/.exec(like);
  const offsetMinutes = zone ? (zone[1] === "-" ? -1 : 1) * (Number(zone[2]) * 60 + Number(zone[3])) : 0;
  const local = new Date(ms + offsetMinutes * 60_000).toISOString(); // YYYY-MM-DDTHH:MM:SS.mmmZ
  const fraction = local.slice(20, 23).replace(/0+$/, "");
  return `${local.slice(0, 19)}${fraction === "" ? "" : `.${fraction}`}${zone ? zone[0] : "Z"}`;
}

/**
 * When one table's download happened, for the look-back: the monotonic times at which its first
 * request was sent and its last page arrived, and how many requests it took.
 */
export interface DownloadTiming {
  firstSentAt: number;
  lastReceivedAt: number;
  requests: number;
}

/**
 * What a session remembers of a table's last completed download: its greatest row's time `ts`,
 * the monotonic time at which an answer first showed that row as the greatest, and where the next
 * download starts (`from`, in milliseconds, or null for right after `ts`).
 */
export interface LookBackMemory {
  ts: string;
  firstSeenAt: number;
  from: number | null;
}

/**
 * Where a table's download starts, given its stored cursor (the greatest row taken so far).
 *
 * A row's `updated_at` is stamped when the row changes inside its transaction, not when that
 * transaction commits. A transaction still open while the counter read the table commits later
 * with stamps below rows already taken, and a download of "the rows after the cursor" never sees
 * them. So the download starts LOOK_BACK_MS before the cursor and takes that stretch again (its
 * rows are stored again unchanged, which is harmless), unless this session knows from the table's
 * last download (`memory`, see rememberDownload) that nothing can hide there. A table never
 * downloaded starts at the beginning, as ever.
 */
export function startPosition(stored: Cursor, memory: LookBackMemory | undefined): Cursor {
  if (stored.ts === EPOCH_CURSOR && stored.id === NIL_UUID) return stored;
  let from: number | null;
  if (memory !== undefined && memory.ts === stored.ts) {
    from = memory.from;
  } else {
    const ms = cursorMs(stored.ts);
    from = ms === null ? null : ms - LOOK_BACK_MS;
  }
  if (from === null) return stored;
  if (from <= 0) return { ts: EPOCH_CURSOR, id: NIL_UUID };
  return { ts: cursorTimeAt(from, stored.ts), id: NIL_UUID };
}

/**
 * What to remember of a completed download whose greatest row is `last`.
 *
 * A transaction that this download missed was open when the backend answered one of its requests,
 * so its stamps are at most LOOK_BACK_MS older than that moment. Every request was answered at a
 * backend time no earlier than B, the greatest of:
 * - `last` itself, less the time between the first request and the last answer when there were
 *   several (the last answer held `last`);
 * - `backendAtLeast`, a time the backend is known to have passed before this download's first
 *   request: a cursor stored before the run, or another table's row (see rememberRun);
 * - when `last` was already the greatest row at an earlier download of this session, `last` plus
 *   the monotonic time from the answer that first showed it to this download's first request.
 * The next download starts at B less LOOK_BACK_MS, or right after `last` when that is not before
 * it (a quiet table stops asking again within LOOK_BACK_MS). Nothing here trusts the device's date.
 */
export function rememberDownload(
  last: Cursor,
  timing: DownloadTiming,
  backendAtLeast: number,
  previous: LookBackMemory | undefined,
): LookBackMemory {
  const seenBefore = previous !== undefined && previous.ts === last.ts;
  const firstSeenAt = seenBefore ? previous.firstSeenAt : timing.lastReceivedAt;
  const lastMs = cursorMs(last.ts);
  if (lastMs === null || (last.ts === EPOCH_CURSOR && last.id === NIL_UUID)) return { ts: last.ts, firstSeenAt, from: null };
  const span = timing.requests > 1 ? Math.max(0, timing.lastReceivedAt - timing.firstSentAt) : 0;
  let answeredNoEarlierThan = Math.max(lastMs - span, backendAtLeast);
  if (seenBefore) answeredNoEarlierThan = Math.max(answeredNoEarlierThan, lastMs + (timing.firstSentAt - firstSeenAt));
  const from = answeredNoEarlierThan - LOOK_BACK_MS;
  return { ts: last.ts, firstSeenAt, from: from >= lastMs ? null : from };
}

/**
 * Per store, per table, what this session remembers for the look-back. Kept only for the life of
 * the page: after a restart each table's first download looks back the whole window.
 */
const lookBackMemory = new WeakMap<Store, Map<CatalogueTable, LookBackMemory>>();

// ---- the run --------------------------------------------------------------------------------------

let inFlight: Promise<SyncResult> | null = null;

/**
 * Starts a sync run, or joins the one in flight: while a run is under way every call gives that
 * run's result (the very same object) and its own options are ignored.
 */
export function runSync(options: SyncOptions = {}, deps: SyncDeps = defaultDataDeps()): Promise<SyncResult> {
  if (inFlight) return inFlight;
  const run = syncOnce(options.silent ?? false, deps).finally(() => {
    if (inFlight === run) inFlight = null;
  });
  inFlight = run;
  return run;
}

/** Whether a run is under way (the counter skips some refreshes while one is). */
export function isSyncInFlight(): boolean {
  return inFlight !== null;
}

function failure(error: string): SyncFailure {
  return { ok: false, error };
}

async function syncOnce(silent: boolean, deps: SyncDeps): Promise<SyncResult> {
  // 1. The session. Nothing is touched without one.
  let userId: string;
  try {
    const { data } = await deps.backend.auth.getSession();
    const session = data?.session;
    if (!session) return failure(NO_SESSION);
    userId = session.user.id;
  } catch (error) {
    return failure(errorMessage(error));
  }

  // 2. The store. A store that cannot be opened rejects the run with its own error.
  const store = await deps.openStore();

  try {
    return await syncWithStore(store, userId, silent, deps);
  } catch (error) {
    return failure(errorMessage(error));
  }
}

async function syncWithStore(store: Store, userId: string, silent: boolean, deps: SyncDeps): Promise<SyncResult> {
  const { backend } = deps;
  const steps = stepsOf(deps);
  let pulled = 0;
  let balancesWiped = false;

  // 4. Membership. A failed read touches nothing; no row wipes the shop's data (bills stay).
  const membership = await backend
    .from(TABLES.orgMembers)
    .select("org_id,role")
    .eq("user_id", userId)
    .eq("is_active", true)
    .maybeSingle();
  if (membership.error) return failure(errorMessage(membership.error));
  const member = membership.data as OrgMemberRow | null;
  if (!member) {
    await wipeOtherOrgs(store, NIL_UUID, PER_SHOP_TABLES, PER_SHOP_META_KEYS);
    return failure(NO_MEMBERSHIP);
  }

  // 5. Shop switch. The wipe comes before "org_id" names the new shop, so a run cut short in
  // the middle of the wipe still sees the old shop next time and wipes again.
  const shop = member.org_id;
  if ((await getMeta(store, "org_id")) !== shop) {
    await wipeOtherOrgs(store, shop, PER_SHOP_TABLES, PER_SHOP_META_KEYS);
    await setMeta(store, "org_id", shop);
    balancesWiped = true;
  }

  // 6. Role.
  await setMeta(store, "role", member.role);

  // 7. Upload the waiting bills of this shop.
  const counts = await steps.pushPendingBills(shop);

  // 8. Shop record, sale receipt format, data reset.
  const orgRead = await backend.from(TABLES.orgs).select(ORG_COLUMNS.join(",")).eq("id", shop).maybeSingle();
  if (orgRead.error) return failure(errorMessage(orgRead.error));
  const org = orgRead.data as OrgRow | null;
  if (org) {
    const format = await readSaleFormat(store, backend, shop);
    await upsertRows(store, "org", LOCAL_ORG_COLUMNS, [
      {
        id: org.id,
        ...Object.fromEntries(SHOP_COLUMNS.map((column) => [column, org[column]])),
        sale_look: format.saleLook,
        sale_show: format.saleShow,
      },
    ]);
    // Compared and stored as text, whatever JSON type the stamp arrives in: a number compared
    // with the stored text would differ on every run and empty the catalogue every time.
    const stamp = org.data_reset_at === null || org.data_reset_at === undefined ? null : String(org.data_reset_at);
    if (stamp !== null && stamp !== (await getMeta(store, "data_reset_at"))) {
      // The refresh time goes first: the reset empties the balance snapshot, and a run cut
      // short after that (or one whose download then fails) must leave the next run — silent
      // or not — refreshing it, instead of trusting an empty snapshot for up to five minutes.
      await store.execute("DELETE FROM local_meta WHERE key = $1", ["balances_refreshed_at"]);
      await resetOrgTables(store, shop, RESET_TABLES);
      // Recorded last, so an interrupted reset is simply done again by the next run.
      await setMeta(store, "data_reset_at", stamp);
      balancesWiped = true;
    }
  }

  // 9. Catalogue download, table by table. A table's closing writes (the search index rebuild
  // after the products, its cursor) may still be running while the next table's first pages are
  // asked for; the next table writes nothing before they have ended (see downloadTable).
  // The cursors are read first: a read would otherwise wait behind the closing writes of the table
  // before, and nothing but the table's own download changes its cursor from here on.
  const startCursors = new Map<CatalogueTable, string>();
  for (const table of CATALOGUE_TABLES) startCursors.set(table, await readSyncCursor(store, table));
  // Every stored cursor is a time the backend had stamped before this run began.
  let backendAtLeast = 0;
  for (const text of startCursors.values()) backendAtLeast = Math.max(backendAtLeast, cursorMs(parseCursor(text).ts) ?? 0);
  const look: LookBack = {
    backendAtLeast,
    monotonicNow: deps.monotonicNow ?? (() => performance.now()),
    memory: lookBackMemory.get(store) ?? new Map(),
    done: [],
  };
  lookBackMemory.set(store, look.memory);
  let previousTable: Promise<void> = Promise.resolve();
  for (const table of CATALOGUE_TABLES) {
    const stored = await downloadTable(store, backend, table, startCursors.get(table)!, previousTable, look);
    if (!stored.ok) return stored;
    pulled += stored.rows;
    previousTable = stored.closed;
  }
  await previousTable;
  rememberRun(look);
  if (pulled >= SHRINK_AFTER_ROWS) {
    // Only a hint about memory: the catalogue is stored whatever it answers.
    await store.execute("PRAGMA shrink_memory").catch(() => undefined);
  }

  // 10. Balance snapshot. Its failure is reported beside a successful run.
  let balancesError: string | undefined;
  try {
    const lastRefreshedAt = await getMeta(store, "balances_refreshed_at");
    const due = steps.shouldRefreshBalances({
      silent,
      pushedWithParty: counts.pushedWithParty,
      balancesWiped,
      lastRefreshedAt,
      nowMs: deps.now().getTime(),
    });
    if (due) await steps.refreshPartyBalances(shop);
  } catch (error) {
    balancesError = errorMessage(error);
    console.error(BALANCE_FAILURE_LOG, balancesError);
  }

  // 11. Outcome.
  const result: SyncSuccess = { ok: true, pulled, pushed: counts.pushed, rejectedBills: counts.rejected };
  if (balancesError !== undefined) result.balancesError = balancesError;
  return result;
}

/**
 * The sale receipt format to store with the shop row. A failed read keeps the format already
 * stored for this shop (or none); no row on the backend means no format.
 */
async function readSaleFormat(
  store: Store,
  backend: SyncBackend,
  shop: string,
): Promise<{ saleLook: string | null; saleShow: string | null }> {
  let read: { data: unknown; error: unknown };
  try {
    read = await backend
      .from(TABLES.billFormats)
      .select(BILL_FORMAT_COLUMNS.join(","))
      .eq("org_id", shop)
      .eq("doc_type", SALE_DOC_TYPE)
      .maybeSingle();
  } catch (error) {
    read = { data: null, error };
  }
  if (read.error) {
    const rows = await store.select<{ sale_look: string | null; sale_show: string | null }>(
      "SELECT sale_look, sale_show FROM org WHERE id = $1",
      [shop],
    );
    return { saleLook: rows[0]?.sale_look ?? null, saleShow: rows[0]?.sale_show ?? null };
  }
  const row = read.data as BillFormatRow | null;
  if (!row) return { saleLook: null, saleShow: null };
  return { saleLook: row.look ?? null, saleShow: JSON.stringify(row.show ?? {}) };
}

/** What a run knows for the look-back of its tables (see rememberDownload). */
interface LookBack {
  backendAtLeast: number;
  monotonicNow: () => number;
  memory: Map<CatalogueTable, LookBackMemory>;
  /** The tables downloaded in this run so far, in order. */
  done: { table: CatalogueTable; last: Cursor; timing: DownloadTiming }[];
}

/**
 * Remembers the run's downloads for the next run's look-back, once every table has been
 * downloaded. Each table's evidence of the backend's clock includes the other tables' greatest
 * rows: an answer that held a row stamped S arrived no later than some monotonic time, so a request
 * sent before that was answered no earlier than S less the monotonic time in between. A table that
 * has been quiet for long is thus known to be settled as soon as a busy one has been downloaded.
 */
function rememberRun(look: LookBack): void {
  const memories = look.done.map(({ table, last, timing }) => {
    let atLeast = look.backendAtLeast;
    for (const other of look.done) {
      const ms = cursorMs(other.last.ts);
      if (other.table === table || ms === null || other.last.ts === EPOCH_CURSOR) continue;
      atLeast = Math.max(atLeast, ms - (other.timing.lastReceivedAt - timing.firstSentAt));
    }
    return [table, rememberDownload(last, timing, atLeast, look.memory.get(table))] as const;
  });
  for (const [table, memory] of memories) look.memory.set(table, memory);
}

/** A table's downloaded rows are stored; `closed` settles when its closing writes have ended. */
type TableOutcome = { ok: true; rows: number; closed: Promise<void> } | SyncFailure;

/**
 * A group's rows in the order of their ids, each id once (the later row when one came twice: it
 * changed during the download). Written in the order of the table's primary key, the rows of a
 * group reach each page of that index once and in order, instead of one page at random for each
 * row: a group of 20,000 batches written so takes some 40% less time.
 */
export function inKeyOrder(rows: readonly UpsertRow[]): UpsertRow[] {
  const byId = new Map<unknown, UpsertRow>();
  for (const row of rows) byId.set(row.id, row);
  return [...byId.values()].sort((a, b) => {
    const x = String(a.id);
    const y = String(b.id);
    return x < y ? -1 : x > y ? 1 : 0;
  });
}

/** A page's rows, and whether the backend's answer was a full page (more rows may follow). */
type PageReply = { rows: Record<string, unknown>[]; full: boolean } | { error: string };

/**
 * One catalogue page after the cursor, or with `skip` the page that many rows further on; a
 * failed request comes back as its error text.
 */
async function requestPage(backend: SyncBackend, table: CatalogueTable, cursor: Cursor, skip = 0): Promise<PageReply> {
  try {
    const query = backend
      .from(table)
      .select(CATALOGUE_COLUMNS[table].join(","))
      .or(keysetFilter(cursor))
      .order("updated_at", { ascending: true })
      .order("id", { ascending: true });
    const page = await (skip === 0 ? query.limit(PAGE_SIZE) : query.range(skip, skip + PAGE_SIZE - 1));
    if (page.error) return { error: errorMessage(page.error) };
    const rows = (page.data ?? []) as unknown as Record<string, unknown>[];
    return { rows, full: rows.length >= PAGE_SIZE };
  } catch (error) {
    return { error: errorMessage(error) };
  }
}

/**
 * The page after the one in flight, asked for at the same time so that two requests are in
 * flight and the wait for one hides behind the other. The keyset filter cannot name that page
 * before the page in flight has come, but a skip can: `ahead` asked for the rows from the
 * position of the page in flight, as many rows on as that page was expected to hold less one.
 * Its answer is a run of consecutive rows of the table as it was at that moment; when the page in
 * flight's last row (`expected`) is among them, the rows after it are exactly the answer to "the
 * rows after `expected`" at that moment, the request a download one page at a time makes, and
 * they make the page (full when the answer was). Otherwise (a row changed or came in meanwhile,
 * or the backend does not skip) that request is made instead.
 */
async function requestAhead(
  ahead: Promise<PageReply>,
  expected: Cursor,
  again: () => Promise<PageReply>,
): Promise<PageReply> {
  const page = await ahead;
  if (!("error" in page)) {
    const at = page.rows.findIndex((row) => row.updated_at === expected.ts && row.id === expected.id);
    // A full answer whose last row is the one expected says nothing of the rows after it.
    if (at >= 0 && (at + 1 < page.rows.length || !page.full)) return { rows: page.rows.slice(at + 1), full: page.full };
  }
  return again();
}

/**
 * Downloads the rows of one catalogue table changed after its stored cursor, page by page. The
 * cursor is written once, after the last page: a failed page leaves it where it was, so the next
 * run asks again from the old position (rows stored meanwhile are simply replaced).
 *
 * Pages are stored twenty at a time as one all-or-nothing write (upsertPage): one commit per
 * 20,000 rows instead of one per 50, and each index page the rows touch (random keys touch most of
 * them) is written to the log once per group instead of once per statement. A group cut short by a crash leaves none of its rows;
 * either way the cursor is still where the next run starts. Rows of pages that arrived are
 * written before the download gives up on a failed page, as before.
 *
 * Once a full page has arrived, the next page and the one after it are asked for (requestAhead),
 * and a group is written while the next pages come in (one write at a time, in page order): the
 * wait for the backend hides behind the store's work, behind the other request, and the other way
 * round. The outcome is the same as asking one page at a time: the rows of every page that
 * arrived are stored before a later page's failure counts.
 *
 * A download of every product (from the start position: a fresh device, a data reset, a shop
 * switch) writes them without keeping the substring search index row by row, which would cost
 * several times the writes themselves: the index is marked out of step first, and rebuilt in one
 * go after the last page, before the cursor is written. Until then the search tests every product
 * and stays correct; a download cut short leaves the mark, and the next one (which starts again
 * from the same cursor, or finds the mark) ends with the rebuild. In the same way a download of
 * every product or every batch drops the table's secondary indexes first and builds them again
 * after its last page (deferIndexes): their keys come in random order, and kept row by row they
 * cost more than the rows themselves.
 *
 * The closing writes (the table's last writes of pages, the rebuilds, then the cursor) are handed
 * back unfinished as `closed`: the rebuild of 100,000 products takes a second or two, in which
 * the next table's first pages can already come in. `previous` is the closing of the table before: this table writes nothing (its
 * first page group, its cursor) and gives no outcome before it has ended, so the database sees
 * exactly the writes of a table-after-table download, in the same order, and a failure of the
 * closing writes ends the run as it did before.
 */
async function downloadTable(
  store: Store,
  backend: SyncBackend,
  table: CatalogueTable,
  startCursor: string,
  previous: Promise<void>,
  look: LookBack,
): Promise<TableOutcome> {
  // Its failure is read where this table waits for it, never left unread.
  let previousClosed = false;
  const afterPrevious = async (): Promise<void> => {
    if (previousClosed) return;
    await previous;
    previousClosed = true;
  };
  previous.catch(() => undefined);
  // Whatever this table's outcome, the one before it counts first: a failure waits for it, and
  // a success's closing includes it (so the next table's pages are asked for meanwhile).
  let outcome: TableOutcome;
  try {
    outcome = await downloadTableAfter(store, backend, table, startCursor, afterPrevious, () => previousClosed, look);
  } catch (error) {
    await afterPrevious();
    throw error;
  }
  if (!outcome.ok) await afterPrevious();
  return outcome;
}

async function downloadTableAfter(
  store: Store,
  backend: SyncBackend,
  table: CatalogueTable,
  startCursor: string,
  afterPrevious: () => Promise<void>,
  previousClosed: () => boolean,
  look: LookBack,
): Promise<TableOutcome> {
  const columns = CATALOGUE_COLUMNS[table];
  // `last` is the greatest row taken, stored as the cursor at the end; `cursor` is where the
  // requests go on from, starting before `last` by the look-back (see startPosition).
  let last = parseCursor(startCursor);
  let cursor = startPosition(last, look.memory.get(table));
  const wholeTable = last.ts === EPOCH_CURSOR && last.id === NIL_UUID;
  // The first page is asked for at once: a deferral below waits for the table before to close.
  const timing: DownloadTiming = { firstSentAt: look.monotonicNow(), lastReceivedAt: 0, requests: 1 };
  let pending = requestPage(backend, table, cursor);
  let ahead: Promise<PageReply> | null = null;
  let aheadSkip = 0;
  const rebuildIndex = table === "products" && (wholeTable || (await isSearchIndexDeferred(store)));
  const buildIndexes = DEFERRED_INDEX_TABLES.has(table) && (wholeTable || (await hasDeferredIndexes(store, table)));
  if (rebuildIndex || buildIndexes) await afterPrevious();
  if (rebuildIndex) await deferSearchIndex(store);
  if (buildIndexes) await deferIndexes(store, table);
  let rows = 0;
  let group: UpsertRow[] = [];
  let groupPages = 0;
  // Writes sent and not yet answered, oldest first, each settled to its error or null so that a
  // failure waits to be read. One write is all-or-nothing in one call, and the bridge runs the
  // calls on one database in the order they were sent, so a second one can be sent while the
  // first runs: its text is made and read while the database is busy. A store without batches
  // writes a group as several calls, which must not interleave: one at a time there.
  const writesAtOnce = store.executeBatch === undefined ? 1 : WRITES_IN_FLIGHT;
  // While the table before is still closing, more groups may wait to be sent (see
  // GROUPS_WAITING_FOR_CLOSING).
  const limit = () => (store.executeBatch === undefined || previousClosed() ? writesAtOnce : writesAtOnce + GROUPS_WAITING_FOR_CLOSING);
  const writing: Promise<unknown>[] = [];
  // Settles when the last write has been sent: writes are sent one after another, in page order.
  let sending: Promise<unknown> = Promise.resolve();
  // Waits for every write sent; the first failure among them is thrown once all have ended.
  const settle = async (): Promise<void> => {
    let first: unknown = null;
    while (writing.length > 0) {
      const error = await writing.shift();
      if (first === null && error !== null) first = error;
    }
    if (first !== null) throw first;
  };
  // Sends the rows gathered so far, once fewer than `limit()` writes are unanswered.
  const flush = async (): Promise<void> => {
    while (writing.length >= limit()) {
      const error = await writing[0];
      writing.shift();
      if (error !== null) {
        // The later writes end first (they may have stored their rows: the cursor stays where it
        // was, so the next run asks for them again and replaces them).
        await settle().catch(() => undefined);
        throw error;
      }
    }
    if (group.length === 0) return;
    const rowsToWrite = inKeyOrder(group);
    group = [];
    groupPages = 0;
    // Sent once the table before has closed and the write before has been sent; the write's own
    // end is awaited through `writing`, so the page loop goes on meanwhile.
    const sent = sending.then(afterPrevious).then(() => ({ done: upsertPage(store, table, columns, rowsToWrite) }));
    sending = sent.catch(() => undefined);
    writing.push(
      sent.then(({ done }) => done).then(
        () => null,
        (error: unknown) => error,
      ),
    );
  };
  for (;;) {
    const page = await pending;
    timing.lastReceivedAt = look.monotonicNow();
    if ("error" in page) {
      await flush();
      await settle();
      return failure(`${table}: ${page.error}`);
    }
    const data = page.rows;
    if (data.length === 0) break;
    const next = advanceCursor(data, cursor);
    const full = page.full;
    if (full) {
      // A full page must move the position forward to a place the filter can name; otherwise the
      // same page would come back for ever.
      const safe = sanitize(next.ts, next.id);
      if (safe.ts !== next.ts || safe.id !== next.id || (next.ts === cursor.ts && next.id === cursor.id)) {
        await flush();
        await settle();
        throw new Error(`${table}: the backend sent rows the download cannot page past`);
      }
      // Once a table has more than a page, two pages are asked for at a time (see requestAhead):
      // the next one from the rows asked for ahead, which skipped `aheadSkip` rows after this
      // page's position and so hold its last row (unless rows changed meanwhile) and the rows
      // after it up to a whole page from that position; and the one after it ahead, skipping one
      // less than the next page will hold. A plain page holds PAGE_SIZE rows.
      const after = next;
      const fromAhead = aheadSkip + PAGE_SIZE - data.length;
      let nextRows = PAGE_SIZE;
      if (ahead !== null && data.length - 1 >= aheadSkip && fromAhead >= PAGE_SIZE / 2) {
        pending = requestAhead(ahead, after, () => requestPage(backend, table, after));
        nextRows = fromAhead;
      } else {
        pending = requestPage(backend, table, after);
      }
      aheadSkip = nextRows - 1;
      ahead = requestPage(backend, table, after, aheadSkip);
      timing.requests += 2;
    }
    // The page's rows are ours (parsed from the reply): marked in place rather than copied.
    for (const row of data) {
      row.is_active = row.is_active ? 1 : 0;
      group.push(row);
    }
    groupPages += 1;
    rows += data.length;
    cursor = next;
    last = advanceCursor(data, last);
    if (!full) break;
    if (groupPages >= PAGES_PER_WRITE) await flush();
  }
  await flush();
  look.done.push({ table, last, timing });
  // The last writes end with the closing ones, so that the next table's first pages are asked
  // for while they run; a failure among them ends the run there, as any closing write's does.
  const closed = (async () => {
    await settle();
    await afterPrevious();
    if (rebuildIndex) await rebuildSearchIndex(store);
    if (buildIndexes) await buildDeferredIndexes(store, table);
    await writeSyncCursor(store, table, cursorText(last));
  })();
  return { ok: true, rows, closed };
}
