// End to end: a bill saved in the real counter window with automatic printing on. 100 ms after
// the save the counter asks the shell to print (`print_page`, which the program started with
// --print-to-pdf-dir writes to a PDF file), or, when the shell cannot, the page's own print (here
// recorded instead of opening a dialog). What the shell printed is read back with poppler; so is
// the page as it stands, with its own style sheets, printed to PDF by WebKitGTK on a 58 mm and on
// an 80 mm roll: only the receipt is on paper, within the roll's width, its lines in order, and a
// paper-width event from the shell re-shapes the held receipt at once. The hide-dashboard event
// follows its payload rule in the sidebar and in the stored setting. Runs against the local
// stand-in's demo pharmacy (table look in its bill format).
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { Key } from "webdriverio";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openCounter, waitForCounterPage, type CounterSession } from "./driver.ts";
import { selectLocal, setOnline, shellEvent, submitSignIn } from "./page.ts";
import { expectInOrder } from "./printedText.ts";
import { ensureStandin, control, seedId } from "./standin.ts";

const REPO_ROOT = resolve(import.meta.dirname, "../..");
const PRINT_TO_PDF = join(REPO_ROOT, "tests/e2e/receipt-print-to-pdf.py");
const SEARCH_PLACEHOLDER = "Search by name, salt, or scan barcode…";
const PRODUCT = "Paramol 500mg Tablet";
/** Generous waits for a real window under Xvfb on a busy machine; they end as soon as things happen. */
const WAIT_MS = 45_000;
const PT_PER_MM = 72 / 25.4;

/** Texts of the counter screen that must never reach the paper. */
const SCREEN_TEXTS = ["Receive & save receipt", "Print automatically", "Cart is empty", "Payment method", "Amount Due"];

/** One local_meta value, read through the shell's SQL bridge. */
async function metaValue(browser: WebdriverIO.Browser, key: string): Promise<string | null> {
  return (await selectLocal<{ value: string }>(browser, "SELECT value FROM local_meta WHERE key = $1", [key]))[0]?.value ?? null;
}

/** The page as it stands: its body and every rule of its style sheets, without its scripts. */
async function pageSnapshot(browser: WebdriverIO.Browser): Promise<string> {
  const { css, body } = await browser.execute(() => {
    const rules = [...document.styleSheets].map((sheet) => {
      try {
        return [...sheet.cssRules].map((rule) => rule.cssText).join("\n");
      } catch {
        return "";
      }
    });
    const copy = document.body.cloneNode(true) as HTMLElement;
    copy.querySelectorAll("script").forEach((node) => node.remove());
    return { css: rules.join("\n"), body: copy.outerHTML };
  });
  return `<!doctype html><html><head><meta charset="utf-8"><style>${css}</style></head>${body}</html>`;
}

interface Printed {
  text: string;
  info: string;
  words: { xMin: number; xMax: number; text: string }[];
}

/** What a PDF holds, as poppler reads it; with HALVO_RECEIPT_PNG_DIR set, also a PNG of it there. */
function readPdf(pdf: string, pngName: string): Printed {
  const bbox = execFileSync("pdftotext", ["-bbox", pdf, "-"], { encoding: "utf8" });
  const words = [...bbox.matchAll(/<word xMin="([\d.]+)" yMin="[\d.]+" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)<\/word>/g)].map((m) => ({
    xMin: Number(m[1]),
    xMax: Number(m[2]),
    yMax: Number(m[3]),
    text: m[4].replace(/&amp;/g, "&").replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&quot;/g, '"').replace(/&apos;/g, "'"),
  }));
  const pngDir = process.env.HALVO_RECEIPT_PNG_DIR;
  if (pngDir && words.length > 0) {
    // 203 dpi is a thermal printer's resolution; the picture ends 4 mm below the last line.
    const dpi = 203;
    const height = Math.ceil(((Math.max(...words.map((w) => w.yMax)) + 4 * PT_PER_MM) / 72) * dpi);
    mkdirSync(pngDir, { recursive: true });
    execFileSync("pdftoppm", ["-png", "-r", String(dpi), "-singlefile", "-x", "0", "-y", "0", "-W", "2000", "-H", String(height), pdf, join(pngDir, pngName)]);
  }
  return {
    info: execFileSync("pdfinfo", [pdf], { encoding: "utf8" }),
    text: execFileSync("pdftotext", ["-layout", pdf, "-"], { encoding: "utf8" }),
    words,
  };
}

