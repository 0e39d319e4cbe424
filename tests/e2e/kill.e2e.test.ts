// Kill at any moment, in the real window: the counter executable is killed with SIGKILL again and
// again while its page saves bills, uploads them and downloads the catalogue from the running
// stand-in, and started again on the same user directories each time.
//
// The kill points are picked at random from a printed seed (HALVO_KILL_SEED replays a run;
// HALVO_KILL_COUNT sets how many kills land inside the work, default 100). A small hook in the
// page (installed through WebDriver once the counter screen shows) counts the page's calls to the
// SQL bridge and its requests to the backend; at the chosen call it holds the page's further calls
// and tells the test, which kills the process at once:
//   before-statement  before the chosen SQL call reaches the shell
//   after-send        the call went to the shell, its answer has not come back
//   after-answer      the answer came back, the page has not seen it yet
//   network-wait      a backend request went out and its answer has not been seen (half of
//                     these with the stand-in holding its answers back 250 ms, so the kill lands
//                     while the request waits and the stand-in completes it after the kill)
// Now and then the shop's data is reset on the backend first, so that the sync after the next save
// downloads the whole catalogue again and kills land among its writes.
//
// The test records a bill as saved as soon as the page shows its receipt (the save returned).
// Afterwards: every recorded bill is in the local database with its lines; after every start no
// bill line is left without its bill; every local bill is on the backend exactly once, under the
// invoice number it holds, and no bill reached the backend without being stored locally; after a
// last sync without kills the catalogue equals the backend's. The web and network processes of a
// killed counter are waited for and killed when they linger, so none outlives its run.
//
// Needs the native build, the stand-in started with HALVO_STANDIN_TEST=1 and a display.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import Database from "better-sqlite3";
import type pg from "pg";
import { remote } from "webdriverio";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { COUNTER_TEXT as T } from "../../ui/counter/counterTexts.ts";
import { counterEnv, counterExecutable, freePort, waitForDriver } from "./driver.ts";
import { scanInPage, signIn, type ScanInPage } from "./page.ts";
import { BACK_OFFICE, control, seedId, standinDatabase } from "./standin.ts";
import { seededRandom } from "../../ui/testing/seededRandom.ts";

const KILLS = Number(process.env.HALVO_KILL_COUNT ?? 100);
const SEED = Number(process.env.HALVO_KILL_SEED ?? Date.now() % 1_000_000);
/** Waits for the real window on a busy machine; they end as soon as things happen. */
const WAIT_MS = 45_000;
/** How long the web and network processes of a killed counter may take to notice and end. */
const LEFTOVER_MS = 3_000;

const DEMO_ORG = seedId("org/demo");
/** Barcodes of the demo pharmacy's products that have stock in the small seed. */
const BARCODES = [
  "8961000000011", "8961000000028", "8961000000035", "8961000000066", "8961000000080",
  "8961000000097", "8961000000103", "8961000000127", "8961000000158", "8961000000219",
];
const CATALOGUE_TABLES = ["products", "batches", "parties", "tax_rules"] as const;

type KillPoint = "before-statement" | "after-send" | "after-answer" | "network-wait";
const STATEMENT_POINTS = ["before-statement", "after-send", "after-answer"] as const;

/** What the page hook reports, oldest first. */
type HookEvent =
  | { kind: "saved"; billId: string; provisionalNo: string }
  | { kind: "kill"; moment: KillPoint; statements: number; requests: number }
  | { kind: "done"; statements: number; requests: number };


// ---- processes ----

/** Parent pid of a live process, or null when it is gone or a zombie (nothing left but its entry). */
function parentOf(pid: number): number | null {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return fields[0] === "Z" ? null : Number(fields[1]);
  } catch {
    return null;
  }
}

function alive(pid: number): boolean {
  return parentOf(pid) !== null;
}

