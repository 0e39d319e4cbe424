// End to end: a cashier works the real counter window with the keyboard alone, against the local
// stand-in's demo pharmacy. Everything the cashier does goes through WebDriver's key actions
// (never a click, never a call into the page's code): signing in, a three-product cash sale ("/"
// and typing, the list's arrows and Enter, a scanner's burst, the quantity box, "+", F9), a credit
// sale with the customer found and chosen from the list by keys, and a back-office page opened
// from the sidebar and left again. After every save, banner and sync the focus must sit on a
// visible control with an outline that can be seen, never on the page's body; after F9 it is in
// the search box, ready for the next scan.
//
// The test reads the page (which element has the focus, its outline, the cart) and the device's
// local database, and it plays the network: "offline" is the web view's own network state told to
// the page while the stand-in drops every backend request.
//
// HALVO_E2E_SHOTS=<dir> saves screenshots of the window at each stage (for looking at the screen).
import { mkdirSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Key } from "webdriverio";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { COUNTER_TEXT as T } from "../../ui/counter/counterTexts.ts";
import { openCounter, type CounterSession } from "./driver.ts";
import {
  CASHIER_EMAIL,
  cartShown,
  pageText,
  paneCommands,
  saveWindowShot,
  scanFromPage,
  selectLocal,
  setOnline,
  shopNameShown,
  waitUntil,
} from "./page.ts";
import { control, demoPassword, expectStandinControls, seedId } from "./standin.ts";

/** Generous waits for a real window under Xvfb on a busy machine; they end as soon as things happen. */
const WAIT_MS = 45_000;
const SHOTS = process.env.HALVO_E2E_SHOTS;
/** WCAG's least contrast for a focus indicator against what surrounds it. */
const FOCUS_CONTRAST = 3;

/** The demo pharmacy's products used here, with their first batch's price. */
const BRUFEX = { name: "Brufex 400mg Tablet", price: 6000 };
const PARAMOL_SYRUP = { name: "Paramol Syrup 120ml", price: 9500 };
const OMEZOL = { name: "Omezol 20mg Capsule", barcode: "8961000000066", price: 21000 };
const CETRIN = { name: "Cetrin 10mg Tablet", price: 5500 };
/** A customer without a credit limit (the third of the demo customers). */
const CREDIT_CUSTOMER = { name: "Fatima Khan", id: seedId("party/demo/3") };

/** What has the focus, and how it shows (read in the page). */
interface FocusReport {
  /** A short description of the focused element ("body" when nothing has the focus). */
  what: string;
  body: boolean;
  /** Inside the window, not covered by anything else at its centre. */
  visible: boolean;
  focusVisible: boolean;
  outline: string;
  /** Contrast of the outline's colour against the background around the element. */
  contrast: number;
}