/** The page printed by WebKitGTK to a PDF sheet as wide as the roll. */
function printToPdf(html: string, width: 58 | 80, work: string): Printed {
  const page = join(work, `page-${width}.html`);
  const pdf = join(work, `page-${width}.pdf`);
  writeFileSync(page, html);
  execFileSync("/usr/bin/python3", [PRINT_TO_PDF, page, pdf, String(width)], { stdio: ["ignore", "ignore", "pipe"] });
  return readPdf(pdf, `saved-bill-${width}mm`);
}

/**
 * Only the receipt, its lines in order, nothing outside the receipt's block at the left of the
 * sheet. `rollSheet`: the sheet itself is as wide as the roll (the shell's own PDF uses the print
 * settings' default sheet, wider than a roll; the receipt must still keep within the roll's width).
 */
function expectReceiptOnly(printed: Printed, width: 58 | 80, lines: readonly (string | RegExp)[], rollSheet = true): void {
  expect(printed.info).toMatch(/^Pages:\s+1$/m);
  if (rollSheet) expect(Number(/^Page size:\s+([\d.]+) x/m.exec(printed.info)?.[1])).toBeCloseTo(width * PT_PER_MM, 0);
  for (const screenText of SCREEN_TEXTS) expect(printed.text).not.toContain(screenText);
  expectInOrder(printed.text, lines);
  // On a roll-wide sheet the 48/72 mm block sits centred in the roll. On the default sheet WebKit
  // scales the page to the sheet (about 6 % here), so there the test holds the receipt to the roll
  // itself: nothing past its right edge.
  const side = rollSheet ? (width - (width === 58 ? 48 : 72)) / 2 - 0.5 : 0;
  expect(printed.words.length).toBeGreaterThan(15);
  expect(
    printed.words.filter((w) => w.xMin < side * PT_PER_MM || w.xMax > (width - side) * PT_PER_MM),
  ).toEqual([]);
}

/** The shell's PDF once it is complete (poppler can read it), or null when none came. */
async function shellPdf(dir: string, name = "print-1.pdf"): Promise<string | null> {
  const file = join(dir, name);
  const deadline = Date.now() + WAIT_MS;
  while (Date.now() < deadline) {
    if (existsSync(file)) {
      try {
        execFileSync("pdfinfo", [file], { stdio: "ignore" });
        return file;
      } catch {
        // still being written
      }
    }
    await new Promise((wait) => setTimeout(wait, 200));
  }
  return null;
}

/** A stand-in test control (it runs with HALVO_STANDIN_TEST=1). */

/**
 * The longest product name a bill can carry: the backend refuses a bill line whose product name
 * is longer than 300 characters. It opens with an unbroken run of 64 characters, as a name typed
 * without spaces comes.
 */
const LONGEST_NAME = (
  "Amoxicillin+ClavulanatePotassiumTrihydrate625mgFilmCoatedTablets " +
  "Extended Release Paediatric and Adult Formulation with Lactic Acid Bacillus, Sugar Free, ".repeat(4)
)
  .slice(0, 300)
  .trimEnd()
  .padEnd(300, "X");
/**
 * Neither the local store nor the backend limits a batch number; 40 characters without a break
 * is twice the longest batch/lot number a GS1 barcode can carry (20), so no printed label is longer.
 */