/** Every live descendant of `root`. */
function descendants(root: number): number[] {
  const children = new Map<number, number[]>();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const parent = parentOf(Number(entry));
    if (parent !== null) children.set(parent, [...(children.get(parent) ?? []), Number(entry)]);
  }
  const found: number[] = [];
  const walk = (pid: number) => {
    for (const child of children.get(pid) ?? []) {
      found.push(child);
      walk(child);
    }
  };
  walk(root);
  return found;
}

function commandOf(pid: number): string {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0];
  } catch {
    return "";
  }
}

const pause = (ms: number) => new Promise((wait) => setTimeout(wait, ms));

/**
 * WebKit's WebDriver on a fixed home: one driver for the whole test, one session (one counter
 * process) per run. Its user directories, and with them the database, outlive every run.
 */
class KilledCounter {
  readonly home = mkdtempSync(join(tmpdir(), "halvo-kill-"));
  private readonly printed = join(this.home, "printed");
  private driver: ChildProcess | null = null;
  private port = 0;
  browser: WebdriverIO.Browser | null = null;
  /** The counter process of the current run. */
  pid = 0;
  leftoversKilled = 0;
  leftoversEnded = 0;
  startMs: number[] = [];

  get database(): string {
    return join(this.home, "config", "com.tavrinos.desktop", "tavrinos.db");
  }

  private async ensureDriver(): Promise<void> {
    if (this.driver && this.driver.exitCode === null) return;
    this.port = await freePort();
    this.driver = spawn("WebKitWebDriver", [`--port=${this.port}`], { env: counterEnv(this.home), stdio: ["ignore", "ignore", "inherit"] });
    await waitForDriver(this.port, this.driver);
  }

  /** Starts the counter and waits for its page: the counter screen, or the sign-in form. */
  async start(): Promise<"counter" | "sign-in"> {
    const began = Date.now();
    mkdirSync(this.printed, { recursive: true });
    await this.ensureDriver();
    const browser = await remote({
      hostname: "127.0.0.1",
      port: this.port,
      path: "/",
      logLevel: "silent",
      connectionRetryCount: 0,
      capabilities: {
        "wdio:enforceWebDriverClassic": true,
        // Receipts print to files (automatic printing is on), not to a print dialog.
        "webkitgtk:browserOptions": { binary: counterExecutable(), args: ["--automation", `--print-to-pdf-dir=${this.printed}`] },
      } as WebdriverIO.Capabilities,
    });
    this.browser = browser;
    const counters = descendants(this.driver!.pid!).filter((pid) => commandOf(pid) === counterExecutable());
    if (counters.length !== 1) throw new Error(`expected one counter process under the driver, found ${counters.length}`);
    this.pid = counters[0];
    await browser.setTimeout({ script: 60_000 });
    let shown: "counter" | "sign-in" | null = null;
    await browser.waitUntil(
      async () => {
        shown = await browser.execute(
          (title) =>
            location.href === "halvo://localhost/index.html" && document.querySelector("h1")?.textContent === title
              ? "counter"
              : document.querySelector('input[autocomplete="username"]')
                ? "sign-in"
                : null,
          T.title,
        );
        return shown !== null;
      },
      { timeout: WAIT_MS, interval: 50, timeoutMsg: "the counter page did not show" },
    );
    this.startMs.push(Date.now() - began);
    return shown!;
  }

  /**
   * SIGKILL to the counter; then its web and network processes get a moment to notice their
   * parent's end and are killed when they linger. Ends the driver's session on the dead counter.
   */
  async kill(): Promise<void> {
    const children = descendants(this.pid);
    process.kill(this.pid, "SIGKILL");
    const deadline = Date.now() + LEFTOVER_MS;
    while (alive(this.pid) && Date.now() < deadline) await pause(20);
    for (const child of children) {
      while (alive(child) && Date.now() < deadline) await pause(20);
      if (alive(child)) {
        process.kill(child, "SIGKILL");
        this.leftoversKilled++;
      } else this.leftoversEnded++;
    }
    for (const pid of [this.pid, ...children]) {
      for (let i = 0; i < 100 && alive(pid); i++) await pause(20);
      if (alive(pid)) throw new Error(`process ${pid} (${commandOf(pid)}) outlived the kill`);
    }
    const browser = this.browser;
    this.browser = null;
    // The session's browser is gone: the driver answers with an error, or not at all, and
    // either way the next session starts afresh.
    await Promise.race([browser?.deleteSession().catch(() => undefined), pause(2_000)]);
  }

