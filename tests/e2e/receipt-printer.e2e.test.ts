// End to end through a real print server: a private CUPS scheduler (./printServer.ts) with a
// receipt queue whose device writes each job's PDF to a file. In the real counter window the
// cashier chooses that printer once, then saves bills with automatic printing on: every bill is
// one job, no print dialog opens, the page is the roll's width and the receipt's length, and every
// line of the receipt is on it. A stopped queue gives the counter's message naming the printer and
// keeps the bill; once the queue runs again, "Print again" sends the job.
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { Key } from "webdriverio";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { counterEnv, freePort, openCounter, waitForCounterPage, type CounterSession } from "./driver.ts";
import { selectLocal, shellEvent, submitSignIn } from "./page.ts";
import { expectInOrder } from "./printedText.ts";
import { startPrintServer, type PrintServer } from "./printServer.ts";
import { ensureStandin } from "./standin.ts";

const SEARCH_PLACEHOLDER = "Search by name, salt, or scan barcode…";
const PRODUCT = "Paramol 500mg Tablet";
const QUEUE = "Halvo-Till";
const QUEUE_DESCRIPTION = "Counter roll";
/** Generous waits for a real window under Xvfb on a busy machine; they end as soon as things happen. */
const WAIT_MS = 45_000;
const PT_PER_MM = 72 / 25.4;
/** The first sync on a busy machine. */
const CATALOGUE_WAIT_MS = 90_000;