const LONGEST_BATCH = "LOT2026".padEnd(40, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");
/** Cetrin 10mg Tablet (barcode 8961000000097) takes the longest name and batch number for the test. */
const LONG_PRODUCT = { id: seedId("product/demo/9"), batch: seedId("batch/demo/9/1"), barcode: "8961000000097" };

describe("the receipt of a bill saved in the counter window", () => {
  let session: CounterSession | undefined;
  let work: string;

  beforeAll(async () => {
    await ensureStandin();
    work = mkdtempSync(join(tmpdir(), "halvo-e2e-receipt-"));
  });

  afterAll(async () => {
    await session?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it("prints after the save, only the receipt, classic on 58 mm and in the table look on 80 mm", async () => {
    const printedDir = join(work, "printed");
    session = await openCounter({ args: [`--print-to-pdf-dir=${printedDir}`] });
    const { browser } = session;
    await waitForCounterPage(browser, WAIT_MS);

    await submitSignIn(browser, { timeoutMs: WAIT_MS });

    // Automatic printing is on by default; the page's own print records the request instead of
    // opening a dialog, for the shell's print command is not there to answer.
    const search = browser.$(`input[placeholder="${SEARCH_PLACEHOLDER}"]`);
    await search.waitForExist({ timeout: WAIT_MS });
    expect(await metaValue(browser, "auto_print")).toBeNull();
    await browser.execute(() => {
      const page = window as unknown as { __receiptPrints: number };
      page.__receiptPrints = 0;
      window.print = () => {
        page.__receiptPrints += 1;
      };
    });

    // The back office chose a 58 mm roll.
    await shellEvent(browser, "thermal-width", 58);
    await browser.waitUntil(async () => (await metaValue(browser, "thermal_width")) === "58", {
      timeout: WAIT_MS,
      timeoutMsg: "the paper width was not stored",
    });

    // The first sync fills the catalogue; search until the product shows, then add it and save.
    const productShown = () =>
      browser.execute(
        (name) => [...document.querySelectorAll("#product-results [role=option]")].some((o) => o.textContent?.includes(name)),
        PRODUCT,
      );
    await browser.waitUntil(
      async () => {
        await search.click();
        await search.clearValue();
        await search.addValue("Paramol 500");
        await browser.pause(600);
        return productShown();
      },
      { timeout: WAIT_MS, interval: 500, timeoutMsg: `"${PRODUCT}" never showed in the search` },
    );
    await browser.keys(Key.Enter);
    await browser.waitUntil(
      async () =>
        // the save button is enabled once the cart holds a line
        browser.execute(() =>
          [...document.querySelectorAll("button")].some(
            (button) => button.textContent?.includes("Receive & save receipt") && !button.disabled,
          ),
        ),
      { timeout: WAIT_MS, timeoutMsg: "the product never reached the cart" },
    );
    await browser.keys(Key.F9);

    // The print request: the shell's PDF, or the page's own print when the shell refused.
    const pagePrints = () => browser.execute(() => (window as unknown as { __receiptPrints: number }).__receiptPrints);
    await browser.waitUntil(async () => existsSync(join(printedDir, "print-1.pdf")) || (await pagePrints()) >= 1, {
      timeout: WAIT_MS,
      timeoutMsg: "the save never asked for a print",
    });
    if ((await pagePrints()) === 0) {
      const pdf = await shellPdf(printedDir);
      expect(pdf, "the shell's print never completed").not.toBeNull();
      expectReceiptOnly(readPdf(pdf as string, "shell-print-58mm"), 58, ["AL-NOOR PHARMACY", PRODUCT, "TOTAL", "Powered by Halvo"], false);
    }

    // On screen the receipt is held but never shown.
    expect(
      await browser.execute(() => {
        const held = document.querySelector(".receipt-print");
        return held ? { text: (held.textContent ?? "").includes("Powered by Halvo"), display: getComputedStyle(held).display } : null;
      }),
    ).toEqual({ text: true, display: "none" });

    const classic = printToPdf(await pageSnapshot(browser), 58, work);
    expectReceiptOnly(classic, 58, [
      "AL-NOOR PHARMACY",
      "12 Main Boulevard",
      "Ph: 042-35712345",
      "DL: DL-LHR-0423-2021",
      /P-\d+\s+\d{2}-[A-Z][a-z]{2}-\d{4} \d{2}:\d{2} [ap]m/,
      PRODUCT,
      /B\d{5}[A-Z] \d{2}\/\d{2}\s+1 × [\d,]+\.\d{2}/,
      "Items 1 · Qty 1",
      "TOTAL",
      /PKR [\d,]+\.\d{2}/,
      "Received · Cash",
      "PAID - Thank you!",
      "Terms",
      "• No return of refrigerated items.",
      "Get well soon.",
      "Powered by Halvo",
    ]);

    // The back office switches to an 80 mm roll: the held receipt follows at once, in the shop's
    // table look.
    await shellEvent(browser, "thermal-width", 80);
    await browser.waitUntil(async () => (await metaValue(browser, "thermal_width")) === "80", { timeout: WAIT_MS });
    const table = printToPdf(await pageSnapshot(browser), 80, work);
    expectReceiptOnly(table, 80, [
      "AL-NOOR PHARMACY",
      /P-\d+/,
      /Item\s+Qty\s+Rate\s+Amount/,
      /Paramol 500mg\s+1\s+35\.00\s+35\.00/, // the name wraps in the item column
      "Tablet",
      /B\d{5}[A-Z] · \d{2}\/\d{2}/,
      /Items 1\s+Qty 1/,
      "Subtotal",
      "TOTAL",
      "PKR 35.00",
      "Received · Cash",
      "PAID - Thank you!",
      "Powered by Halvo",
    ]);

    // The back office hides the Dashboard entry, then sends a payload that is not exactly true.
    const dashboardShown = () =>
      browser.execute(() => [...document.querySelectorAll("nav a, nav button")].some((item) => item.textContent?.trim() === "Dashboard"));
    expect(await dashboardShown()).toBe(true);
    await shellEvent(browser, "hide-dashboard", true);
    await browser.waitUntil(async () => (await metaValue(browser, "hide_dashboard")) === "1", { timeout: WAIT_MS });
    await browser.waitUntil(async () => !(await dashboardShown()), { timeout: WAIT_MS, timeoutMsg: "Dashboard still shown" });
    await shellEvent(browser, "hide-dashboard", 1);
    await browser.waitUntil(async () => (await metaValue(browser, "hide_dashboard")) === "0", { timeout: WAIT_MS });
    await browser.waitUntil(dashboardShown, { timeout: WAIT_MS, timeoutMsg: "Dashboard did not come back" });
  });

  it("keeps the longest product name and batch number inside a 58 mm roll", async () => {
    expect(session, "the counter window of the first test").toBeDefined();
    const { browser } = session!;
    const printedDir = join(work, "printed");
    const product = (await control(`row?table=products&id=${LONG_PRODUCT.id}`)) as { name: string };
    const batch = (await control(`row?table=batches&id=${LONG_PRODUCT.batch}`)) as { batch_no: string; exp_date: string };
    // The batch gets the earliest expiry of its product, so that the sale takes it first.
    const soonest = new Date(Date.now() + 100 * 86_400_000).toISOString().slice(0, 10);
    await control("update-row", { table: "products", id: LONG_PRODUCT.id, set: { name: LONGEST_NAME } });
    await control("update-row", { table: "batches", id: LONG_PRODUCT.batch, set: { batch_no: LONGEST_BATCH, exp_date: soonest } });
    try {
      await shellEvent(browser, "thermal-width", 58);
      await browser.waitUntil(async () => (await metaValue(browser, "thermal_width")) === "58", { timeout: WAIT_MS });
      // Coming back online syncs at once: the renamed product and batch arrive.
      await setOnline(browser, false);
      await setOnline(browser, true);
      const search = browser.$(`input[placeholder="${SEARCH_PLACEHOLDER}"]`);
      await browser.waitUntil(
        async () => {
          await search.click();
          await search.clearValue();
          await search.addValue(LONG_PRODUCT.barcode);
          await browser.pause(600);
          return browser.execute(
            (name) => [...document.querySelectorAll("#product-results [role=option]")].some((o) => o.textContent?.includes(name)),
            LONGEST_NAME,
          );
        },
        { timeout: WAIT_MS, interval: 500, timeoutMsg: "the renamed product never arrived" },
      );
      await browser.keys(Key.Enter);
      await browser.waitUntil(
        () => browser.execute(() => [...document.querySelectorAll("button.save")].some((b) => !(b as HTMLButtonElement).disabled)),
        { timeout: WAIT_MS, timeoutMsg: "the product never reached the cart" },
      );
      const printsBefore = await browser.execute(() => (window as unknown as { __receiptPrints: number }).__receiptPrints);
      await browser.keys(Key.F9);
      await browser.waitUntil(
        async () =>
          existsSync(join(printedDir, "print-2.pdf")) ||
          (await browser.execute(() => (window as unknown as { __receiptPrints: number }).__receiptPrints)) > printsBefore,
        { timeout: WAIT_MS, timeoutMsg: "the save never asked for a print" },
      );

      /** The name whole, and every character of the batch number in order, between the name and the total. */
      const expectAllText = (printed: Printed) => {
        const joined = printed.words.map((w) => w.text).join("");
        expect(joined).toContain(LONGEST_NAME.replace(/\s+/g, ""));
        const after = joined.slice(joined.indexOf(LONGEST_NAME.replace(/\s+/g, "")) + LONGEST_NAME.replace(/\s+/g, "").length, joined.indexOf("TOTAL"));
        let at = 0;
        for (const ch of after) if (ch === LONGEST_BATCH[at]) at += 1;
        expect(LONGEST_BATCH.slice(at), `the batch number's last characters are missing from:\n${printed.text}`).toBe("");
      };

      const pagePrinted = (await browser.execute(() => (window as unknown as { __receiptPrints: number }).__receiptPrints)) > printsBefore;
      if (!pagePrinted) {
        const pdf = await shellPdf(printedDir, "print-2.pdf");
        expect(pdf, "the shell's print never completed").not.toBeNull();
        const shell = readPdf(pdf as string, "shell-print-longest-58mm");
        expectReceiptOnly(shell, 58, ["AL-NOOR PHARMACY", "TOTAL", "Powered by Halvo"], false);
        expectAllText(shell);
      }
      const printed = printToPdf(await pageSnapshot(browser), 58, work);
      expectReceiptOnly(printed, 58, ["AL-NOOR PHARMACY", LONGEST_NAME.slice(0, 11), "TOTAL", "Powered by Halvo"]);
      expectAllText(printed);
    } finally {
      await control("update-row", { table: "products", id: LONG_PRODUCT.id, set: { name: product.name } });
      await control("update-row", { table: "batches", id: LONG_PRODUCT.batch, set: { batch_no: batch.batch_no, exp_date: batch.exp_date } });
    }
  });
});
