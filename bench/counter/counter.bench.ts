// Benchmark: the counter screen in the real window (halvo-counter under WebKit's WebDriver) with
// the benchmark shop's catalogue synced by the counter itself (100,000 products, 300,000 batches):
//   (a) keystroke to the result list painted, after the 150 ms wait   goal p95 <= 16 ms (one frame)
//   (b) a scanner's Enter to the new cart line painted                goal p95 <= 12 ms
//       in the page, and with real keys through the X server (./realScan.ts), where the whole
//       scan must also end within the scanner's own sending time + 12 ms
//   (d) the same for a pack's GS1 code (GTIN, expiry, batch, serial)  goal p95 within 2 ms of (b)
//   (c) F9 to the emptied cart painted, for a 10-line bill             goal p95 <= 40 ms
// Beside each, in the same run: the same look-up straight through the shell's SQL bridge (no
// screen), and one bare frame (a DOM change to the next animation frame), the floor of any paint;
// each row gives its p95 as a ratio to its baseline's. The screen is told it is offline while
// measuring, so no sync run shares the page's thread.
//
//   npx tsx bench/counter/counter.bench.ts [--rounds N] [--saves N] [--real-scans N]
//
// Figures only; nothing passes or fails.
import { resolve } from "node:path";
import { loadSettings, repoRoot } from "../../ui/settings-define.ts";
import { argument, benchCatalogueSynced, builtFile, counterEnv, openCounter, scanInPage, setOnline, submitSignIn } from "../lib/harness.ts";
import { BENCH_EMAIL, SIZES } from "../sync/fixture.ts";
import { counterTimingsInPage, type CounterTimings } from "./pageCounter.ts";
import { bareKeyTimes, realScanTimes, type RealScanTimes } from "./realScan.ts";

(globalThis as Record<string, unknown>).__HALVO_SETTINGS__ = loadSettings();
(globalThis as Record<string, unknown>).WebSocket ??= class NoWebSocket {};
const { BARCODE_PRODUCTS_SQL, LOCAL_DB_NAME, PRODUCT_SEARCH_SQL, containsPattern, indexPhrase } = await import("../../ui/data/store.ts");
/** The search statement's values for a text, as searchProducts builds them. */
const searchValues = (text: string) => [containsPattern(text), text, indexPhrase(text)];
const { percentiles } = await import("../sql/pageSearch.ts");
const { COUNTER_TEXT } = await import("../../ui/counter/counterTexts.ts");
const { GTIN_PRODUCT_SQL, gtinBarcodeForms } = await import("../../ui/data/gtinLookup.ts");
const { GROUP_SEPARATOR, hasValidCheckDigit } = await import("../../ui/counter/gs1.ts");

const GOALS = { search: 16, scan: 12, save: 40 };
/** Real-key scans recorded (after REAL_SCAN_WARM_UP unrecorded ones). */
const REAL_SCAN_WARM_UP = 5;
/** A GS1 scan's p95 may exceed the plain scan's by this much. */
const GS1_GOAL_MARGIN_MS = 2;
/** The screen's wait after the last keystroke, part of (a) as measured; the goal is for what follows it. */
const SEARCH_WAIT_MS = 150;
const SYNC_WAIT_MS = 600_000;
/** Texts a cashier types: parts of names, salts and numbers, 2 to 4 characters. */
const TEXTS = ["me", "tab", "salt", "500", "12", "be", "di", "777", "lt 2", "9"];
/** The benchmark shop's barcodes ("8960" + the product number); every 50th product is withdrawn. */
const BARCODES = Array.from({ length: 3000 }, (_, i) => i + 1)
  .filter((i) => i % 50 !== 0)
  .map((i) => `8960${String(i).padStart(9, "0")}`);

/**
 * Packs of the benchmark shop's products whose barcode is a valid EAN-13 (about one in ten): the GS1
 * code a DataMatrix on the pack holds, with the product's third batch (its latest-expiring, so the
 * scanned batch is not the one first expiry would take; product n has batches 3n-2 to 3n, "B" and
 * seven digits; every 97th batch is inactive), and the GTIN look-up's values.
 */
const PACKS = BARCODES.filter(hasValidCheckDigit)
  .map((barcode) => ({ barcode, product: Number(barcode.slice(4)) }))
  .filter(({ product }) => (3 * product) % 97 !== 0)
  .map(({ barcode, product }) => ({
    code:
      "]d2" + "01" + "0" + barcode + "17" + "301231" + "10" + `B${String(3 * product).padStart(7, "0")}` + GROUP_SEPARATOR +
      "21" + `SN${product}`,
    values: [0, 1, 2, 3].map((i) => gtinBarcodeForms(`0${barcode}`)[i] ?? null),
  }));

function pageScript(): string {
  return (
    "const __name = (target) => target;" +
    `const run = (${counterTimingsInPage.toString()});` +
    `const scan = (${scanInPage.toString()});` +
    "const done = arguments[arguments.length - 1];" +
    "run(arguments[0], scan).then(done, (error) => done({ error: String(error) }));"
  );
}

