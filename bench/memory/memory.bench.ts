// Benchmark: the counter's memory and cold start against Debian's Chromium in app mode, side by
// side in one run, on the same page (signed in, counter screen shown, the benchmark shop's
// 100,000-product / 300,000-batch catalogue synced):
//   - idle PSS of the whole process tree (the sum of /proc/<pid>/smaps_rollup Pss over the
//     program's process and all its descendants)            goal: ours <= 0.6 x Chromium's
//   - PSS after 100 bills saved (scanned and saved with F9)  goal: growth <= 5 MiB
//   - cold start: from asking the driver for a session (which starts the program) to the page's
//     first contentful paint, with the user's data already in place (signed in, catalogue synced)
// and then the same figures for our shell with each WebKit setting of platform/gtk/engine_tuning
// left out, which is what that setting saves. Two more rows:
//   - counter and back office: idle PSS of each whole tree with the back office shown beside the
//     counter, like for like (the first row's Chromium shows no back office, while our tree holds
//     the prepared back-office pane)                           goal: ours <= 0.6 x Chromium's
//       ours      the counter screen prepares the pane (signed in by the hand-off); the sidebar
//                 opens the site's dashboard in it once and returns to the counter screen;
//       Chromium  the counter in its app window and, in a second app window of the same browser,
//                 the site's dashboard, signed in as the shop's user through the site's own sign-in
//                 page; WebDriver is back on the counter's window when the reading is taken. This
//                 start leaves out --enable-automation (a second launch would not hand its window
//                 to the running browser with it), and with it the automation bar.
//     Both readings count what the first row counts (below), in a cold start of each program of
//     its own; the second Chromium launch hands its window over and ends, so it is not counted
//     (the window it asked for is, in the browser's tree).
//   - a long day: our counter saves --day-bills bills (default 2,000) in one run without a
//     restart, the bills uploading to the stand-in as they would in a shop, and the tree's PSS is
//     read every 100 bills; the growth from the reading at 200 bills to the last, per 1,000 bills,
//     is what a day goes on costing after the warm-up    goal: <= 5 MiB per 1,000 bills
//
// What each side counts:
//   ours     halvo-counter and its descendants: WebKit's network process and web processes (the
//            counter pane's, and the back-office pane's, which the counter screen prepares).
//   Chromium the browser process started by chromedriver and its descendants (zygotes, renderer,
//            GPU and utility processes), plus the SQL bridge process that stands in for the SQL
//            code the shell runs inside its own process. The small Node server that serves the
//            page's files and carries the bridge calls (what the shell's URI scheme and IPC do
//            in-process) is not counted.
// Both programs are driven by their WebDriver (WebKitWebDriver, chromedriver); the drivers are
// not counted. Both run without their sandbox when the benchmark runs as root.
//
//   npx tsx bench/memory/memory.bench.ts [--bills N] [--idle SECONDS] [--variants yes|no] [--chromium yes|no]
//                                        [--fair yes|no] [--day-bills N] [--pane-shot FILE.png]
//
// --chromium no measures our shell alone (for trying a setting quickly; no ratio is printed).
// --fair no leaves out the counter-and-back-office row; --day-bills 0 leaves out the long day (at
// least 300 otherwise). --pane-shot saves a screenshot of our window while the pane is shown.
//
// Figures only; nothing passes or fails.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { createHash, X509Certificate } from "node:crypto";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { loadavg } from "node:os";
import { join, resolve } from "node:path";
import { loadSettings, repoRoot } from "../../ui/settings-define.ts";
import { argument, benchCatalogueSynced, builtFile, counterEnv, freePort, scanInPage, submitSignIn, waitForDriver } from "../lib/harness.ts";
import { BENCH_EMAIL, SIZES } from "../sync/fixture.ts";
import { startBrowserBridge } from "./browserBridge.ts";
import { saveBillsInPage, type BillsResult } from "./pageBills.ts";
import { childrenNamed, describeTree, growthByProcess, mib, pssKiB, totalKiB, treeMemory, type ProcessMemory } from "./processTree.ts";

(globalThis as Record<string, unknown>).__HALVO_SETTINGS__ = loadSettings();
const { LOCAL_DB_NAME } = await import("../../ui/data/store.ts");
const { COUNTER_TEXT } = await import("../../ui/counter/counterTexts.ts");

const { showPaneOnce, signInInSecondWindow } = await import("./backOffice.ts");