/** Whether a print dialog is open on the display (its window is titled "Print"). */
function printDialogOpen(): boolean {
  try {
    return execFileSync("xdotool", ["search", "--name", "^Print$"], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim() !== "";
  } catch (error) {
    if ((error as { status?: number }).status === 1) return false; // xdotool answers 1 when nothing matches
    throw error;
  }
}

interface Job {
  widthMm: number;
  heightMm: number;
  pages: number;
  text: string;
  /** where the lowest line of text ends, in mm from the page's top */
  lastLineMm: number;
}

function readJob(pdf: string): Job {
  const info = execFileSync("pdfinfo", [pdf], { encoding: "utf8" });
  const size = /^Page size:\s+([\d.]+) x ([\d.]+)/m.exec(info);
  const bbox = execFileSync("pdftotext", ["-bbox", pdf, "-"], { encoding: "utf8" });
  const bottoms = [...bbox.matchAll(/<word xMin="[\d.]+" yMin="[\d.]+" xMax="[\d.]+" yMax="([\d.]+)">/g)].map((m) => Number(m[1]));
  return {
    widthMm: Number(size?.[1]) / PT_PER_MM,
    heightMm: Number(size?.[2]) / PT_PER_MM,
    pages: Number(/^Pages:\s+(\d+)/m.exec(info)?.[1]),
    text: execFileSync("pdftotext", ["-layout", pdf, "-"], { encoding: "utf8" }),
    lastLineMm: Math.max(...bottoms) / PT_PER_MM,
  };
}

describe("receipts through a real print server", () => {
  let server: PrintServer | undefined;
  let session: CounterSession | undefined;

  beforeAll(async () => {
    await ensureStandin();
    server = await startPrintServer(await freePort());
    server.addRollQueue(QUEUE, QUEUE_DESCRIPTION);
    // A second printer, so that the choice is a real one.
    server.addRollQueue("Office-Laser", "Office laser");
  });

  afterAll(async () => {
    await session?.close();
    await server?.stop();
  });

  it("prints each saved bill straight to the chosen printer, roll-sized, and says when the printer is stopped", async () => {
    const print = server!;
    session = await openCounter({ env: (home) => ({ ...counterEnv(home), ...print.env }) });
    const { browser } = session;
    await waitForCounterPage(browser, WAIT_MS);
    await submitSignIn(browser, { timeoutMs: WAIT_MS });
    const search = browser.$(`input[placeholder="${SEARCH_PLACEHOLDER}"]`);
    await search.waitForExist({ timeout: WAIT_MS });

    // The page's own print dialog must never be the way out.
    await browser.execute(() => {
      (window as unknown as { __pagePrints: number }).__pagePrints = 0;
      window.print = () => void ((window as unknown as { __pagePrints: number }).__pagePrints += 1);
    });
    const thermalWidth = async () => (await selectLocal<{ value: string }>(browser, "SELECT value FROM local_meta WHERE key = 'thermal_width'"))[0]?.value;
    await browser.waitUntil(
      async () => {
        await shellEvent(browser, "thermal-width", 58);
        return (await thermalWidth()) === "58";
      },
      { timeout: WAIT_MS, interval: 500, timeoutMsg: "the paper width was not taken" },
    );

    // Choose the printer once, as the cashier does: the button, then the printer in the list.
    const picker = browser.$("button=Receipt printer: Ask each time");
    await picker.waitForClickable({ timeout: WAIT_MS });
    await picker.click();
    const choice = browser.$(`label=${QUEUE_DESCRIPTION} (${QUEUE})`);
    await choice.waitForClickable({ timeout: WAIT_MS });
    await choice.click();
    await browser.$(`button=Receipt printer: ${QUEUE_DESCRIPTION} (${QUEUE})`).waitForExist({ timeout: WAIT_MS });
    const stored = await selectLocal<{ value: string }>(browser, "SELECT value FROM local_meta WHERE key = 'receipt_printer'");
    expect(stored).toEqual([{ value: QUEUE }]);

    const billCount = async () => (await selectLocal<{ n: number }>(browser, "SELECT COUNT(*) AS n FROM bills"))[0].n;
    const lastBillNo = async () =>
      (await selectLocal<{ provisional_no: string }>(browser, "SELECT provisional_no FROM bills ORDER BY created_at_utc DESC, provisional_no DESC LIMIT 1"))[0]
        .provisional_no;

    /** Adds the product (searching until the first sync has brought it) and presses F9. */
    const saveABill = async (catalogueWait = WAIT_MS) => {
      await browser.waitUntil(
        async () => {
          await search.click();
          await search.clearValue();
          await search.addValue("Paramol 500");
          await browser.pause(400);
          return browser.execute(
            (name) => [...document.querySelectorAll("#product-results [role=option]")].some((o) => o.textContent?.includes(name)),
            PRODUCT,
          );
        },
        { timeout: catalogueWait, interval: 300, timeoutMsg: `"${PRODUCT}" never showed in the search` },
      );
      await browser.keys(Key.Enter);
      await browser.waitUntil(() => browser.execute(() => !!document.querySelector("button.save:not(:disabled)")), {
        timeout: WAIT_MS,
        timeoutMsg: "the product never reached the cart",
      });
      const before = await billCount();
      await browser.keys(Key.F9);
      await browser.waitUntil(async () => (await billCount()) === before + 1, { timeout: WAIT_MS, timeoutMsg: "the bill was not saved" });
    };
    const completed = () => print.jobs(QUEUE, "completed").length;
    const waitForJobs = (n: number) =>
      browser.waitUntil(async () => completed() === n, { timeout: WAIT_MS, interval: 100, timeoutMsg: `${n} job(s) never completed` });

    const expectReceiptJob = async (width: 58 | 80, billNo: string) => {
      const job = readJob(print.outputOf(QUEUE));
      expect(job.pages).toBe(1);
      expect(Math.abs(job.widthMm - width), `page width ${job.widthMm} mm`).toBeLessThanOrEqual(1);
      // The receipt ends 4 mm below its last line; the page ends within a few millimetres of that.
      const spare = job.heightMm - (job.lastLineMm + 4);
      expect(spare, `page ${job.heightMm} mm, last line at ${job.lastLineMm} mm`).toBeGreaterThanOrEqual(-1);
      expect(spare, `page ${job.heightMm} mm, last line at ${job.lastLineMm} mm`).toBeLessThanOrEqual(4);
      expectInOrder(job.text, [
        "AL-NOOR PHARMACY",
        "12 Main Boulevard",
        "Ph: 042-35712345",
        "DL: DL-LHR-0423-2021",
        billNo,
        /\d{2}-[A-Z][a-z]{2}-\d{4} \d{2}:\d{2} [ap]m/,
        PRODUCT.split(" ")[0],
        width === 58 ? /1 × [\d,]+\.\d{2}/ : /Items 1\s+Qty 1/,
        "TOTAL",
        /PKR [\d,]+\.\d{2}/,
        "Received · Cash",
        "PAID - Thank you!",
        "Terms",
        "• No return of refrigerated items.",
        "Get well soon.",
        "Powered by Halvo",
      ]);
      for (const screenText of ["Receive & save receipt", "Print automatically", "Receipt printer"]) expect(job.text).not.toContain(screenText);
      // With HALVO_RECEIPT_PNG_DIR set, the job as the printer got it, at a thermal printer's 203 dpi.
      const pngDir = process.env.HALVO_RECEIPT_PNG_DIR;
      if (pngDir) {
        mkdirSync(pngDir, { recursive: true });
        execFileSync("pdftoppm", ["-png", "-r", "203", "-singlefile", print.outputOf(QUEUE), join(pngDir, `printer-job-${width}mm`)]);
      }
    };

    // Three bills on the 58 mm roll: three jobs, one per bill, each the receipt of its bill.
    for (let n = 1; n <= 3; n += 1) {
      // The first bill waits for the first sync to bring the catalogue.
      await saveABill(n === 1 ? CATALOGUE_WAIT_MS : WAIT_MS);
      await waitForJobs(n);
      expect(printDialogOpen(), "a print dialog opened").toBe(false);
      await expectReceiptJob(58, await lastBillNo());
    }

    // The printer is stopped: the bill is saved, the counter names the printer, no job is sent.
    print.run("cupsdisable", [QUEUE]);
    const bills = await billCount();
    await saveABill();
    expect(await billCount()).toBe(bills + 1);
    const alert = browser.$(".pay-error");
    await browser.waitUntil(async () => (await alert.isExisting()) && (await alert.getText()).includes(QUEUE), {
      timeout: WAIT_MS,
      timeoutMsg: "no message about the stopped printer",
    });
    expect(await alert.getText()).toBe(
      `Printer ${QUEUE} is stopped. The bill is saved: print it again once the printer is started.`,
    );
    expect(print.jobs(QUEUE, "all")).toHaveLength(3);
    if (process.env.HALVO_RECEIPT_PNG_DIR) await browser.saveScreenshot(join(process.env.HALVO_RECEIPT_PNG_DIR, "printer-stopped.png"));

    // Started again, "Print again" sends the held receipt: the fourth job is the stopped bill's.
    print.run("cupsenable", [QUEUE]);
    await browser.$("button=Print again").click();
    await waitForJobs(4);
    await expectReceiptJob(58, await lastBillNo());
    await browser.waitUntil(async () => !(await alert.isExisting()), { timeout: WAIT_MS, timeoutMsg: "the message stayed" });

    // An 80 mm roll: the page follows the width setting.
    await shellEvent(browser, "thermal-width", 80);
    await browser.waitUntil(async () => (await thermalWidth()) === "80", { timeout: WAIT_MS });
    await saveABill();
    await waitForJobs(5);
    await expectReceiptJob(80, await lastBillNo());

    expect(print.jobs(QUEUE, "all")).toHaveLength(5);
    expect(print.jobs("Office-Laser", "all")).toEqual([]);
    expect(printDialogOpen()).toBe(false);
    expect(await browser.execute(() => (window as unknown as { __pagePrints: number }).__pagePrints)).toBe(0);
  }, 240_000);
});
