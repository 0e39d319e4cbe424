// End to end: a medicine pack's GS1 DataMatrix scanned at the real counter window, with the keys a
// keyboard-wedge scanner sends, through the X server (XTest, `xdotool key --delay 5 ...` in one
// process): the symbology identifier "]d2", the fields, the group separator as Ctrl+], and Enter.
// Against the stand-in's demo pharmacy, whose "Calcivit D Tablet" is given a valid EAN-13 for the
// run (the pack's GTIN is that barcode with a leading zero):
// - a pack of the product's later batch puts that batch in the cart, not the one first expiry takes;
// - a pack whose printed expiry has passed is refused with the message, and nothing is added;
// - a pack of a batch the shop does not have adds the earliest batch, with a note naming it;
// - a pack scanned with the focus in the discount box is added, and the box keeps its text.
//
// HALVO_E2E_SHOTS=<dir> saves a screenshot of the window after the scans.
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { COUNTER_TEXT as T } from "../../ui/counter/counterTexts.ts";
import { fillText } from "../../ui/counter/texts.ts";
import { openCounter, type CounterSession } from "./driver.ts";
import { selectLocal, submitSignIn, waitUntil } from "./page.ts";
import { RealKeyboard, SCANNER_DELAY_MS, focusControl, keyNames, type KeyStep } from "./realKeys.ts";
import { control, expectStandinControls, seedId } from "./standin.ts";

/** Generous waits for a real window under Xvfb on a busy machine; they end as soon as things happen. */
const WAIT_MS = 45_000;
const SHOTS = process.env.HALVO_E2E_SHOTS;

/** The demo product used: its seeded barcode, and the valid EAN-13 it carries for this run. */
const PRODUCT = { id: seedId("product/demo/17"), name: "Calcivit D Tablet", seeded: "8961000000172", ean13: "8961000000174" };
const GTIN = `0${PRODUCT.ean13}`;
const SEARCH = `input[placeholder="${T.searchPlaceholder}"]`;

/**
 * A scanner's burst for a GS1 code (./realKeys.ts): the symbology identifier's "]" as its own key,
 * the group separator as Ctrl+], the rest as typed; 5 ms apart, ended by Enter.
 */
function packBurst(code: string): KeyStep {
  const keys = [...code].flatMap((ch) => (ch === "\u001d" ? ["ctrl+bracketright"] : ch === "]" ? ["bracketright"] : keyNames(ch)));
  return { keys: [...keys, "Return"], delayMs: SCANNER_DELAY_MS };
}

interface Batch {
  batch_no: string;
  exp_date: string;
}