const GOALS = { ratio: 0.6, growthMiB: 5, dayGrowthMiBPer1000: 5 };
/** The long day's PSS is read every so many bills; its growth is counted from DAY_WARM_UP bills on. */
const DAY_STEP = 100;
const DAY_WARM_UP = 200;
const SYNC_WAIT_MS = 900_000;
const WARM_UP_BILLS = 10;
/** The shell's WebKit settings (platform/gtk/engine_tuning), by their --engine-tuning names. */
const ENGINE_SETTINGS = ["memory-pressure"];
const SCREEN_WAIT_MS = 120_000;
const CHROMIUM = "/usr/bin/chromium";
/** The benchmark shop's barcodes ("8960" + the product number); every 50th product is withdrawn. */
const BARCODES = Array.from({ length: 3000 }, (_, i) => i + 1)
  .filter((i) => i % 50 !== 0)
  .map((i) => `8960${String(i).padStart(9, "0")}`);
const SEARCH_BOX = `input[placeholder="${COUNTER_TEXT.searchPlaceholder}"]`;

type Browser = WebdriverIO.Browser;

interface Measured {
  label: string;
  coldMs: number | null;
  idleKiB: number;
  /** after the warm-up bills */
  warmKiB: number;
  afterKiB: number;
  idleTree: string[];
  afterTree: string[];
  /** what each process gained from the idle reading to the one after the bills */
  growthTree: string[];
  bills: BillsResult;
}

const sleep = (ms: number) => new Promise((wait) => setTimeout(wait, ms));
const load = () =>
  loadavg()
    .map((value) => value.toFixed(2))
    .join(" ");

/** `fn` as a page script: it is called with the script's first argument and the shared in-page scan. */
function pageScript(fn: (...args: never[]) => unknown): string {
  return (
    "const __name = (target) => target;" +
    `const run = (${fn.toString()});` +
    `const scan = (${scanInPage.toString()});` +
    "const done = arguments[arguments.length - 1];" +
    "run(arguments[0], scan).then(done, (error) => done({ error: String(error) }));"
  );
}

async function signIn(browser: Browser): Promise<void> {
  await submitSignIn(browser, { email: BENCH_EMAIL, timeoutMs: SCREEN_WAIT_MS });
}

/** Waits for the counter screen with the whole catalogue in the local database and no sync running. */
async function waitForCatalogue(browser: Browser, timeout: number): Promise<void> {
  await browser.waitUntil(() => benchCatalogueSynced(browser, LOCAL_DB_NAME, SIZES), {
    timeout,
    interval: 1000,
    timeoutMsg: "the counter screen never showed the whole catalogue",
  });
  await browser.$(SEARCH_BOX).waitForExist({ timeout: SCREEN_WAIT_MS });
}

async function autoPrintOff(browser: Browser): Promise<void> {
  const autoPrint = browser.$('button[role="switch"]');
  if ((await autoPrint.getAttribute("aria-checked")) === "true") await autoPrint.click();
}

/** The page's first contentful paint as a wall-clock time (ms since the epoch), or null. */
async function firstPaintAt(browser: Browser): Promise<number | null> {
  return (await browser.execute(() => {
    const entry = performance.getEntriesByName("first-contentful-paint")[0];
    return entry ? performance.timeOrigin + entry.startTime : null;
  })) as number | null;
}

/** The tree's PSS: the median of three readings a second apart (a reading is a snapshot). */
async function settledMemory(root: number, extra: number[]): Promise<{ kib: number; tree: string[]; memory: ProcessMemory[] }> {
  const readings: { kib: number; tree: string[]; memory: ProcessMemory[] }[] = [];
  for (let i = 0; i < 3; i += 1) {
    if (i > 0) await sleep(1000);
    const memory = treeMemory(root);
    for (const pid of extra) {
      const pss = pssKiB(pid);
      if (pss !== null) memory.push({ pid, name: "halvo_bench_bridge_pipe", role: "", pssKiB: pss });
    }
    readings.push({ kib: totalKiB(memory), tree: describeTree(memory), memory });
  }
  readings.sort((a, b) => a.kib - b.kib);
  return readings[1];
}

