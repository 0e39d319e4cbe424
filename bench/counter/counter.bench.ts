// Benchmark: the counter screen in the real window (halvo-counter under WebKit's WebDriver) with
// the benchmark shop's catalogue synced by the counter itself (100,000 products, 300,000 batches):
//   (a) keystroke to the result list painted, after the 150 ms wait   goal p95 <= 33 ms
//   (b) a scanner's Enter to the new cart line painted                goal p95 <= 20 ms
//   (d) the same for a pack's GS1 code (GTIN, expiry, batch, serial)  goal p95 within 2 ms of (b)
//   (c) F9 to the emptied cart painted, for a 10-line bill             goal p95 <= 40 ms
// Beside each, in the same run: the same look-up straight through the shell's SQL bridge (no
// screen), and one bare frame (a DOM change to the next animation frame), the floor of any paint.
// The screen is told it is offline while measuring, so no sync run shares the page's thread.
//
//   npx tsx bench/counter/counter.bench.ts [--rounds N] [--saves N]
//
// Figures only; nothing passes or fails.
import { resolve } from "node:path";
import { loadSettings, repoRoot } from "../../ui/settings-define.ts";
import { argument, benchCatalogueSynced, builtFile, openCounter, scanInPage, setOnline, submitSignIn } from "../lib/harness.ts";
import { BENCH_EMAIL, SIZES } from "../sync/fixture.ts";
import { counterTimingsInPage, type CounterTimings } from "./pageCounter.ts";

(globalThis as Record<string, unknown>).__HALVO_SETTINGS__ = loadSettings();
(globalThis as Record<string, unknown>).WebSocket ??= class NoWebSocket {};
const { LOCAL_DB_NAME, PRODUCT_SEARCH_SQL, containsPattern, indexPhrase } = await import("../../ui/data/store.ts");
/** The search statement's values for a text, as searchProducts builds them. */
const searchValues = (text: string) => [containsPattern(text), text, indexPhrase(text)];
const { percentiles } = await import("../sql/pageSearch.ts");
const { COUNTER_TEXT } = await import("../../ui/counter/counterTexts.ts");
const { GTIN_PRODUCT_SQL, gtinBarcodeForms } = await import("../../ui/data/gtinLookup.ts");
const { GROUP_SEPARATOR, hasValidCheckDigit } = await import("../../ui/counter/gs1.ts");

const GOALS = { search: 33, scan: 20, save: 40 };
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

function line(label: string, ms: number[], goal?: number): string {
  const { p50, p95, max } = percentiles(ms);
  const verdict = goal === undefined ? "" : ` (goal p95 <= ${goal} ms: ${p95 <= goal ? "met" : "NOT met"})`;
  return `  ${label}: p50 ${p50.toFixed(1)} ms, p95 ${p95.toFixed(1)} ms, max ${max.toFixed(1)} ms, n ${ms.length}${verdict}`;
}

async function main(): Promise<void> {
  const rounds = Number(argument("rounds", "5"));
  const saves = Number(argument("saves", "20"));
  const executable = builtFile("halvo-counter");
  if (!executable) throw new Error("halvo-counter is not built (make build)");
  const session = await openCounter({
    binary: executable,
    homeParent: process.env.HALVO_BUILD_DIR ?? resolve(repoRoot, "build"),
    driverOutput: "ignore",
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
    console.log(
      `counter screen, ${SIZES.products.toLocaleString("en")} products / ${SIZES.batches.toLocaleString("en")} batches ` +
        `synced by the counter in ${((Date.now() - started) / 1000).toFixed(0)} s; ${TEXTS.length} texts x ${rounds} rounds, ` +
        `${saves} bills of 10 lines (after a warm-up)`,
    );

    // No automatic print during the saves, and no sync run beside the measurements.
    const autoPrint = browser.$('button[role="switch"]');
    if ((await autoPrint.getAttribute("aria-checked")) === "true") await autoPrint.click();
    await setOnline(browser, false);
    await browser.pause(1000);

    const result = (await browser.executeAsync(pageScript(), {
      texts: TEXTS,
      textValues: TEXTS.map(searchValues),
      barcodes: BARCODES,
      barcodeValues: BARCODES.map(searchValues),
      gs1Codes: PACKS.map((p) => p.code),
      gs1Values: PACKS.map((p) => p.values),
      gtinSql: GTIN_PRODUCT_SQL,
      rounds,
      saves,
      placeholder: COUNTER_TEXT.searchPlaceholder,
      searchSql: PRODUCT_SEARCH_SQL,
      db: LOCAL_DB_NAME,
    })) as CounterTimings | { error: string };
    if ("error" in result) throw new Error(`the page script failed: ${result.error}`);

    console.log("  (the page's clock ticks in whole milliseconds in WebKit)");
    console.log(line("(a) keystroke to results painted, after the 150 ms wait", result.search.map((ms) => ms - SEARCH_WAIT_MS), GOALS.search));
    console.log(line("    the same, the 150 ms wait included", result.search));
    console.log(line("    baseline: the product search alone through the bridge", result.searchBridge));
    console.log(line("(b) scan (Enter) to the line painted", result.scan, GOALS.scan));
    console.log(line("    baseline: the barcode look-up alone through the bridge", result.scanBridge));
    const gs1Goal = Math.round((percentiles(result.scan).p95 + GS1_GOAL_MARGIN_MS) * 10) / 10;
    console.log(line(`(d) GS1 pack scan (Enter) to the line painted, ${PACKS.length} packs; goal: (b)'s p95 + ${GS1_GOAL_MARGIN_MS} ms`, result.gs1Scan, gs1Goal));
    console.log(line("    baseline: the GTIN look-up alone through the bridge", result.gs1Bridge));
    console.log(line("(c) F9 to the cart cleared, 10-line bill", result.save, GOALS.save));
    console.log(line("    baseline: one bare frame (DOM change to the next animation frame)", result.frame));
  } finally {
    await session.close();
  }
}

await main().catch((error: unknown) => {
  console.log(`counter screen benchmark: ${error instanceof Error ? error.message : String(error)}`);
  process.exitCode = 1;
});
