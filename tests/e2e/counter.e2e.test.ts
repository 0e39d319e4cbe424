// End to end: selling in the real counter window against the local stand-in's demo pharmacy.
// The cashier signs in, finds a product by its salt, scans a barcode (keys sent fast and ended by
// Enter), saves a cash bill while the backend cannot be reached, sees it uploaded once it can be,
// is refused a credit sale over a customer's limit, and sees a bill parked because the backend's
// price changed, which uploads after "Try again" once the price is set back.
//
// "Offline" is the web view's own network state: the page's navigator is told it is offline and
// receives the "offline" event, while the stand-in drops every backend request.
//
// HALVO_E2E_SHOTS=<dir> saves screenshots of the window at each stage (for looking at the screen).
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Key } from "webdriverio";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { COUNTER_TEXT as T } from "../../ui/counter/counterTexts.ts";
import { openCounter, waitForCounterPage, type CounterSession } from "./driver.ts";
import { cartShown, pageText, scanFromPage, searchFor, selectLocal, setOnline, signIn, waitForCatalogue, waitForPageText } from "./page.ts";
import { ensureStandin, control, seedId } from "./standin.ts";

/** Generous waits for a real window under Xvfb on a busy machine; they end as soon as things happen. */
const WAIT_MS = 45_000;
const SHOTS = process.env.HALVO_E2E_SHOTS;

const DEMO_ORG = seedId("org/demo");
/** Paramol 500mg Tablet, barcode 8961000000011; its first batch holds 33 at PKR 35.00. */
const PARAMOL = { name: "Paramol 500mg Tablet", barcode: "8961000000011", batch: seedId("batch/demo/1/1"), price: 3500 };
/** Brufex 400mg Tablet, salt Ibuprofen 400mg. */
const BRUFEX = { name: "Brufex 400mg Tablet", salt: "Ibuprofen" };
/** A customer whose limit is 0: every credit sale is refused. */
const NO_CREDIT_CUSTOMER = "Ahmed Qureshi";