/** Saves `count` bills on the counter screen (scans and F9, in the page). */
async function saveBills(browser: Browser, label: string, count: number, first = 0): Promise<BillsResult> {
  const result = (await browser.executeAsync(pageScript(saveBillsInPage), {
    bills: count,
    linesPerBill: 3,
    barcodes: BARCODES,
    first,
    placeholder: COUNTER_TEXT.searchPlaceholder,
  })) as BillsResult | { error: string };
  if ("error" in result) throw new Error(`${label}: the bills failed: ${result.error}`);
  return result;
}

interface Opened {
  browser: Browser;
  root: number;
  extra: number[];
}

/**
 * One cold run for the counter-and-back-office row: starts the program through `open`, waits for
 * the counter screen, idles, lets `withBackOffice` bring the back office up beside the counter,
 * idles again and reads the memory.
 */
async function backOfficeRun(
  open: () => Promise<Opened>,
  withBackOffice: (browser: Browser, started: number) => Promise<void>,
  idleMs: number,
): Promise<{ kib: number; tree: string[] }> {
  const started = Date.now();
  const { browser, root, extra } = await open();
  try {
    await browser.$(SEARCH_BOX).waitForExist({ timeout: SCREEN_WAIT_MS });
    await sleep(idleMs);
    await withBackOffice(browser, started);
    await sleep(idleMs);
    const idle = await settledMemory(root, extra);
    return { kib: idle.kib, tree: idle.tree };
  } finally {
    await browser.deleteSession().catch(() => undefined);
    await waitForExit(root);
  }
}

interface LongDay {
  /** [bills saved so far, tree PSS in KiB], from 0 bills on */
  readings: [number, number][];
  /** at each reading: each process's PSS (by name, largest first) and the page's element count */
  details: { processes: ProcessMemory[]; elements: number | null }[];
  ms: number;
  lastTree: string[];
  /** why the day stopped before its last bill, if it did */
  error?: string;
}

/**
 * The long day: one cold start of our counter, then `bills` bills without a restart, the tree's PSS
 * read before the first and after every DAY_STEP.
 */
async function longDay(open: () => Promise<Opened>, bills: number, idleMs: number): Promise<LongDay> {
  const { browser, root, extra } = await open();
  try {
    await browser.setTimeout({ script: 900_000 });
    await browser.$(SEARCH_BOX).waitForExist({ timeout: SCREEN_WAIT_MS });
    await sleep(idleMs);
    const elements = async () =>
      (await browser.execute(() => document.getElementsByTagName("*").length).catch(() => null)) as number | null;
    const first = await settledMemory(root, extra);
    const readings: [number, number][] = [[0, first.kib]];
    const details: LongDay["details"] = [{ processes: first.memory, elements: await elements() }];
    let ms = 0;
    let last: string[] = [];
    try {
      for (let saved = 0; saved < bills; ) {
        // The day goes on through the catalogue (each call would start again at its first code
        // and sell the first products out).
        const result = await saveBills(browser, "the long day", Math.min(DAY_STEP, bills - saved), saved * 3);
        saved += result.saved;
        ms += result.ms;
        const reading = await settledMemory(root, extra);
        readings.push([saved, reading.kib]);
        details.push({ processes: reading.memory, elements: await elements() });
        last = reading.tree;
      }
    } catch (error) {
      return { readings, details, ms, lastTree: last, error: error instanceof Error ? error.message : String(error) };
    }
    return { readings, details, ms, lastTree: last };
  } finally {
    await browser.deleteSession().catch(() => undefined);
    await waitForExit(root);
  }
}

/**
 * One measured cold run: starts the program through `open` (a new session), waits for the
 * signed-in counter screen, idles, reads the memory, saves the bills, reads it again.
 */
async function measuredRun(
  label: string,
  open: () => Promise<Opened>,
  options: { bills: number; idleMs: number },
): Promise<Measured> {
  const asked = Date.now();
  const { browser, root, extra } = await open();
  try {
    await browser.setTimeout({ script: 900_000 });
    await browser.$(SEARCH_BOX).waitForExist({ timeout: SCREEN_WAIT_MS });
    const painted = await firstPaintAt(browser);
    await sleep(options.idleMs); // the start's sync run and the page's settling
    const idle = await settledMemory(root, extra);
    const save = (count: number) => saveBills(browser, label, count);
    // The first bills warm the page up (code paths compiled, caches filled); the growth over the
    // rest is what a day of bills costs.
    const warmUp = await save(WARM_UP_BILLS);
    await sleep(options.idleMs / 2);
    const warm = await settledMemory(root, extra);
    const rest = await save(options.bills - WARM_UP_BILLS);
    const bills = { saved: warmUp.saved + rest.saved, ms: warmUp.ms + rest.ms };
    await sleep(options.idleMs); // the uploads that follow the saves
    const after = await settledMemory(root, extra);
    return {
      label,
      coldMs: painted === null ? null : painted - asked,
      idleKiB: idle.kib,
      warmKiB: warm.kib,
      afterKiB: after.kib,
      idleTree: idle.tree,
      afterTree: after.tree,
      growthTree: growthByProcess(idle.memory, after.memory),
      bills,
    };
  } finally {
    await browser.deleteSession().catch(() => undefined);
  }
}