/** A row: its percentiles, its goal's verdict, and its p95 as a ratio to the baseline's p95. */
function line(label: string, ms: number[], goal?: number, baseline?: number[]): string {
  const { p50, p95, max } = percentiles(ms);
  const verdict = goal === undefined ? "" : ` (goal p95 <= ${goal} ms: ${p95 <= goal ? "met" : "NOT met"})`;
  const base = baseline === undefined ? 0 : percentiles(baseline).p95;
  const ratio = base > 0 ? `, ${(p95 / base).toFixed(2)} x the baseline's p95` : "";
  return `  ${label}: p50 ${p50.toFixed(1)} ms, p95 ${p95.toFixed(1)} ms, max ${max.toFixed(1)} ms, n ${ms.length}${ratio}${verdict}`;
}

/** Where a real-key burst's time goes: the scanner's pace, and how far the page fell behind it. */
function printKeyDetails(indent: string, times: RealScanTimes): void {
  console.log(line(`${indent} the scanner's own sending time (first key to Enter, as sent)`, times.sending));
  console.log(line(`${indent} the page's delay in handling the Enter after it was sent`, times.enterLag));
  console.log(line(`${indent} the same for the burst's first key`, times.firstLag));
  console.log(line(`${indent} the page's own work per key (its keydown to the end of its input's handling)`, times.keyWork));
  console.log(line(`${indent} the same to the page's next task (what WebKit did for the key, its paint, included)`, times.keyTurn));
}

/** A counter started under WebKit's WebDriver. */
type Session = Awaited<ReturnType<typeof openCounter>>;

/**
 * The counter signed in as the benchmark shop, its first sync done, offline and without automatic
 * printing, so that no sync run or print shares the page's thread; `env` names the program's
 * environment (the default: the benchmark's own).
 */
async function signedInCounter(executable: string, env?: (home: string) => NodeJS.ProcessEnv): Promise<{ session: Session; syncS: number }> {
  const session = await openCounter({
    binary: executable,
    homeParent: process.env.HALVO_BUILD_DIR ?? resolve(repoRoot, "build"),
    driverOutput: "ignore",
    ...(env ? { env } : {}),
  });
  const { browser } = session;
  try {
    await browser.setTimeout({ script: 900_000 });
    await submitSignIn(browser, { email: BENCH_EMAIL, timeoutMs: 60_000 });
    // The counter's own first sync brings the catalogue; wait for all of it and for the run's end.
    const started = Date.now();
    await browser.waitUntil(() => benchCatalogueSynced(browser, LOCAL_DB_NAME, SIZES), {
      timeout: SYNC_WAIT_MS,
      interval: 1000,
      timeoutMsg: "the catalogue never finished syncing",
    });
    await browser.pause(5000); // the rest of the first run (customers, balances, the reload)
    const syncS = (Date.now() - started) / 1000;
    const autoPrint = browser.$('button[role="switch"]');
    if ((await autoPrint.getAttribute("aria-checked")) === "true") await autoPrint.click();
    await setOnline(browser, false);
    await browser.pause(1000);
    return { session, syncS };
  } catch (error) {
    await session.close();
    throw error;
  }
}

/** The real-key rows: the counter's figures beside the bare window's, both in one rendering mode. */
function printRealScan(mode: string, real: RealScanTimes, floor: RealScanTimes | null, scans: number, digits: number): void {
  const wholeGoal = Math.round((percentiles(real.sending).p95 + GOALS.scan) * 10) / 10;
  console.log(`  (b) scan with real keys (XTest, ${digits} digits and Enter, a key every 5 ms), ${scans} scans into the search box; ${mode}`);
  console.log("      key times as the display server took them in, brought to the page's clock by the run's quickest first key");
  console.log(line("    the Enter as sent to the line painted", real.afterEnter, GOALS.scan, floor?.afterEnter));
  console.log(line(`    the whole scan, first key as sent to the line painted; goal: the sending time's p95 + ${GOALS.scan} ms`, real.whole, wholeGoal, floor?.whole));
  printKeyDetails("   ", real);
  if (floor) {
    console.log("    baseline: the same bursts into a bare WebKit window that adds a line at each Enter (halvo_bare_webkit keys)");
    console.log(line("      the Enter as sent to the line painted", floor.afterEnter));
    console.log(line("      the whole scan", floor.whole));
    printKeyDetails("     ", floor);
  }
}