describe("selling with the keyboard alone", () => {
  let session: CounterSession;
  let browser: WebdriverIO.Browser;
  let printed: string;
  let shot = 0;

  async function screenshot(name: string): Promise<void> {
    if (!SHOTS) return;
    mkdirSync(SHOTS, { recursive: true });
    shot += 1;
    // The X screen, not the page: the back-office pane is a web view of its own in the window.
    await saveWindowShot(browser, join(SHOTS, `keyboard-${String(shot).padStart(2, "0")}-${name}.png`));
  }

  const text = (selector: string) => pageText(browser, selector);

  const until = (what: string, check: () => Promise<boolean>) => waitUntil(browser, what, check, WAIT_MS);

  /** Keys one after another (WebDriver sends each as a press and a release). */
  async function press(...keys: string[]): Promise<void> {
    for (const key of keys) await browser.keys(key);
  }

  /**
   * Types text into whatever has the focus, one key action per character (`keys` with several
   * characters presses them all before releasing any, which a repeated letter does not survive).
   */
  async function type(value: string): Promise<void> {
    for (const ch of value) await browser.keys(ch);
  }

  const focus = (): Promise<FocusReport> =>
    browser.execute((): FocusReport => {
      const el = document.activeElement as HTMLElement | null;
      const body = !el || el === document.body || el === document.documentElement;
      const what = body
        ? "body"
        : `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ""}${el.className ? `.${String(el.className).split(" ").join(".")}` : ""} "${(el.getAttribute("aria-label") ?? el.textContent ?? (el as HTMLInputElement).placeholder ?? "").trim().slice(0, 40)}"`;
      if (body) return { what, body, visible: false, focusVisible: false, outline: "", contrast: 0 };
      const box = el.getBoundingClientRect();
      const cx = box.left + box.width / 2;
      const cy = box.top + box.height / 2;
      const inWindow = box.width > 0 && box.height > 0 && cx >= 0 && cy >= 0 && cx < innerWidth && cy < innerHeight;
      const top = inWindow ? document.elementFromPoint(cx, cy) : null;
      const visible = inWindow && top !== null && (top === el || el.contains(top));
      const style = getComputedStyle(el);
      const rgb = (colour: string) => (colour.match(/[\d.]+/g) ?? []).map(Number);
      // The colour around the element: the first ancestor with a background that is not see-through.
      let around = [255, 255, 255];
      for (let node = el.parentElement; node; node = node.parentElement) {
        const c = rgb(getComputedStyle(node).backgroundColor);
        if (c.length >= 3 && (c.length < 4 || c[3] > 0.5)) {
          around = c.slice(0, 3);
          break;
        }
      }
      const luminance = ([r, g, b]: number[]) =>
        [r, g, b]
          .map((v) => v / 255)
          .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
          .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
      const ratio = (a: number[], b: number[]) => {
        const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
        return (hi + 0.05) / (lo + 0.05);
      };
      const width = parseFloat(style.outlineWidth);
      const drawn = style.outlineStyle !== "none" && width >= 2;
      return {
        what,
        body,
        visible,
        focusVisible: el.matches(":focus-visible"),
        outline: `${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor}`,
        contrast: drawn ? Math.round(ratio(rgb(style.outlineColor).slice(0, 3), around) * 100) / 100 : 0,
      };
    });

  /** The focus is on a visible control, shown by an outline of real contrast; returns the report. */
  async function expectVisibleFocus(where: string): Promise<FocusReport> {
    const report = await focus();
    expect(report.body, `${where}: the focus fell to the page's body`).toBe(false);
    expect(report.visible, `${where}: ${report.what} is not visible`).toBe(true);
    expect(report.focusVisible, `${where}: ${report.what} does not show the focus`).toBe(true);
    expect(report.contrast, `${where}: ${report.what} outline ${report.outline}`).toBeGreaterThanOrEqual(FOCUS_CONTRAST);
    return report;
  }

  const SEARCH = `input[placeholder="${T.searchPlaceholder}"]`;
  const searchFocused = () => browser.execute((s) => document.activeElement === document.querySelector(s), SEARCH);

  /**
   * Waits until the receipt of the bill just saved is printed. While WebKit prints, the page is
   * laid out for paper (the receipt alone), and a look at what is drawn where sees that layout.
   */
  async function receiptPrinted(before: number): Promise<void> {
    await until("the receipt is printed", async () => readdirSync(printed).length > before);
  }

  /** After a save: the search box has the focus and is empty, ready for the next scan. */
  async function expectReadyForScan(where: string): Promise<void> {
    await expectVisibleFocus(where);
    expect(await searchFocused(), `${where}: the search box does not have the focus`).toBe(true);
    expect(await browser.execute((s) => (document.querySelector(s) as HTMLInputElement).value, SEARCH)).toBe("");
  }

  /** Tab (or Shift+Tab) until `matches` holds for the focused element; fails after `limit` keys. */
  async function tabTo(what: string, matches: (el: Element) => boolean, backwards = false, limit = 60): Promise<void> {
    const probe = `return (${matches.toString()})(document.activeElement)`;
    for (let i = 0; i < limit; i += 1) {
      if (await browser.execute(probe)) return;
      if (backwards) await browser.keys([Key.Shift, Key.Tab]);
      else await browser.keys(Key.Tab);
    }
    throw new Error(`${limit} tabs never reached ${what} (the focus is on ${(await focus()).what})`);
  }

  const cart = () => cartShown(browser);

  /** The highlighted row of the open product list, or null. */
  const highlightedProduct = () =>
    browser.execute(() => document.querySelector('#product-results [aria-selected="true"] .result-title')?.textContent ?? null);

  /** The device's bills, newest first. */
  const localBills = () =>
    selectLocal<{ id: string; status: string; total_minor: number; payment_method: string; party_id: string | null }>(
      browser,
      "SELECT id, status, total_minor, payment_method, party_id FROM bills ORDER BY created_at_utc DESC",
    );

  const sitePages = async () => ((await control("requests?prefix=/en/dashboard")) as { target: string; status: number }[]).map((r) => r.target);

  beforeAll(async () => {
    await expectStandinControls();
    await control("reset", {});
    const password = demoPassword();
    // Receipts go to PDF files: the print dialog would take the window's keyboard.
    printed = mkdtempSync(join(tmpdir(), "halvo-kbd-print-"));
    session = await openCounter({ args: [`--print-to-pdf-dir=${printed}`] });
    browser = session.browser;
    await browser.$('input[autocomplete="username"]').waitForExist({ timeout: WAIT_MS });

    // Signing in by keyboard: Tab reaches the first field, Enter submits.
    await tabTo("the e-mail box", (el) => el.getAttribute("autocomplete") === "username");
    await type(CASHIER_EMAIL);
    await press(Key.Tab);
    await type(password);
    await press(Key.Enter);
    await until("the counter screen shows", async () => (await text("h1")) === T.title);
    // The first sync brings the catalogue, then the shop's name.
    await until("the first sync finished", () => shopNameShown(browser));
    await screenshot("signed-in");
  });

  afterAll(async () => {
    await control("reset", {}).catch(() => undefined);
    await session?.close();
    if (printed) rmSync(printed, { recursive: true, force: true });
  });

  it("opens with the search box focused", async () => {
    await until("the search box has the focus", searchFocused);
    await expectVisibleFocus("the counter screen opened");
  });

  it("sells three products for cash with the keys: /, typing, the list keys, a scan, the quantity, F9", async () => {
    // The backend goes away: the bill waits on the device, then uploads with a banner.
    await control("fail", { path: "/sb/*", count: 1000, drop: true });
    await setOnline(browser, false);
    await until("the offline pill", async () => (await text("[data-testid=sync-pill]")) === T.offline);

    // "/" from a control that is not a text field jumps to the search box and is not typed.
    await press(Key.Tab);
    expect(await searchFocused()).toBe(false);
    await expectVisibleFocus("Tab from the search box");
    await press("/");
    expect(await searchFocused()).toBe(true);

    // Typing opens the list; Enter adds the highlighted product.
    await type("Brufex");
    await until("Brufex is highlighted", async () => (await highlightedProduct()) === BRUFEX.name);
    await press(Key.Enter);
    await until("Brufex is in the cart", async () => (await cart()).length === 1);
    expect(await searchFocused()).toBe(true);

    // The arrows move through the list.
    await type("Paramol");
    await until("the Paramol products are listed", async () => (await highlightedProduct()) !== null);
    for (let i = 0; i < 12 && (await highlightedProduct()) !== PARAMOL_SYRUP.name; i += 1) await press(Key.ArrowDown);
    expect(await highlightedProduct()).toBe(PARAMOL_SYRUP.name);
    await screenshot("list-keys");
    await press(Key.Enter);
    await until("the syrup is in the cart", async () => (await cart()).length === 2);

    // A scanner types the whole code within a few milliseconds and ends it with Enter. WebDriver's
    // key actions come 50 ms and more apart, a typist's pace, so the scanner's keys are sent from
    // inside the page: each a keydown and the box's input, in one task (see page.ts).
    await scanFromPage(browser, SEARCH, OMEZOL.barcode);
    await until("the scanned product is in the cart", async () => (await cart()).length === 3);
    expect(await cart()).toEqual([`${OMEZOL.name}×1`, `${PARAMOL_SYRUP.name}×1`, `${BRUFEX.name}×1`]);
    expect(await searchFocused()).toBe(true);

    // The quantity box of the top line: typing sets the quantity, Enter hands the focus back.
    await tabTo("the first quantity box", (el) => el.classList.contains("qty-box"));
    await expectVisibleFocus("the quantity box");
    await type("2");
    await press(Key.Enter);
    await until("Omezol ×2", async () => (await cart())[0] === `${OMEZOL.name}×2`);
    await expectReadyForScan("Enter in the quantity box");
    // "+" with the space bar.
    await tabTo('the first "+"', (el) => el.classList.contains("qty-step") && el.textContent === "+");
    await expectVisibleFocus('the "+" button');
    await press(Key.Space);
    await until("Omezol ×3", async () => (await cart())[0] === `${OMEZOL.name}×3`);
    await expectVisibleFocus('"+" pressed');

    // The cash handed over, typed into its box; the change shows.
    const total = 3 * OMEZOL.price + PARAMOL_SYRUP.price + BRUFEX.price;
    await tabTo("the received box", (el) => el.id === "pay-received");
    await type(String(total / 100 + 15));
    await until("the change shows", async () => (await text(".pay-change"))?.includes("15.00") === true);
    await screenshot("cash-sale-ready");

    const receipts = readdirSync(printed).length;
    await press(Key.F9);
    await until("the bill is stored and the cart empty", async () => (await cart()).length === 0);
    await until("one bill waits", async () => (await text("[data-testid=sync-pill]")) === "Offline · 1 to sync");
    await receiptPrinted(receipts);
    await expectReadyForScan("after F9");
    const [bill] = await localBills();
    expect(bill).toMatchObject({ status: "pending", total_minor: total, payment_method: "cash" });
    await screenshot("cash-sale-saved");

    // Back online: the sync uploads the bill and a banner says so; neither moves the focus.
    await control("reset", {});
    await setOnline(browser, true);
    await until("the uploaded banner", async () => (await text(".banner-ok")) === "1 bill(s) uploaded");
    await expectReadyForScan("with the uploaded banner");
    await screenshot("uploaded-banner");
    await until("the pill hidden after the sync", async () => (await text("[data-testid=sync-pill]")) === null);
    expect((await localBills())[0]).toMatchObject({ id: bill.id, status: "synced" });
    await until("the banner gone", async () => (await text(".banner-ok")) === null);
    await expectReadyForScan("after the sync and the banner");
  });

  it("sells on credit to a customer found and chosen with the keys", async () => {
    await type("Cetrin");
    await until("Cetrin is highlighted", async () => (await highlightedProduct()) === CETRIN.name);
    await press(Key.Enter);
    await until("Cetrin is in the cart", async () => (await cart()).length === 1);

    // The method, by Tab and Enter.
    await tabTo("the Credit button", (el) => el.classList.contains("method") && el.textContent === "Credit");
    await expectVisibleFocus("the Credit button");
    await press(Key.Enter);
    await until("Credit is chosen", async () =>
      browser.execute(() => document.querySelector(".method-on")?.textContent === "Credit"),
    );
    await expectVisibleFocus("Credit chosen");

    // F9 before a customer is chosen asks for one and keeps the focus.
    await press(Key.F9);
    await until("the request for a customer", async () => (await text(".pay-error")) === T.udhaarNeedsParty);
    await expectVisibleFocus("the customer request shown");

    // The customer search, its list walked with the arrows, Enter to choose.
    await tabTo("the customer search", (el) => el.id === "pay-customer");
    await type("Fatima");
    const chosenRow = () =>
      browser.execute(() => document.querySelector('#customer-results [aria-selected="true"]')?.firstElementChild?.textContent ?? null);
    await until("customers are listed", async () => (await chosenRow()) !== null);
    for (let i = 0; i < 10 && (await chosenRow()) !== CREDIT_CUSTOMER.name; i += 1) await press(Key.ArrowDown);
    expect(await chosenRow()).toBe(CREDIT_CUSTOMER.name);
    await screenshot("customer-list-keys");
    await press(Key.Enter);
    await until("the customer is chosen", async () => (await text(".customer-name")) === CREDIT_CUSTOMER.name);
    const onRemove = await expectVisibleFocus("the customer chosen");
    expect(onRemove.what).toContain(T.remove);
    expect(await text(".pay-error")).toBeNull();

    const receipts = readdirSync(printed).length;
    await press(Key.F9);
    await until("the credit bill is stored", async () => (await cart()).length === 0);
    await receiptPrinted(receipts);
    await expectReadyForScan("after F9 on a credit sale");
    expect((await localBills())[0]).toMatchObject({ party_id: CREDIT_CUSTOMER.id, total_minor: CETRIN.price });
    expect(await text(".method-on")).toBe("Cash");
    // The silent sync after the save uploads it; the focus stays put.
    await until("the credit bill uploaded", async () => (await localBills())[0]?.status === "synced");
    await expectReadyForScan("after the sync of the credit bill");
  });

  it("opens a back-office page from the sidebar with the keys and comes back", async () => {
    const sidebarFocus = () =>
      browser.execute(() => {
        const el = document.activeElement;
        return el?.closest('aside[aria-label="Sidebar"]') ? (el.querySelector(".sb-label")?.textContent ?? null) : null;
      });
    // Shift+Tab from the search box leads back into the sidebar; the arrows walk its entries.
    await tabTo("the sidebar", (el) => el.closest('aside[aria-label="Sidebar"]') !== null, true);
    for (let i = 0; i < 40 && (await sidebarFocus()) !== "Counter"; i += 1) await press(Key.ArrowUp);
    expect(await sidebarFocus()).toBe("Counter");
    for (let i = 0; i < 40 && (await sidebarFocus()) !== "Inventory"; i += 1) await press(Key.ArrowDown);
    expect(await sidebarFocus()).toBe("Inventory");
    await expectVisibleFocus("the Inventory entry");

    const before = await paneCommands(browser);
    await press(Key.Enter);
    await until("the inventory page was served", async () => (await sitePages()).includes("/en/dashboard/inventory"));
    await until("the pane was asked to show", async () => ((await paneCommands(browser)).show_back_office ?? 0) > (before.show_back_office ?? 0));
    await until("Inventory is the current entry", async () =>
      browser.execute(() => document.activeElement?.getAttribute("aria-current") === "page"),
    );
    await expectVisibleFocus("the back office open");
    await screenshot("back-office-open");

    // Back to the counter: the arrows to "Counter", Enter, then "/" for the search box.
    for (let i = 0; i < 40 && (await sidebarFocus()) !== "Counter"; i += 1) await press(Key.ArrowUp);
    expect(await sidebarFocus()).toBe("Counter");
    await press(Key.Enter);
    await until("the pane was asked to hide", async () => ((await paneCommands(browser)).hide_back_office ?? 0) > (before.hide_back_office ?? 0));
    await until("Counter is the current entry", async () =>
      browser.execute(() => document.activeElement?.getAttribute("aria-current") === "page"),
    );
    await expectVisibleFocus("back at the counter");
    await press("/");
    await expectReadyForScan('"/" after coming back');
    await screenshot("back-at-counter");
  });
});