async function waitForExit(pid: number): Promise<void> {
  for (let i = 0; i < 150 && existsSync(`/proc/${pid}`); i += 1) await sleep(100);
}

function findFile(dir: string, name: string): string | null {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) {
      const found = findFile(path, name);
      if (found) return found;
    } else if (entry.name === name) return path;
  }
  return null;
}

/** The base64 SHA-256 of the certificate's public key, as Chromium's SPKI allow-list takes it. */
function spkiHash(pemFile: string): string {
  const key = new X509Certificate(readFileSync(pemFile)).publicKey.export({ type: "spki", format: "der" });
  return createHash("sha256").update(key).digest("base64");
}

async function startDriver(command: string, env: NodeJS.ProcessEnv): Promise<{ driver: ChildProcess; port: number }> {
  const port = await freePort();
  const driver = spawn(command, [`--port=${port}`], { env, stdio: ["ignore", "ignore", "inherit"] });
  await waitForDriver(port, driver);
  return { driver, port };
}

async function findChild(parent: number, name: string): Promise<number> {
  for (let i = 0; i < 100; i += 1) {
    const [pid] = childrenNamed(parent, name);
    if (pid) return pid;
    await sleep(100);
  }
  throw new Error(`no ${name} process under the driver`);
}

function report(ours: Measured, chromium: Measured, variants: Measured[]): void {
  const ratio = ours.idleKiB / chromium.idleKiB;
  const afterRatio = ours.afterKiB / chromium.afterKiB;
  const growth = mib(ours.afterKiB - ours.idleKiB);
  const cold = (m: Measured) => (m.coldMs === null ? "n/a (no paint timing)" : `${m.coldMs.toFixed(0)} ms`);
  const fmt = (kib: number) => `${mib(kib).toFixed(1)} MiB`;
  console.log(`  load average (1, 5, 15 min) at the end: ${load()}`);
  console.log(`  idle PSS:        ours ${fmt(ours.idleKiB)}, Chromium ${fmt(chromium.idleKiB)}, ratio ${ratio.toFixed(2)} ` +
    `(goal <= ${GOALS.ratio}: ${ratio <= GOALS.ratio ? "met" : "NOT met"})`);
  console.log(`  after ${ours.bills.saved} bills:  ours ${fmt(ours.afterKiB)}, Chromium ${fmt(chromium.afterKiB)}, ratio ${afterRatio.toFixed(2)}`);
  const steady = (m: Measured) => mib(m.afterKiB - m.warmKiB);
  console.log(`  growth over ${ours.bills.saved} bills: ours ${growth.toFixed(1)} MiB (goal <= ${GOALS.growthMiB} MiB: ` +
    `${growth <= GOALS.growthMiB ? "met" : "NOT met"}), Chromium ${mib(chromium.afterKiB - chromium.idleKiB).toFixed(1)} MiB`);
  console.log(`  growth over the ${ours.bills.saved - WARM_UP_BILLS} bills after the first ${WARM_UP_BILLS}: ours ${steady(ours).toFixed(1)} MiB ` +
    `(goal <= ${GOALS.growthMiB} MiB: ${steady(ours) <= GOALS.growthMiB ? "met" : "NOT met"}), Chromium ${steady(chromium).toFixed(1)} MiB`);
  const coldRatio = ours.coldMs !== null && chromium.coldMs ? ` , ratio ${(ours.coldMs / chromium.coldMs).toFixed(2)}` : "";
  console.log(`  cold start to first contentful paint: ours ${cold(ours)}, Chromium ${cold(chromium)}${coldRatio}`);
  console.log(`  bills saved in: ours ${(ours.bills.ms / 1000).toFixed(1)} s, Chromium ${(chromium.bills.ms / 1000).toFixed(1)} s`);
  for (const m of [ours, chromium]) {
    console.log(`  ${m.label}, idle: ${m.idleTree.join("; ")}`);
    console.log(`  ${m.label}, after the bills: ${m.afterTree.join("; ")}`);
    console.log(`  ${m.label}, growth by process: ${m.growthTree.join("; ")}`);
  }
  if (variants.length === 0) return;
  const nones = variants.filter((v) => v.label.endsWith("none"));
  const mean = (values: number[]) => values.reduce((sum, value) => sum + value, 0) / values.length;
  const noneIdle = mean(nones.map((v) => v.idleKiB));
  const noneAfter = mean(nones.map((v) => v.afterKiB));
  console.log("  WebKit settings (our shell, this run; saving = the mean of the runs without any setting minus the run with it):");
  for (const v of [ours, ...variants]) {
    const saved = nones.length && !nones.includes(v) ? `; saves ${fmt(noneIdle - v.idleKiB)} idle, ${fmt(noneAfter - v.afterKiB)} after the bills` : "";
    console.log(`    ${v.label}: idle ${fmt(v.idleKiB)}, after ${fmt(v.afterKiB)}, growth ${fmt(v.afterKiB - v.idleKiB)} ` +
      `(${fmt(v.afterKiB - v.warmKiB)} after the warm-up), cold start ${cold(v)}${saved}`);
  }
}