describe("selling at the counter", () => {
  let session: CounterSession;
  let browser: WebdriverIO.Browser;
  let shot = 0;

  async function screenshot(name: string): Promise<void> {
    if (!SHOTS) return;
    mkdirSync(SHOTS, { recursive: true });
    shot += 1;
    await browser.saveScreenshot(join(SHOTS, `${String(shot).padStart(2, "0")}-${name}.png`));
  }

  const text = (selector: string) => pageText(browser, selector);
  const waitForText = (selector: string, expected: string | RegExp | null, what: string) =>
    waitForPageText(browser, selector, expected, what, WAIT_MS);
  const cart = () => cartShown(browser);
  const search = (query: string) => searchFor(browser, T.searchPlaceholder, query);

  /** The newest bills of the device's local database. */
  const localBills = () =>
    selectLocal<{ id: string; status: string; total_minor: number; invoice_no: string | null }>(
      browser,
      "SELECT id, status, total_minor, invoice_no FROM bills ORDER BY created_at_utc DESC",
    );

  /** The stand-in's copy of a bill, by the device's bill id. */
  const serverBills = async (clientUuid: string) =>
    (await control(`bills?org=${DEMO_ORG}&clientUuid=${clientUuid}`)) as { invoice_no?: string }[];

  /** The CORS preflights the stand-in was asked for under the backend proxy since its last reset. */
  const backendPreflights = async () =>
    ((await control("requests?prefix=/sb/")) as { method: string; target: string }[]).filter((r) => r.method === "OPTIONS");

  async function save(): Promise<void> {
    await browser.keys(Key.F9);
  }

  beforeAll(async () => {
    await ensureStandin();
    await control("reset", {});
    session = await openCounter();
    browser = session.browser;
    await waitForCounterPage(browser, WAIT_MS);
    await signIn(browser, { timeoutMs: WAIT_MS });
    // The first sync downloads the catalogue; the shop's name arrives with it.
    await waitForCatalogue(browser, T.searchPlaceholder, BRUFEX.salt, WAIT_MS * 2);
    await browser.keys(Key.Escape);
  });

  afterAll(async () => {
    // For looking at the layout at other widths: the page as it stands, with its style rules.
    if (SHOTS && browser) {
      const page = await browser.execute(() => {
        const rules = [...document.styleSheets].flatMap((sheet) => {
          try {
            return [...sheet.cssRules].map((rule) => rule.cssText);
          } catch {
            return [];
          }
        });
        const body = document.body.cloneNode(true) as HTMLElement;
        body.querySelectorAll("script").forEach((node) => node.remove());
        return `<!doctype html><html><head><meta charset="utf-8"><style>${rules.join("\n")}</style></head>${body.outerHTML}</html>`;
      });
      writeFileSync(join(SHOTS, "page.html"), page);
    }
    await control("reset", {}).catch(() => undefined);
    await session?.close();
  });

  it("signs in and downloads the catalogue without one CORS preflight", async () => {
    // Each new address of a backend read (a new cursor) would cost a round trip more, and the
    // network process would keep the preflight's answer all day.
    expect(await backendPreflights()).toEqual([]);
  });

  it("finds a product by its salt and adds it with Enter", async () => {
    await screenshot("empty-cart");
    await search(BRUFEX.salt);
    await waitForText("#product-results .result-title", BRUFEX.name, "Brufex in the results");
    await screenshot("search-results");
    await browser.keys(Key.Enter);
    await browser.waitUntil(async () => (await cart()).length === 1, { timeout: WAIT_MS, timeoutMsg: "no line added" });
    expect(await cart()).toEqual([`${BRUFEX.name}×1`]);
    expect(await browser.$(`input[placeholder="${T.searchPlaceholder}"]`).getValue()).toBe("");
  });

  it("adds a scanned barcode at once", async () => {
    // A scanner types the whole code within a few milliseconds and ends it with Enter. WebDriver's
    // own key actions take 50 ms and more a key in this window, as slow as a fast typist, so the
    // keys are sent from inside the page at a scanner's pace: each a keydown and the box's input.
    await browser.$(`input[placeholder="${T.searchPlaceholder}"]`).click();
    await scanFromPage(browser, `input[placeholder="${T.searchPlaceholder}"]`, PARAMOL.barcode);
    await browser.waitUntil(async () => (await cart()).length === 2, { timeout: WAIT_MS, timeoutMsg: "the scan added nothing" });
    expect(await cart()).toEqual([`${PARAMOL.name}×1`, `${BRUFEX.name}×1`]);
    await screenshot("cart-with-lines");
  });

  it("saves a cash bill offline, then uploads it when the backend is back", async () => {
    await control("fail", { path: "/sb/*", count: 1000, drop: true });
    await setOnline(browser, false);
    await waitForText("[data-testid=sync-pill]", T.offline, "the offline pill");
    await save();
    await waitForText("[data-testid=sync-pill]", "Offline · 1 to sync", "one bill waiting");
    expect(await cart()).toEqual([]);
    await screenshot("offline-one-to-sync");

    await control("reset", {});
    await setOnline(browser, true);
    await waitForText("[data-testid=sync-pill]", null, "the pill hidden after the upload");
    const [bill] = await localBills();
    expect(bill).toMatchObject({ status: "synced", total_minor: 6000 + PARAMOL.price });
    expect(await serverBills(bill.id)).toHaveLength(1);
    expect(await backendPreflights()).toEqual([]);
  });

  it("refuses a credit sale over the customer's limit and keeps the bill", async () => {
    await search(PARAMOL.name);
    await waitForText("#product-results .result-title", PARAMOL.name, "Paramol in the results");
    await browser.keys(Key.Enter);
    await browser.$(`button=${T.methods.udhaar}`).click();
    await browser.$(`input[placeholder="${T.customerPlaceholder}"]`).setValue(NO_CREDIT_CUSTOMER);
    const hit = browser.$(`li.customer-hit*=${NO_CREDIT_CUSTOMER}`);
    await hit.waitForExist({ timeout: WAIT_MS });
    await hit.click();
    await save();
    await waitForText(".pay-error", /^Credit limit reached: customer already owes PKR 0\.00 of their PKR 0\.00 limit/, "the refusal");
    expect(await text(".pay-error")).toContain("this bill adds PKR 35.00 more");
    expect(await cart()).toEqual([`${PARAMOL.name}×1`]);
    expect(await text(".customer-name")).toBe(NO_CREDIT_CUSTOMER);
    await screenshot("credit-refused");
  });

  it("parks a bill whose price changed online and uploads it after Try again", async () => {
    // The cart holds one Paramol at PKR 35.00; sell it for cash while the backend is away.
    await browser.$(`button=${T.methods.cash}`).click();
    await setOnline(browser, false);
    await save();
    await waitForText("[data-testid=sync-pill]", "Offline · 1 to sync", "the bill waiting");

    await control("batch-price", { batchId: PARAMOL.batch, priceMinor: PARAMOL.price + 500 });
    await setOnline(browser, true);
    await waitForText(".review-heading", /Bills needing review · 1 bill\(s\) need review/, "the review panel");
    expect(await text(".review-reason")).toBe(
      `— The price of ${PARAMOL.name} was changed online after this sale. Set the old price back, tap Try again, then change it.`,
    );
    await screenshot("review-panel");

    await control("batch-price", { batchId: PARAMOL.batch, priceMinor: PARAMOL.price });
    // "Try again" waits while a sync runs (the one that parked the bill may still be finishing).
    const tryAgain = browser.$(`button=${T.tryAgain}`);
    await tryAgain.waitForEnabled({ timeout: WAIT_MS });
    await tryAgain.click();
    await waitForText(".review-heading", null, "the review panel gone");
    await browser.waitUntil(async () => (await localBills())[0]?.status === "synced", {
      timeout: WAIT_MS,
      timeoutMsg: "the bill sent again never uploaded",
    });
    const [bill] = await localBills();
    expect(bill).toMatchObject({ status: "synced", total_minor: PARAMOL.price });
    expect(await serverBills(bill.id)).toHaveLength(1);
  });
});