describe("scanning a pack's GS1 DataMatrix", () => {
  let session: CounterSession;
  let browser: WebdriverIO.Browser;
  /** The product's sellable batches, earliest expiry first, as the counter holds them. */
  let batches: Batch[];
  let today: string;

  const until = (what: string, check: () => Promise<boolean>) => waitUntil(browser, what, check, WAIT_MS);

  const sql = <T>(query: string, values: unknown[] = []): Promise<T[]> => selectLocal<T>(browser, query, values);

  /** The cart as "batch×qty" in the order shown. */
  const cart = () =>
    browser.execute(() =>
      [...document.querySelectorAll(".cart-line")].map((row) => `${row.querySelector(".line-batch")?.textContent}×${row.getAttribute("data-qty")}`),
    );
  const notice = () =>
    browser.execute(() => {
      const line = document.querySelector(".search-notice");
      return line === null ? null : { text: line.textContent, role: line.getAttribute("role") };
    });

  let keyboard: RealKeyboard;
  /** Types `code` and Enter as a wedge scanner does, into the counter's window. */
  const scan = (code: string) => keyboard.send(packBurst(code));

  const pack = (fields: string) => `]d2` + `01${GTIN}` + fields;

  beforeAll(async () => {
    await expectStandinControls();
    await control("reset", {});
    await control("update-row", { table: "products", id: PRODUCT.id, set: { barcode: PRODUCT.ean13 } });
    session = await openCounter();
    browser = session.browser;
    await submitSignIn(browser, { timeoutMs: WAIT_MS });
    await until("the product's new barcode has synced", async () =>
      (await sql<{ n: number }>("SELECT count(*) AS n FROM products WHERE id = $1 AND barcode = $2", [PRODUCT.id, PRODUCT.ean13]))[0]?.n === 1,
    );
    today = await browser.execute(() => new Date().toISOString().slice(0, 10));
    // Batches download after the products: wait for the product's sellable ones.
    await until("the product's batches have synced", async () => {
      batches = await sql<Batch>(
        "SELECT batch_no, exp_date FROM batches WHERE product_id = $1 AND is_active = 1 AND qty_remaining > 0 AND exp_date >= $2 " +
          "ORDER BY exp_date, id",
        [PRODUCT.id, today],
      );
      return batches.length >= 2;
    });
    // The keys of the X server go to the counter's window, and in it to the search box.
    keyboard = await RealKeyboard.attach();
    await focusControl(browser, SEARCH);
    await until("the search box has the focus", () => browser.execute((s) => document.activeElement === document.querySelector(s), SEARCH));
  });

  afterAll(async () => {
    await control("update-row", { table: "products", id: PRODUCT.id, set: { barcode: PRODUCT.seeded } }).catch(() => undefined);
    await session?.close();
  });

  it("adds the scanned batch, not the one first expiry takes", async () => {
    const later = batches[batches.length - 1];
    scan(pack(`17${later.exp_date.slice(2).replace(/-/g, "")}10${later.batch_no}\u001d21SN0001`));
    await until("a line is in the cart", async () => (await cart()).length > 0);
    expect(await cart()).toEqual([`${later.batch_no}×1`]);
    expect(await notice()).toBeNull();
    expect(await browser.$(SEARCH).getValue()).toBe("");
  });

  it("refuses a pack whose printed expiry has passed", async () => {
    const before = await cart();
    const lastMonth = new Date(`${today.slice(0, 7)}-01T00:00:00Z`);
    lastMonth.setUTCDate(0); // the previous month's last day
    const yymm = lastMonth.toISOString().slice(2, 7).replace("-", "");
    scan(pack(`17${yymm}00` + `10${batches[0].batch_no}\u001d21SN0002`));
    const refusal = fillText(T.packExpired, { date: lastMonth.toISOString().slice(0, 10) });
    await until("the refusal shows", async () => (await notice())?.text === refusal);
    expect((await notice())?.role).toBe("alert");
    expect(await cart()).toEqual(before);
  });

  it("falls back to the earliest batch for a batch the shop does not have, and says which", async () => {
    const later = batches[batches.length - 1];
    const earliest = batches[0];
    scan(pack(`17301231` + `10NOSUCH-9\u001d21SN0003`));
    const note = fillText(T.packOtherBatch, { scanned: "NOSUCH-9", used: earliest.batch_no });
    await until("the note shows", async () => (await notice())?.text === note);
    expect((await notice())?.role).toBe("status");
    expect(await cart()).toEqual([`${earliest.batch_no}×1`, `${later.batch_no}×1`]);
  });

  it("takes a pack scanned into the discount box: the box shows what it showed, the pack is added", async () => {
    const later = batches[batches.length - 1];
    await focusControl(browser, "#pay-discount");
    const discount = await browser.$("#pay-discount").getValue();
    scan(pack(`10${later.batch_no}\u001d21SN0004`));
    await until("the pack is added", async () => (await cart()).includes(`${later.batch_no}×2`));
    expect(await cart()).toEqual([`${batches[0].batch_no}×1`, `${later.batch_no}×2`]);
    expect(await browser.$("#pay-discount").getValue()).toBe(discount);
    if (SHOTS) {
      mkdirSync(SHOTS, { recursive: true });
      execFileSync("import", ["-window", "root", join(SHOTS, "gs1-scans.png")]);
    }
  });
});