const fmtMiB = (kib: number) => `${mib(kib).toFixed(1)} MiB`;
const met = (ok: boolean) => (ok ? "met" : "NOT met");

/** The counter-and-back-office row: each side's idle tree with the back office shown. */
function reportBackOffice(ours: { kib: number; tree: string[] }, chromium: { kib: number; tree: string[] }): void {
  const ratio = ours.kib / chromium.kib;
  console.log(`  load average (1, 5, 15 min) now: ${load()}`);
  console.log(`  idle PSS with the back office: ours ${fmtMiB(ours.kib)} (pane prepared, shown once, back at the counter), ` +
    `Chromium ${fmtMiB(chromium.kib)} (counter window and the signed-in back office in a second app window), ` +
    `ratio ${ratio.toFixed(2)} (goal <= ${GOALS.ratio}: ${met(ratio <= GOALS.ratio)})`);
  console.log(`  ours with the back office, idle: ${ours.tree.join("; ")}`);
  console.log(`  Chromium with the back office, idle: ${chromium.tree.join("; ")}`);
}

/** The least-squares slope of `points`, in y per x. */
function slope(points: [number, number][]): number {
  const n = points.length;
  const mx = points.reduce((sum, [x]) => sum + x, 0) / n;
  const my = points.reduce((sum, [, y]) => sum + y, 0) / n;
  const sxy = points.reduce((sum, [x, y]) => sum + (x - mx) * (y - my), 0);
  const sxx = points.reduce((sum, [x]) => sum + (x - mx) ** 2, 0);
  return sxx === 0 ? 0 : sxy / sxx;
}

