// Benchmark: a receipt through a real print server. In the real window (halvo-counter under
// WebKit's WebDriver), with a private CUPS scheduler and a roll queue chosen as the receipt
// printer, the time from F9 to the job accepted by the print server (the job listed by it), over
// N bills; beside it, in the same run, the same save with automatic printing off, from F9 to the
// bill stored. Goal: p95 of the first at most 1.5 s above the second's p95. The screen is told it
// is offline while measuring, so no sync run shares the page's thread.
//
//   npx tsx bench/print/print.bench.ts [--bills N]
//
// Figures only; nothing passes or fails.
import { Key } from "webdriverio";
import { argument, counterEnv, freePort, openCounter, selectLocal, setOnline, submitSignIn } from "../lib/harness.ts";
import { startPrintServer } from "../../tests/e2e/printServer.ts";
import { percentiles } from "../sql/pageSearch.ts";

const BILLS = Number(argument("bills", "50"));
const QUEUE = "Bench-Roll";
const GOAL_OVER_SAVE_MS = 1500;
const WAIT_MS = 60_000;
/** The first sync brings the catalogue; on a loaded machine it can take minutes. */
const CATALOGUE_WAIT_MS = 240_000;
const PRODUCT = "Paramol 500mg Tablet";

type Browser = WebdriverIO.Browser;

async function execute(browser: Browser, query: string): Promise<void> {
  await browser.execute(async (q) => {
    const handler = (window as unknown as { webkit: { messageHandlers: { halvo: { postMessage(m: unknown): Promise<unknown> } } } })
      .webkit.messageHandlers.halvo;
    await handler.postMessage({ cmd: "sql|execute", args: { db: "sqlite:tavrinos.db", query: q, values: [] } });
  }, query);
}

const server = await startPrintServer(await freePort());
server.addRollQueue(QUEUE, "Bench roll");
const session = await openCounter({ env: (home) => ({ ...counterEnv(home), ...server.env }) });
try {
  const { browser } = session;
  await submitSignIn(browser, { timeoutMs: WAIT_MS });
  const search = browser.$('input[placeholder="Search by name, salt, or scan barcode…"]');
  await search.waitForExist({ timeout: WAIT_MS });

  const addProduct = async (timeout = WAIT_MS) => {
    await browser.waitUntil(
      async () => {
        await search.click();
        await search.clearValue();
        await search.addValue("Paramol 500");
        await browser.pause(300);
        return browser.execute(
          (name) => [...document.querySelectorAll("#product-results [role=option]")].some((o) => o.textContent?.includes(name)),
          PRODUCT,
        );
      },
      { timeout, interval: 200, timeoutMsg: `"${PRODUCT}" never showed in the search` },
    );
    await browser.keys(Key.Enter);
    await browser.waitUntil(() => browser.execute(() => !!document.querySelector("button.save:not(:disabled)")), { timeout: WAIT_MS });
  };
  // The first sync brings the catalogue; then the screen goes offline and the stock is made
  // plenty for every bill of the run.
  await addProduct(CATALOGUE_WAIT_MS);
  await setOnline(browser, false);
  await execute(browser, "UPDATE batches SET qty_remaining = 1000000");
  await browser.execute(() => window.dispatchEvent(new CustomEvent("halvo:event", { detail: { event: "thermal-width", payload: 58 } })));
  await browser.$("button=Receipt printer: Ask each time").click();
  await browser.$(`label=Bench roll (${QUEUE})`).click();
  await browser.$(`button=Receipt printer: Bench roll (${QUEUE})`).waitForExist({ timeout: WAIT_MS });

  const billCount = async () => (await selectLocal<{ n: number }>(browser, "SELECT COUNT(*) AS n FROM bills"))[0].n;
  const autoPrintOn = () => browser.execute(() => document.querySelector('[role="switch"]')?.getAttribute("aria-checked") === "true");
  const setAutoPrint = async (on: boolean) => {
    if ((await autoPrintOn()) !== on) await browser.$('[role="switch"]').click();
  };

  /** F9 to `done()` answering true, for each of BILLS bills; one unrecorded bill first. */
  const measure = async (done: (before: number) => Promise<boolean>, count: () => number | Promise<number>) => {
    const times: number[] = [];
    for (let i = 0; i <= BILLS; i += 1) {
      await addProduct();
      const before = await count();
      const start = performance.now();
      await browser.keys(Key.F9);
      while (!(await done(before))) {
        if (performance.now() - start > WAIT_MS) throw new Error("a bill took longer than a minute");
      }
      if (i > 0) times.push(performance.now() - start);
      await browser.pause(150); // the screen settles before the next bill is built
    }
    return times;
  };

  // In the first cart (the catalogue check above) the product is already there.
  await browser.$("button=Clear cart").click().catch(() => undefined);

  await setAutoPrint(false);
  const saveOnly = await measure(async (before) => (await billCount()) > before, billCount);
  await setAutoPrint(true);
  const jobs = () => server.jobs(QUEUE, "all").length;
  const printed = await measure(async (before) => jobs() > before, jobs);
  // Every job of the run completes (the file device writes each).
  const deadline = Date.now() + WAIT_MS;
  while (server.jobs(QUEUE, "completed").length < BILLS + 1 && Date.now() < deadline) await new Promise((w) => setTimeout(w, 100));

  const save = percentiles(saveOnly);
  const print = percentiles(printed);
  const line = (label: string, f: { p50: number; p95: number; max: number }) =>
    `${label.padEnd(44)} p50 ${f.p50.toFixed(0).padStart(6)} ms   p95 ${f.p95.toFixed(0).padStart(6)} ms   max ${f.max.toFixed(0).padStart(6)} ms`;
  console.log(`receipt printing through a print server, ${BILLS} bills each (58 mm roll, one line per bill)`);
  console.log(line("F9 to bill stored, printing off", save));
  console.log(line("F9 to job accepted by the print server", print));
  console.log(
    `p95 over the save alone: ${(print.p95 - save.p95).toFixed(0)} ms (goal <= ${GOAL_OVER_SAVE_MS} ms); jobs completed: ${server.jobs(QUEUE, "completed").length} of ${BILLS + 1}`,
  );
} finally {
  await session.close();
  await server.stop();
}