async function main(): Promise<void> {
  const rounds = Number(argument("rounds", "5"));
  const saves = Number(argument("saves", "20"));
  const realScans = Number(argument("real-scans", "50"));
  const executable = builtFile("halvo-counter");
  if (!executable) throw new Error("halvo-counter is not built (make build)");
  const bare = builtFile("halvo_bare_webkit");
  const codes = BARCODES.slice(-500);
  const dist = resolve(repoRoot, "ui/dist");

  const { session, syncS } = await signedInCounter(executable);
  const { browser } = session;
  let result: CounterTimings;
  let real: RealScanTimes | null = null;
  let floor: RealScanTimes | null = null;
  try {
    console.log(
      `counter screen, ${SIZES.products.toLocaleString("en")} products / ${SIZES.batches.toLocaleString("en")} batches ` +
        `synced by the counter in ${syncS.toFixed(0)} s; ${TEXTS.length} texts x ${rounds} rounds, ` +
        `${saves} bills of 10 lines (after a warm-up)`,
    );
    const inPage = (await browser.executeAsync(pageScript(), {
      texts: TEXTS,
      textValues: TEXTS.map(searchValues),
      barcodes: BARCODES,
      barcodeValues: BARCODES.map((code) => [code]),
      barcodeSql: BARCODE_PRODUCTS_SQL,
      gs1Codes: PACKS.map((p) => p.code),
      gs1Values: PACKS.map((p) => p.values),
      gtinSql: GTIN_PRODUCT_SQL,
      rounds,
      saves,
      placeholder: COUNTER_TEXT.searchPlaceholder,
      searchSql: PRODUCT_SEARCH_SQL,
      db: LOCAL_DB_NAME,
    })) as CounterTimings | { error: string };
    if ("error" in inPage) throw new Error(`the page script failed: ${inPage.error}`);
    result = inPage;
    // Real keys after the page's own run, on the same screen; then the floor, in the same mode.
    if (realScans > 0) {
      real = await realScanTimes(browser, codes, realScans, REAL_SCAN_WARM_UP);
      if (bare) floor = await bareKeyTimes(bare, dist, codes, realScans, REAL_SCAN_WARM_UP);
    }
  } finally {
    await session.close();
  }

  // The benchmark's display has no GPU, and the window is measured with WebKit's compositing off
  // (scripts/run-bench.sh), as in the tests. A cashier's display composites: the real-key rows
  // again in that mode, with a counter of their own (software GL here, so not a GPU's figures).
  let composited: { real: RealScanTimes; floor: RealScanTimes | null } | null = null;
  if (realScans > 0 && process.env.WEBKIT_DISABLE_COMPOSITING_MODE) {
    const compositing = (env: NodeJS.ProcessEnv): NodeJS.ProcessEnv => {
      const { WEBKIT_DISABLE_COMPOSITING_MODE: _off, ...rest } = env;
      return rest;
    };
    const second = await signedInCounter(executable, (home) => compositing(counterEnv(home)));
    try {
      const compositedReal = await realScanTimes(second.session.browser, codes, realScans, REAL_SCAN_WARM_UP);
      const compositedFloor = bare ? await bareKeyTimes(bare, dist, codes, realScans, REAL_SCAN_WARM_UP, compositing(process.env)) : null;
      composited = { real: compositedReal, floor: compositedFloor };
    } finally {
      await second.session.close();
    }
  }

  console.log("  (the page's clock ticks in whole milliseconds in WebKit)");
  console.log(line("(a) keystroke to results painted, after the 150 ms wait", result.search.map((ms) => ms - SEARCH_WAIT_MS), GOALS.search, result.searchBridge));
  console.log(line("    the same, the 150 ms wait included", result.search));
  console.log(line("    baseline: the product search alone through the bridge", result.searchBridge));
  console.log(line("(b) scan (Enter) to the line painted, in the page", result.scan, GOALS.scan, result.scanBridge));
  console.log(line("    baseline: the barcode look-up alone through the bridge", result.scanBridge));
  const mode = process.env.WEBKIT_DISABLE_COMPOSITING_MODE ? "WebKit's compositing off (the benchmark's mode)" : "WebKit's own mode";
  if (real) printRealScan(mode, real, floor, realScans, codes[0].length);
  if (composited) printRealScan("WebKit compositing (a cashier's display)", composited.real, composited.floor, realScans, codes[0].length);
  const gs1Goal = Math.round((percentiles(result.scan).p95 + GS1_GOAL_MARGIN_MS) * 10) / 10;
  console.log(line(`(d) GS1 pack scan (Enter) to the line painted, ${PACKS.length} packs; goal: (b)'s p95 + ${GS1_GOAL_MARGIN_MS} ms`, result.gs1Scan, gs1Goal, result.gs1Bridge));
  console.log(line("    baseline: the GTIN look-up alone through the bridge", result.gs1Bridge));
  console.log(line("(c) F9 to the cart cleared, 10-line bill", result.save, GOALS.save, result.frame));
  console.log(line("    baseline: one bare frame (DOM change to the next animation frame)", result.frame));
}

await main().catch((error: unknown) => {
  console.log(`counter screen benchmark: ${error instanceof Error ? error.message : String(error)}`);
  process.exitCode = 1;
});