/** The long day: the table of readings and the growth after the warm-up, per 1,000 bills. */
function reportLongDay(day: LongDay): void {
  if (day.error) console.log(`  the long day stopped after ${day.readings[day.readings.length - 1][0]} bills: ${day.error}`);
  const [lastBills, lastKiB] = day.readings[day.readings.length - 1];
  if (lastBills <= DAY_WARM_UP) {
    console.log(`  the long day's readings (bills, PSS MiB): ${day.readings.map(([bills, kib]) => `${bills} ${mib(kib).toFixed(1)}`).join("; ")}`);
    return;
  }
  const base = day.readings.find(([bills]) => bills === DAY_WARM_UP) ?? day.readings[1];
  const perThousand = (mib(lastKiB - base[1]) / (lastBills - base[0])) * 1000;
  const fitted = slope(day.readings.filter(([bills]) => bills >= base[0]).map(([bills, kib]) => [bills, mib(kib)])) * 1000;
  const n = (value: number) => value.toLocaleString("en");
  console.log(`  load average (1, 5, 15 min) now: ${load()}`);
  console.log(`  a long day, ${n(lastBills)} bills of 3 lines in one run without a restart (ours): ` +
    `growth over bills ${n(base[0] + 1)}-${n(lastBills)} ${perThousand.toFixed(1)} MiB per 1,000 bills ` +
    `(goal <= ${GOALS.dayGrowthMiBPer1000} MiB: ${met(perThousand <= GOALS.dayGrowthMiBPer1000)}); ` +
    `${fmtMiB(base[1])} at ${n(base[0])} bills, ${fmtMiB(lastKiB)} at ${n(lastBills)}, ${fmtMiB(day.readings[0][1])} before the first; ` +
    `least-squares slope from ${n(base[0])} bills on ${fitted.toFixed(1)} MiB per 1,000 bills; ` +
    `${(day.ms / lastBills).toFixed(0)} ms per bill (${(day.ms / 1000).toFixed(0)} s of saving)`);
  // Each process's share beside the total (the web, UI and network processes), and the page's
  // element count: where a growth sits, and whether the page keeps anything it draws.
  const names = [...new Set(day.details.flatMap((d) => d.processes.map((p) => p.name)))];
  const byName = (processes: ProcessMemory[], name: string) =>
    processes.filter((p) => p.name === name).reduce((sum, p) => sum + p.pssKiB, 0);
  const baseDetail = day.details[day.readings.indexOf(base)];
  const lastDetail = day.details[day.readings.length - 1];
  if (baseDetail && lastDetail) {
    const signed = (kib: number) => `${kib >= 0 ? "+" : "-"}${mib(Math.abs(kib)).toFixed(1)} MiB`;
    console.log(`  growth over bills ${n(base[0] + 1)}-${n(lastBills)} by process: ` +
      names.map((name) => `${name} ${signed(byName(lastDetail.processes, name) - byName(baseDetail.processes, name))}`).join("; "));
  }
  // The day sells each of the benchmark's products once in its first round through the codes; the
  // catalogue pages those sales read come into the SQL bridge's page cache (bounded by its size)
  // only then. The growth over the later rounds is what goes on once that cache holds the day's
  // products: the figure that tells a cache filling from a leak.
  const round = Math.ceil(BARCODES.length / 3);
  const second = day.readings.find(([bills]) => bills >= round);
  if (second && lastBills - second[0] >= 3 * DAY_STEP) {
    const later = slope(day.readings.filter(([bills]) => bills >= second[0]).map(([bills, kib]) => [bills, mib(kib)])) * 1000;
    console.log(`  after the first round through the day's ${n(BARCODES.length)} products (${n(round)} bills), over bills ` +
      `${n(second[0] + 1)}-${n(lastBills)}: ${((mib(lastKiB - second[1]) / (lastBills - second[0])) * 1000).toFixed(1)} MiB per 1,000 bills ` +
      `(least-squares slope ${later.toFixed(1)})`);
  }
  console.log(`      bills   PSS MiB   ${names.map((name) => name.padStart(18)).join(" ")}   elements`);
  day.readings.forEach(([bills, kib], i) => {
    const detail = day.details[i];
    const parts = names.map((name) => (detail ? mib(byName(detail.processes, name)).toFixed(1) : "").padStart(18));
    console.log(`    ${n(bills).padStart(7)}   ${mib(kib).toFixed(1).padStart(7)}   ${parts.join(" ")}   ${String(detail?.elements ?? "").padStart(8)}`);
  });
  console.log(`  ours after the long day: ${day.lastTree.join("; ")}`);
}

/** Our shell's figures alone, without a browser beside it. */
function reportAlone(ours: Measured): void {
  const fmt = (kib: number) => `${mib(kib).toFixed(1)} MiB`;
  const growth = mib(ours.afterKiB - ours.idleKiB);
  console.log(`  load average (1, 5, 15 min) at the end: ${load()}`);
  console.log(`  ours alone: idle ${fmt(ours.idleKiB)}, after ${ours.bills.saved} bills ${fmt(ours.afterKiB)}, ` +
    `growth ${growth.toFixed(1)} MiB (goal <= ${GOALS.growthMiB} MiB: ${growth <= GOALS.growthMiB ? "met" : "NOT met"}), ` +
    `${fmt(ours.afterKiB - ours.warmKiB)} after the first ${WARM_UP_BILLS}; bills saved in ${(ours.bills.ms / 1000).toFixed(1)} s; ` +
    `cold start ${ours.coldMs === null ? "n/a" : `${ours.coldMs.toFixed(0)} ms`}`);
  console.log(`  ours, idle: ${ours.idleTree.join("; ")}`);
  console.log(`  ours, after the bills: ${ours.afterTree.join("; ")}`);
  console.log(`  ours, growth by process: ${ours.growthTree.join("; ")}`);
}