  async close(): Promise<void> {
    if (this.browser) {
      const children = descendants(this.pid);
      await Promise.race([this.browser.deleteSession().catch(() => undefined), pause(10_000)]);
      for (const pid of [this.pid, ...children]) {
        for (let i = 0; i < 250 && alive(pid); i++) await pause(20);
        if (alive(pid)) process.kill(pid, "SIGKILL");
      }
      this.browser = null;
    }
    if (this.driver && this.driver.exitCode === null) {
      this.driver.kill("SIGTERM");
      await new Promise((done) => this.driver!.once("exit", done));
    }
    rmSync(this.home, { recursive: true, force: true });
  }
}

// ---- the page hook ----

interface HookPlan {
  moment: KillPoint | null;
  /** The chosen call: the n-th SQL call (statement points) or backend request (network wait). */
  countdown: number;
}

/**
 * Installs (once per page) the hook that counts SQL calls, their answers and backend requests,
 * stops the page at the armed one and reports saves and the kill point. Runs in the page.
 *
 * The shell's IPC handler cannot be wrapped (the shell fixes its postMessage at document start),
 * but that fixed postMessage writes each call with JSON.stringify and reads each answer with
 * JSON.parse, looked up when it runs; the hook wraps those two. Once stopped, no call leaves the
 * page (JSON.stringify throws for it), no answer reaches the page (JSON.parse throws for it) and no
 * backend answer either (fetch never settles), so from the shell's side the page is gone at that
 * moment; the test kills the process a few milliseconds later.
 */