async function main(): Promise<void> {
  const benchStarted = Date.now();
  const bills = Math.max(Number(argument("bills", "100")), WARM_UP_BILLS + 1);
  const idleMs = Number(argument("idle", "20")) * 1000;
  const withVariants = argument("variants", "yes") === "yes";
  const withChromium = argument("chromium", "yes") === "yes";
  const withBackOffice = argument("fair", "yes") === "yes" && withChromium;
  const dayBills = Number(argument("day-bills", "2000"));
  if (!Number.isInteger(dayBills) || (dayBills !== 0 && dayBills < DAY_WARM_UP + DAY_STEP)) {
    throw new Error(`--day-bills takes 0 (no long day) or a whole number from ${DAY_WARM_UP + DAY_STEP} on`);
  }
  const paneShot = argument("pane-shot", "");
  const executable = builtFile("halvo-counter");
  const bridgeExecutable = builtFile("halvo_bench_bridge_pipe");
  if (!executable || !bridgeExecutable) throw new Error("halvo-counter or halvo_bench_bridge_pipe is not built (make build)");
  if (!existsSync(CHROMIUM)) throw new Error("Chromium is not installed (scripts/setup.sh --bench)");
  const distDir = resolve(repoRoot, "ui/dist");
  const certificate = resolve(repoRoot, ".local/dev/tls/cert.pem");
  const version = (JSON.parse(readFileSync(resolve(repoRoot, "package.json"), "utf8")) as { version: string }).version;
  const asRoot = process.getuid?.() === 0;
  const work = mkdtempSync(join(process.env.HALVO_BUILD_DIR ?? resolve(repoRoot, "build"), "halvo-bench-memory-"));
  const { remote } = await import("webdriverio");
  const started: ChildProcess[] = [];
  try {
    // ---- our shell: the first run signs in and syncs the catalogue; then the measured cold runs ----
    const home = join(work, "counter");
    const webkit = await startDriver("WebKitWebDriver", counterEnv(home));
    started.push(webkit.driver);
    const openShell = async (args: string[]) => {
      const browser = await remote({
        hostname: "127.0.0.1",
        port: webkit.port,
        path: "/",
        logLevel: "error",
        capabilities: {
          "wdio:enforceWebDriverClassic": true,
          "webkitgtk:browserOptions": { binary: executable, args: ["--automation", ...args] },
        } as never,
      });
      const root = await findChild(webkit.driver.pid!, "halvo-counter");
      return { browser, root, extra: [] };
    };
    // The same program right after its first full sync, before any restart: what the download
    // leaves behind in the processes (a shop sells on from here without restarting).
    let afterFirstSync: { kib: number; tree: string[] } | null = null;
    {
      const syncStarted = Date.now();
      const { browser, root } = await openShell([]);
      try {
        await signIn(browser);
        await waitForCatalogue(browser, SYNC_WAIT_MS);
        await autoPrintOff(browser);
        await sleep(5000); // the rest of the first run (customers, balances)
        await sleep(idleMs);
        afterFirstSync = await settledMemory(root, []);
      } finally {
        await browser.deleteSession().catch(() => undefined);
      }
      await waitForExit(root);
      console.log(
        `memory and cold start, ${SIZES.products.toLocaleString("en")} products / ${SIZES.batches.toLocaleString("en")} batches synced ` +
          `by the counter in ${((Date.now() - syncStarted) / 1000).toFixed(0)} s; ${bills} bills of 3 lines; ${idleMs / 1000} s idle ` +
          `before each reading; load average at the start: ${load()}`,
      );
    }
    // Chromium's SQL bridge gets a copy of the database the counter has just synced.
    const database = findFile(join(home, "config"), "tavrinos.db");
    if (!database) throw new Error("the counter's database was not found");
    const bridgeConfig = join(work, "bridge-config");
    mkdirSync(bridgeConfig, { recursive: true });
    for (const name of readdirSync(resolve(database, ".."))) {
      if (name.startsWith("tavrinos.db")) copyFileSync(resolve(database, "..", name), join(bridgeConfig, name));
    }

    if (afterFirstSync) {
      console.log(`  after the first sync, before a restart: ours ${mib(afterFirstSync.kib).toFixed(1)} MiB (${afterFirstSync.tree.join("; ")})`);
    }
    const ours = await measuredRun("ours", () => openShell([]), { bills, idleMs });
    const oursWithBackOffice = withBackOffice
      ? await backOfficeRun(
          () => openShell([]),
          (browser, started) =>
            showPaneOnce(browser, started, paneShot ? () => execFileSync("import", ["-window", "root", paneShot]) : undefined),
          idleMs,
        )
      : null;
    const day = dayBills > 0 ? await longDay(() => openShell([]), dayBills, idleMs) : null;
    if (!withChromium) {
      reportAlone(ours);
      if (day) reportLongDay(day);
      return;
    }

    // ---- Chromium in app mode, the same page through the bridge server ----
    const bridge = await startBrowserBridge({ distDir, configDir: bridgeConfig, bridgeExecutable, identity: { name: "Halvo Counter", version } });
    let chromium: Measured;
    let chromiumWithBackOffice: { kib: number; tree: string[] } | null = null;
    try {
      const chromeDriver = await startDriver("chromedriver", { ...process.env, HOME: join(work, "chromium-home") });
      started.push(chromeDriver.driver);
      const profile = join(work, "chromium-profile");
      const chromiumArgs = [
        `--user-data-dir=${profile}`,
        // Trust exactly the stand-in's certificate (by its key), as the shell trusts exactly it.
        `--ignore-certificate-errors-spki-list=${spkiHash(certificate)}`,
        "--no-first-run",
        "--password-store=basic",
        "--window-size=1280,800",
        ...(asRoot ? ["--no-sandbox"] : []),
      ];
      // `handOver`: without --enable-automation, which keeps a second launch on the same profile
      // from handing its window to the running browser (the second app window of the back-office
      // row); it also leaves out the "controlled by automated test software" bar.
      const openChromium = async ({ handOver = false } = {}) => {
        const browser = await remote({
          hostname: "127.0.0.1",
          port: chromeDriver.port,
          path: "/",
          logLevel: "error",
          capabilities: {
            browserName: "chrome",
            "wdio:enforceWebDriverClassic": true,
            "goog:chromeOptions": {
              binary: CHROMIUM,
              args: [`--app=${bridge.url}`, ...chromiumArgs],
              ...(handOver ? { excludeSwitches: ["enable-automation"] } : {}),
            },
          } as never,
        });
        const root = await findChild(chromeDriver.driver.pid!, "chromium");
        return { browser, root, extra: [bridge.bridgePid] };
      };
      {
        const { browser, root } = await openChromium();
        try {
          await signIn(browser);
          await waitForCatalogue(browser, SCREEN_WAIT_MS);
          await autoPrintOff(browser);
          await sleep(5000);
        } finally {
          await browser.deleteSession().catch(() => undefined);
        }
        await waitForExit(root);
      }
      chromium = await measuredRun("Chromium", () => openChromium(), { bills, idleMs });
      if (withBackOffice) {
        chromiumWithBackOffice = await backOfficeRun(
          () => openChromium({ handOver: true }),
          (browser) => signInInSecondWindow(browser, { binary: CHROMIUM, args: chromiumArgs, email: BENCH_EMAIL }),
          idleMs,
        );
      }
    } finally {
      await bridge.close();
    }

    // ---- what each WebKit setting saves: the shell without any, and with each alone ----
    const variants: Measured[] = [];
    if (withVariants) {
      // Without any setting, each setting alone (when there are several), every setting again and
      // without any again: the two readings of each show how far one run strays from the next.
      const alone = ENGINE_SETTINGS.length > 1 ? ENGINE_SETTINGS : [];
      for (const tuning of ["none", ...alone, "all", "none"]) {
        const args = tuning === "all" ? [] : [`--engine-tuning=${tuning}`];
        const label = tuning === "all" ? "ours again, every setting" : `ours, --engine-tuning=${tuning}`;
        variants.push(await measuredRun(label, () => openShell(args), { bills, idleMs }));
      }
    }
    report(ours, chromium, variants);
    if (oursWithBackOffice && chromiumWithBackOffice) reportBackOffice(oursWithBackOffice, chromiumWithBackOffice);
    if (day) reportLongDay(day);
    console.log(`  the memory benchmark took ${((Date.now() - benchStarted) / 60_000).toFixed(1)} min`);
  } finally {
    for (const child of started) if (child.exitCode === null) child.kill("SIGTERM");
    await sleep(2000);
    rmSync(work, { recursive: true, force: true });
  }
}

await main().catch((error: unknown) => {
  console.log(`memory benchmark: ${error instanceof Error ? error.message : String(error)}`);
  process.exitCode = 1;
});