function installHook(): void {
  type Waiter = (events: unknown[]) => void;
  const w = window as unknown as { __kill?: unknown; fetch: typeof fetch };
  if (w.__kill) return;
  const state = {
    events: [] as unknown[],
    waiter: null as Waiter | null,
    frozen: false,
    plan: null as { moment: string | null; countdown: number } | null,
    statements: 0,
    requests: 0,
    lastCall: Date.now(),
    bills: new Map<string, string>(),
    reported: new Set<string>(),
  };
  w.__kill = state;
  const emit = (event: unknown) => {
    state.events.push(event);
    const waiter = state.waiter;
    if (waiter) {
      state.waiter = null;
      waiter(state.events.splice(0));
    }
  };
  const reached = (moment: string) => {
    const plan = state.plan;
    if (state.frozen || !plan || plan.moment !== moment || --plan.countdown > 0) return false;
    state.frozen = true;
    emit({ kind: "kill", moment, statements: state.statements, requests: state.requests });
    return true;
  };
  const stopped = () => new Error("the counter is being killed");
  // Whether the caller is the shell's handler script (not the page's own code).
  const fromShellScript = () => (new Error().stack ?? "").split("\n").slice(1, 3).some((frame) => frame.includes("user-script:"));
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  JSON.stringify = function (this: unknown, value: unknown, ...rest: unknown[]) {
    const call = value as { cmd?: unknown; args?: { query?: unknown; values?: unknown }; halvoReplyAsText?: unknown } | null;
    if (call && typeof call === "object" && "halvoReplyAsText" in call && typeof call.cmd === "string") {
      if (state.frozen) throw stopped();
      if (call.cmd.startsWith("sql|")) {
        state.statements++;
        state.lastCall = Date.now();
        if (reached("before-statement")) throw stopped();
        const query = typeof call.args?.query === "string" ? call.args.query : "";
        if (/^\s*INSERT\b[^(]*\bINTO bills\s*\(\s*id\s*,\s*org_id\s*,\s*provisional_no\b/.test(query) && Array.isArray(call.args?.values)) {
          state.bills.set(String(call.args.values[2]), String(call.args.values[0]));
        }
        // The handler posts the text as soon as this returns: the next microtask is after the send.
        if (state.plan?.moment === "after-send") queueMicrotask(() => reached("after-send"));
      }
    }
    return (stringify as (...args: unknown[]) => string).call(this, value, ...rest);
  } as typeof JSON.stringify;
  JSON.parse = function (this: unknown, text: string, ...rest: unknown[]) {
    if (fromShellScript()) {
      if (state.frozen || reached("after-answer")) throw stopped();
      state.lastCall = Date.now();
    }
    return (parse as (...args: unknown[]) => unknown).call(this, text, ...rest);
  } as typeof JSON.parse;
  const realFetch = w.fetch.bind(window);
  const never = () => new Promise<never>(() => undefined);
  w.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
    if (state.frozen) return never();
    const url = input instanceof Request ? input.url : String(input);
    if (!url.includes("/sb/")) return realFetch(input, init);
    state.requests++;
    state.lastCall = Date.now();
    const answer = realFetch(input, init);
    if (reached("network-wait")) return never();
    return answer.then(
      (response) => {
        state.lastCall = Date.now();
        return state.frozen ? never() : response;
      },
      (error: unknown) => {
        if (state.frozen) return never();
        throw error;
      },
    );
  };
  // The save returned when the page shows the bill's receipt.
  new MutationObserver(() => {
    for (const [provisionalNo, billId] of state.bills) {
      if (state.reported.has(billId)) continue;
      const shown = [...document.querySelectorAll(".receipt *")].some((node) => node.childElementCount === 0 && node.textContent === provisionalNo);
      if (shown) {
        state.reported.add(billId);
        emit({ kind: "saved", billId, provisionalNo });
      }
    }
  }).observe(document.body, { childList: true, subtree: true, characterData: true });
}

/**
 * Arms the kill point and runs the session's work in the page: `sales` scanned sales (`scan`: the
 * shared in-page scan), each saved with F9.
 */
function startWork(plan: HookPlan, barcodes: string[], placeholder: string, scan: ScanInPage): void {
  const state = (window as unknown as { __kill: { plan: HookPlan; frozen: boolean; lastCall: number; statements: number; requests: number; events: unknown[]; waiter: ((e: unknown[]) => void) | null; reported: Set<string> } }).__kill;
  state.plan = { ...plan };
  const emit = (event: unknown) => {
    state.events.push(event);
    const waiter = state.waiter;
    if (waiter) {
      state.waiter = null;
      waiter(state.events.splice(0));
    }
  };
  const sleep = (ms: number) => new Promise((wait) => setTimeout(wait, ms));
  const until = async (test: () => boolean, ms: number) => {
    const deadline = Date.now() + ms;
    while (!test() && Date.now() < deadline && !state.frozen) await sleep(25);
    return test();
  };
  const box = () => document.querySelector(`input[placeholder="${placeholder}"]`) as HTMLInputElement | null;
  const cartLines = () => document.querySelectorAll(".cart-line").length;
  void (async () => {
    for (const code of barcodes) {
      if (state.frozen) return;
      const input = box();
      if (!input) break;
      input.focus();
      // A scanner's keys, all in one task, ended by Enter.
      scan(input, code);
      if (!(await until(() => cartLines() > 0, 5_000))) continue;
      const before = state.reported.size;
      input.dispatchEvent(new KeyboardEvent("keydown", { key: "F9", bubbles: true, cancelable: true }));
      await until(() => state.reported.size > before, 8_000);
    }
    // The work is over once the page has made no call for a while (the sync after the last save
    // has ended).
    await until(() => Date.now() - state.lastCall > 700, 20_000);
    if (!state.frozen) emit({ kind: "done", statements: state.statements, requests: state.requests });
  })();
}

/** `startWork` as a page script, the in-page scan sent with it (a page script takes nothing from outside). */
const START_WORK = `(${startWork.toString()})(arguments[0], arguments[1], arguments[2], ${scanInPage.toString()});`;

/** Waits in the page for the hook's next events (at most `ms`). */
function nextEvents(ms: number, done: (events: unknown[]) => void): void {
  const state = (window as unknown as { __kill: { events: unknown[]; waiter: ((e: unknown[]) => void) | null } }).__kill;
  if (state.events.length > 0) return done(state.events.splice(0));
  state.waiter = done;
  setTimeout(() => {
    if (state.waiter === done) {
      state.waiter = null;
      done([]);
    }
  }, ms);
}

// ---- the test ----

describe("killing the real counter at any moment", () => {
  const counter = new KilledCounter();
  let admin: pg.Client;

  beforeAll(async () => {
    const health = await fetch(`${BACK_OFFICE}/__health`).then((r) => r.ok, () => false);
    if (!health) throw new Error("the stand-in does not answer (start it with HALVO_STANDIN_TEST=1 backoffice-dev/ctl.sh start)");
    await control("reset", {});
    admin = await standinDatabase();
  });

  afterAll(async () => {
    await control("reset", {}).catch(() => undefined);
    await counter.close();
    await admin?.end();
  });

  /** Orphan lines, as a reader of its own sees the database. */
  function orphanLines(): number {
    const db = new Database(counter.database, { readonly: true, fileMustExist: true });
    try {
      return (db.prepare("SELECT COUNT(*) AS n FROM bill_lines WHERE bill_id NOT IN (SELECT id FROM bills)").get() as { n: number }).n;
    } finally {
      db.close();
    }
  }

  /** Local catalogue rows: id → compared value (batches: stock and price). */
  function localCatalogue(): Record<string, Map<string, string>> {
    const db = new Database(counter.database, { readonly: true, fileMustExist: true });
    try {
      return Object.fromEntries(
        CATALOGUE_TABLES.map((table) => {
          const rows = db
            .prepare(table === "batches" ? "SELECT id, qty_remaining || '/' || sale_price_minor AS v FROM batches" : `SELECT id, '' AS v FROM ${table}`)
            .all() as { id: string; v: string }[];
          return [table, new Map(rows.map((r) => [r.id, r.v]))];
        }),
      );
    } finally {
      db.close();
    }
  }

  async function backendCatalogue(): Promise<Record<string, Map<string, string>>> {
    const tables: Record<string, Map<string, string>> = {};
    for (const table of CATALOGUE_TABLES) {
      const { rows } = await admin.query<{ id: string; v: string }>(
        table === "batches"
          ? "SELECT id::text, qty_remaining || '/' || sale_price_minor AS v FROM public.batches WHERE org_id = $1"
          : `SELECT id::text, '' AS v FROM public.${table} WHERE org_id = $1`,
        [DEMO_ORG],
      );
      tables[table] = new Map(rows.map((r) => [r.id, r.v]));
    }
    return tables;
  }

  function catalogueDifferences(local: Record<string, Map<string, string>>, remote: Record<string, Map<string, string>>): string[] {
    return CATALOGUE_TABLES.flatMap((table) =>
      [...new Set([...remote[table].keys(), ...local[table].keys()])]
        .filter((id) => remote[table].get(id) !== local[table].get(id))
        .map((id) => `${table} ${id}: local ${local[table].get(id) ?? "missing"}, backend ${remote[table].get(id) ?? "missing"}`),
    );
  }

  it(
    "loses no returned save, doubles no upload, leaves no orphan line and ends with the backend's catalogue",
    async () => {
      const started = Date.now();
      const startedAt = new Date(started - 1_000);
      const random = seededRandom(SEED);
      console.log(`kill test: ${KILLS} kills in the work, seed ${SEED} (HALVO_KILL_SEED=${SEED} replays this run)`);
      const saved = new Map<string, string>();
      const killsAt: Record<KillPoint | "idle", number> = { "before-statement": 0, "after-send": 0, "after-answer": 0, "network-wait": 0, idle: 0 };
      const workKills = () => killsAt["before-statement"] + killsAt["after-send"] + killsAt["after-answer"] + killsAt["network-wait"];
      let orphansSeen = 0;
      let opens = 0;
      let resets = 0;
      // Calls a session's work makes, as seen so far: the range the kill points are drawn from.
      let statementsSeen = 40;
      let requestsSeen = 6;

      for (let run = 0; ; run++) {
        // The test's faults from the last run end here (a held-back answer of the stand-in).
        await control("reset", {});
        const shown = await counter.start();
        const browser = counter.browser!;
        if (shown === "sign-in") await signIn(browser, { timeoutMs: WAIT_MS });
        // The counter screen shows once the store is open and its orphan sweep has run.
        orphansSeen += orphanLines();
        opens++;
        if (run === 0) {
          // The first sync after signing in brings the catalogue.
          await browser.waitUntil(
            async () => {
              try {
                const db = new Database(counter.database, { readonly: true, fileMustExist: true });
                try {
                  return (db.prepare("SELECT COUNT(*) AS n FROM batches").get() as { n: number }).n > 0;
                } finally {
                  db.close();
                }
              } catch {
                return false;
              }
            },
            { timeout: WAIT_MS * 2, interval: 250, timeoutMsg: "the catalogue never arrived" },
          );
        }
        if (workKills() >= KILLS || run >= KILLS * 3) break;

        const reset = random() < 0.2;
        if (reset) {
          await control("data-reset", {});
          resets++;
        }
        const network = random() < 0.25;
        const moment: KillPoint = network ? "network-wait" : STATEMENT_POINTS[Math.floor(random() * STATEMENT_POINTS.length)];
        const countdown = 1 + Math.floor(random() * (network ? requestsSeen : statementsSeen));
        if (network && random() < 0.5) await control("delay", { path: "/sb/*", ms: 250 });
        const sales = 1 + Math.floor(random() * 3);
        const barcodes = Array.from({ length: sales }, () => BARCODES[Math.floor(random() * BARCODES.length)]);

        await browser.execute(installHook);
        await browser.execute(START_WORK, { moment, countdown }, barcodes, T.searchPlaceholder);
        let ended = false;
        while (!ended) {
          const events = (await browser.executeAsync(nextEvents, 30_000)) as HookEvent[];
          for (const event of events) {
            if (event.kind === "saved") saved.set(event.billId, event.provisionalNo);
            else if (event.kind === "kill") {
              killsAt[event.moment]++;
              ended = true;
            } else if (event.kind === "done") {
              // The armed call never came: the run ends with a kill while idle, and later kill
              // points are drawn from the calls this run made.
              killsAt.idle++;
              statementsSeen = Math.max(10, Math.round((statementsSeen + event.statements) / 2));
              requestsSeen = Math.max(2, Math.round((requestsSeen + event.requests) / 2));
              ended = true;
            }
          }
        }
        await counter.kill();
      }

      // The last start: no kill. Its work: one more sale, whose sync uploads what waits and
      // downloads what changed.
      const browser = counter.browser!;
      await browser.execute(installHook);
      await browser.execute(START_WORK, { moment: null, countdown: 0 }, [BARCODES[0]], T.searchPlaceholder);
      for (let idle = false; !idle; ) {
        const events = (await browser.executeAsync(nextEvents, 30_000)) as HookEvent[];
        for (const event of events) {
          if (event.kind === "saved") saved.set(event.billId, event.provisionalNo);
          if (event.kind === "done") idle = true;
        }
      }

      // The next sync uploads what still waits ("Sync now" shows while bills wait).
      const waiting = () => {
        const db = new Database(counter.database, { readonly: true, fileMustExist: true });
        try {
          return (db.prepare("SELECT COUNT(*) AS n FROM bills WHERE status <> 'synced'").get() as { n: number }).n;
        } finally {
          db.close();
        }
      };
      await browser.waitUntil(
        async () => {
          if (waiting() === 0) return true;
          await browser.execute((label) => {
            const button = [...document.querySelectorAll("button")].find((b) => b.textContent === label);
            if (button && !button.disabled) button.click();
          }, T.syncNow);
          return false;
        },
        { timeout: WAIT_MS, interval: 1_000, timeoutMsg: "bills still wait after the last syncs" },
      ).catch(() => undefined);
      // The download of that sync ends after its upload.
      await pause(1_500);

      // Every bill whose save returned is there, with its lines; no line without its bill.
      const db = new Database(counter.database, { readonly: true, fileMustExist: true });
      const local = db.prepare("SELECT id, status, invoice_no FROM bills").all() as { id: string; status: string; invoice_no: string | null }[];
      const lineCounts = new Map(
        (db.prepare("SELECT bill_id, COUNT(*) AS n FROM bill_lines GROUP BY bill_id").all() as { bill_id: string; n: number }[]).map((r) => [r.bill_id, r.n]),
      );
      db.close();
      const localIds = new Set(local.map((bill) => bill.id));
      const lost = [...saved.keys()].filter((id) => !localIds.has(id) || (lineCounts.get(id) ?? 0) === 0);
      expect(lost).toEqual([]);
      expect(orphansSeen).toBe(0);
      expect(orphanLines()).toBe(0);

      // Every local bill is on the backend once, under the invoice number it holds; nothing
      // reached the backend that is not stored locally.
      const { rows: held } = await admin.query<{ client_uuid: string; invoice_no: string }>(
        "SELECT client_uuid::text, invoice_no FROM public.bills WHERE org_id = $1 AND received_at >= $2",
        [DEMO_ORG, startedAt],
      );
      const copies = new Map<string, string[]>();
      for (const bill of held) copies.set(bill.client_uuid, [...(copies.get(bill.client_uuid) ?? []), bill.invoice_no]);
      const notOnce = local
        .filter((bill) => bill.status !== "synced" || JSON.stringify(copies.get(bill.id) ?? []) !== JSON.stringify([bill.invoice_no]))
        .map((bill) => `${bill.id} ${bill.status} local ${bill.invoice_no} backend ${JSON.stringify(copies.get(bill.id) ?? [])}`);
      expect(notOnce).toEqual([]);
      const strays = [...copies.keys()].filter((id) => !localIds.has(id));
      expect(strays).toEqual([]);

      // The catalogue equals the backend's after that sync.
      const differences = catalogueDifferences(localCatalogue(), await backendCatalogue());
      expect(differences.slice(0, 10)).toEqual([]);
      expect(localCatalogue().batches.size).toBeGreaterThan(0);

      const killed = Object.values(killsAt).reduce((a, b) => a + b, 0);
      expect(workKills()).toBeGreaterThanOrEqual(KILLS);
      // The saves were seen returning: the check above had something to check.
      expect(saved.size).toBeGreaterThan(0);
      const starts = [...counter.startMs].sort((a, b) => a - b);
      console.log(
        `kill test: ${killed} kills (${Object.entries(killsAt).map(([k, n]) => `${k} ${n}`).join(", ")}), ` +
          `${resets} catalogue resets, ${saved.size} saves returned and all kept, ${local.length} bills each on the backend once, ` +
          `0 orphan lines at ${opens} opens, catalogue equal; leftover processes: ${counter.leftoversEnded} ended by themselves, ` +
          `${counter.leftoversKilled} killed; start to page median ${starts[Math.floor(starts.length / 2)]} ms; ` +
          `${((Date.now() - started) / 1000).toFixed(1)} s (seed ${SEED})`,
      );
    },
    25 * 60_000,
  );
});
