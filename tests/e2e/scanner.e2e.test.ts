// End to end with real keys: a keyboard-wedge barcode scanner at the counter. The keys go through
// the X server by XTest (./realKeys.ts), a scanner's burst 5 ms a key and ended by Enter, a
// person's typing 150 ms a key; WebDriver only puts the focus on a control and reads the screen
// back. A scan must add its product once wherever the focus is, and leave every box, the cart,
// the payment method, the automatic-printing switch and the sidebar as they were; a person's
// typing must land where it was typed. F9 must save what the screen shows, read back from the
// device's own database.
//
// HALVO_SCAN_SOAK=<n> runs the scans-among-typing round n times instead of 200 and prints its
// figures (a soak, outside `make test`). HALVO_E2E_SHOTS=<dir> saves a screenshot of the display.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import Database from "better-sqlite3";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { COUNTER_TEXT as T } from "../../ui/counter/counterTexts.ts";
import { openCounter, type CounterSession } from "./driver.ts";
import { signIn, waitUntil } from "./page.ts";
import {
  countIn,
  focusAndRead,
  focusControl,
  humanTyping,
  readScreen,
  RealKeyboard,
  scannerBurst,
  type KeyStep,
  type ScreenState,
} from "./realKeys.ts";
import { control, ensureStandin } from "./standin.ts";

/** Generous waits for a real window under Xvfb on a busy machine; they end as soon as things happen. */
const WAIT_MS = 45_000;
/** How long a scan may take to reach the cart before it counts as lost. */
const SCAN_WAIT_MS = 5_000;
const SHOTS = process.env.HALVO_E2E_SHOTS;
const ROUNDS = Number(process.env.HALVO_SCAN_SOAK ?? 200);

/** Demo pharmacy products (name, barcode); each first batch holds 33 units or more. */
const PRODUCTS = [
  { name: "Paramol 500mg Tablet", barcode: "8961000000011" },
  { name: "Paramol Syrup 120ml", barcode: "8961000000028" },
  { name: "Amoxiclav 625mg Tablet", barcode: "8961000000042" },
  { name: "Azimax 500mg Capsule", barcode: "8961000000059" },
  { name: "Omezol 20mg Capsule", barcode: "8961000000066" },
  { name: "Gastrin Suspension 120ml", barcode: "8961000000073" },
  { name: "Loratin 10mg Tablet", barcode: "8961000000080" },
];
const CETRIN = { name: "Cetrin 10mg Tablet" };
const BRUFEX = { name: "Brufex 400mg Tablet" };

const SEARCH = "input.search-input";

describe("a scanner at the counter, with real keys", () => {
  let session: CounterSession;
  let browser: WebdriverIO.Browser;
  let keyboard: RealKeyboard;
  let printed: string;
  let next = 0;

  const nextProduct = () => PRODUCTS[next++ % PRODUCTS.length];

  async function until(what: string, check: () => Promise<boolean>, timeout = WAIT_MS): Promise<boolean> {
    try {
      await waitUntil(browser, what, check, timeout, 40);
      return true;
    } catch {
      return false;
    }
  }

  async function mustReach(what: string, check: () => Promise<boolean>): Promise<void> {
    if (!(await until(what, check))) throw new Error(`timed out waiting until ${what}`);
  }

  /** Clicks the button that reads `text`, when there is one. */
  const clickText = (text: string) =>
    browser.execute((t) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === t)?.click(), text);

  /**
   * Adds a product the way a person does, for setting a bill up: its name typed (by WebDriver) in
   * the search box and Enter on the highlighted row.
   */
  async function addBySearch(product: { name: string }): Promise<void> {
    const had = countIn((await readScreen(browser)).cart, product.name);
    await focusControl(browser, SEARCH);
    await browser.$(SEARCH).setValue(product.name);
    await mustReach(`${product.name} is highlighted`, async () =>
      (await browser.execute(() => document.querySelector('#product-results [aria-selected="true"] .result-title')?.textContent)) === product.name,
    );
    await browser.keys("Enter");
    await mustReach(`${product.name} is in the cart`, async () => countIn((await readScreen(browser)).cart, product.name) === had + 1);
  }

  function screenshot(name: string): void {
    if (!SHOTS) return;
    mkdirSync(SHOTS, { recursive: true });
    execFileSync("import", ["-window", "root", join(SHOTS, `scanner-${name}.png`)]);
  }

  /** The screen without the scanned product, and without the focus: what a scan must not change. */
  function rest(state: ScreenState, product: string): Omit<ScreenState, "focus"> {
    const { focus: _focus, ...others } = state;
    return {
      ...others,
      cart: state.cart.filter((line) => !line.startsWith(`${product}×`)),
      qty: state.qty.filter((box) => !box.startsWith(`${product}:`)),
    };
  }

  const database = () => join(session.home, "config", "com.tavrinos.desktop", "tavrinos.db");

  beforeAll(async () => {
    await ensureStandin();
    await control("reset", {});
    // Receipts go to PDF files: the print dialog would take the window's keyboard.
    printed = mkdtempSync(join(tmpdir(), "halvo-scan-print-"));
    session = await openCounter({ args: [`--print-to-pdf-dir=${printed}`] });
    browser = session.browser;
    await signIn(browser, { timeoutMs: WAIT_MS });
    keyboard = await RealKeyboard.attach();
    // The first sync brings the catalogue.
    await focusControl(browser, SEARCH);
    await mustReach("the catalogue arrived", async () => {
      await browser.$(SEARCH).setValue(CETRIN.name);
      return until("Cetrin is listed", async () => (await browser.execute(() => document.querySelector("#product-results .result-title")?.textContent)) === CETRIN.name, 2_000);
    });
    await addBySearch(CETRIN);
  });

  afterAll(async () => {
    await control("reset", {}).catch(() => undefined);
    await session?.close();
    if (printed) rmSync(printed, { recursive: true, force: true });
  });

  describe("from each place the focus can be", () => {
    beforeAll(async () => {
      // A bill under way: two products, a discount, a name and a remark.
      await addBySearch(BRUFEX);
      await browser.$("#pay-discount").setValue("1");
      await browser.$("#pay-name").setValue("Ali");
      await clickText(T.addRemark);
      await browser.$("#pay-remark").setValue("note");
      // WebDriver types fast enough to count as a burst: were the first scan's digits within the
      // scanner's gap of its last key, the two would read as one code.
      await browser.pause(200);
    });

    const credit = async () => clickText(T.methods.udhaar);
    const cash = async () => clickText(T.methods.cash);

    it.each([
      ["the search box", SEARCH, 0],
      ["a quantity box", "input.qty-box", 0],
      ["the discount box", "#pay-discount", 0],
      ["the received box", "#pay-received", 0],
      ["the name box", "#pay-name", 0],
      ["the remark box", "#pay-remark", 0],
      ["the customer search", "#pay-customer", 0, credit, cash],
      ['a line\'s "+"', 'button.qty-step[aria-label^="+"]', 0],
      ['a line\'s "−"', 'button.qty-step[aria-label^="−"]', 0],
      ["the Cash button", "button.method", 0],
      ["the Card button", "button.method", 1],
      ["the JazzCash button", "button.method", 2],
      ["the Easypaisa button", "button.method", 3],
      ["the Credit button", "button.method", 4],
      ["the automatic-printing switch", "[role=switch]", 0],
      ["a sidebar entry", "button.sb-item:not([aria-current])", 0],
    ] as [string, string, number, (() => Promise<unknown>)?, (() => Promise<unknown>)?][])(
      "a scan from %s adds the product once and changes nothing else",
      async (place, selector, nth, before, after) => {
        await before?.();
        const product = nextProduct();
        await focusControl(browser, selector, nth);
        const start = await readScreen(browser);
        keyboard.send(scannerBurst(product.barcode));
        const added = await until(`${product.name} added`, async () => countIn((await readScreen(browser)).cart, product.name) > countIn(start.cart, product.name), SCAN_WAIT_MS);
        await browser.pause(300);
        const end = await readScreen(browser);
        if (place === "a quantity box") screenshot("from-quantity-box");
        await after?.();
        expect(added, `the scan from ${place} never reached the cart`).toBe(true);
        expect(countIn(end.cart, product.name)).toBe(countIn(start.cart, product.name) + 1);
        expect(rest(end, product.name)).toEqual(rest(start, product.name));
      },
    );
  });

  it(`takes ${ROUNDS} scans among a person's typing in every box: none misrouted, lost or extra`, async () => {
    // Each round a person types into one box at their pace, and a scan follows within a second.
    const boxes: { name: string; selector: string; typed: string; credit?: boolean }[] = [
      { name: "search", selector: SEARCH, typed: "x" },
      { name: "quantity", selector: "input.qty-box", typed: "2" },
      { name: "discount", selector: "#pay-discount", typed: "1" },
      // (number boxes hold one repeated digit: where the caret starts in them does not matter)
      { name: "received", selector: "#pay-received", typed: "9" },
      { name: "name", selector: "#pay-name", typed: "ab" },
      { name: "remark", selector: "#pay-remark", typed: "c" },
      { name: "customer", selector: "#pay-customer", typed: "q", credit: true },
    ];
    const figures = { rounds: 0, misrouted: 0, lost: 0, extra: 0 };
    const problems: string[] = [];
    const started = Date.now();
    let state = await readScreen(browser);
    for (let round = 0; round < ROUNDS; round += 1) {
      if (state.cart.some((line) => Number(line.slice(line.lastIndexOf("×") + 1)) >= 25)) {
        await clickText(T.clearCart);
        state = await readScreen(browser);
      }
      // An empty cart has no quantity or discount box: the round scans from the search box.
      const box = state.cart.length === 0 ? boxes[0] : boxes[round % boxes.length];
      if (box.credit) await clickText(T.methods.udhaar);
      if (box.selector === "#pay-remark" && state.remark === null) await clickText(T.addRemark);
      const before = await focusAndRead(browser, box.selector);
      const product = nextProduct();
      const held = before[box.name as keyof ScreenState];
      // A box grown long is emptied first, at a person's pace too (the name box takes 120 characters).
      const emptied = typeof held === "string" && held.length > 40;
      const steps: KeyStep[] = [
        ...(emptied ? [{ keys: ["ctrl+a", "BackSpace"], delayMs: 150 }] : []),
        humanTyping(box.typed),
        { pauseMs: 100 },
        scannerBurst(product.barcode),
      ];
      keyboard.send(...steps);
      const want = countIn(before.cart, product.name) + 1;
      // The line whose box the person typed into; when it is the scanned product's, its count
      // passes through the whole stock while the scan's digits are in the box: wait for the end.
      const top = box.name === "quantity" ? before.qty[0].slice(0, before.qty[0].lastIndexOf(":")) : null;
      const wantCount = top === product.name ? Number(box.typed) + 1 : want;
      await until(
        "the scan arrived",
        async () => countIn((await readScreen(browser)).cart, product.name) === wantCount,
        SCAN_WAIT_MS,
      );
      await browser.pause(60);
      const after = await readScreen(browser);
      state = after;
      if (box.credit) {
        await clickText(T.methods.cash);
        state = await readScreen(browser);
      }

      // What the person's keys must have done, and nothing else.
      const expected = rest(before, product.name);
      const field = box.name as "discount" | "received" | "name" | "remark" | "customer";
      if (["discount", "received", "name", "remark", "customer"].includes(box.name)) {
        expected[field] = `${emptied ? "" : (before[field] ?? "")}${box.typed}`;
      }
      if (box.name === "search") expected.search = "";
      // The discount box shows once the cart has a line (empty: clearing the cart emptied it).
      if (before.cart.length === 0) expected.discount = "";
      if (top !== null) {
        expected.cart = expected.cart.map((line) => (line.startsWith(`${top}×`) ? `${top}×${box.typed}` : line));
        expected.qty = expected.qty.map((q) => (q.startsWith(`${top}:`) ? `${top}:${box.typed}` : q));
      }
      const count = countIn(after.cart, product.name);
      figures.rounds += 1;
      if (count < wantCount) {
        figures.lost += 1;
        problems.push(`round ${round} (${box.name}): ${product.name} ${count}, wanted ${wantCount}`);
      } else if (count > wantCount) {
        figures.extra += 1;
        problems.push(`round ${round} (${box.name}): ${product.name} ${count}, wanted ${wantCount}`);
      }
      const got = rest(after, product.name);
      if (JSON.stringify(got) !== JSON.stringify(expected)) {
        if (got.method !== expected.method || got.autoPrint !== expected.autoPrint || got.view !== expected.view) figures.extra += 1;
        else figures.misrouted += 1;
        problems.push(`round ${round} (${box.name}): ${JSON.stringify(got)} wanted ${JSON.stringify(expected)}`);
      }
    }
    const seconds = (Date.now() - started) / 1000;
    console.log(
      `scan soak: ${figures.rounds} scans among typing in ${seconds.toFixed(0)} s: ` +
        `${figures.misrouted} misrouted, ${figures.lost} lost, ${figures.extra} extra`,
    );
    expect(problems.slice(0, 5)).toEqual([]);
    expect(figures).toEqual({ rounds: ROUNDS, misrouted: 0, lost: 0, extra: 0 });
  }, 60_000 + ROUNDS * 3_000);

  it.each([
    ["one batch", PRODUCTS[0]],
    ["batches enough to split the scan's digits over", PRODUCTS[3]],
  ])("a scan of the product whose own quantity box a person just typed into adds one to what they typed (%s)", async (_case, product) => {
    await clickText(T.clearCart);
    await addBySearch(product);
    await addBySearch(CETRIN);
    const line = (await readScreen(browser)).qty.findIndex((box) => box.startsWith(`${product.name}:`));
    await focusControl(browser, "input.qty-box", line);
    const start = await readScreen(browser);
    keyboard.send(humanTyping("2"), { pauseMs: 100 }, scannerBurst(product.barcode));
    // The scan's digits go into the box before its Enter takes them back out, and the box commits
    // as it is typed: on the way the line passes through the whole stock. Only the end counts.
    await until(`${product.name} reached 3`, async () => countIn((await readScreen(browser)).cart, product.name) === 3, SCAN_WAIT_MS);
    await browser.pause(300);
    const end = await readScreen(browser);
    expect(countIn(end.cart, product.name)).toBe(3);
    expect(rest(end, product.name)).toEqual(rest(start, product.name));
  });

  it.each([
    ["0 removes the line being edited", "0", (a: string) => [`${a}×1`]],
    ["7 sets its quantity", "7", (a: string, b: string) => [`${a}×1`, `${b}×7`]],
  ])("F9 with %s in a quantity box saves what the screen shows", async (_case, typed, lines) => {
    await clickText(T.clearCart);
    const [a, b] = [nextProduct(), nextProduct()];
    await addBySearch(a);
    await addBySearch(b);
    // The top line is the product that entered last.
    await focusControl(browser, "input.qty-box", 0);
    const receipts = readdirSync(printed).length;
    keyboard.send(humanTyping(typed), { pauseMs: 200 }, { keys: ["F9"], delayMs: 5 });
    await mustReach("the bill is saved", async () => (await readScreen(browser)).cart.length === 0);
    // The next case sets its bill up by WebDriver's typing in the search box. Typed while this
    // bill's receipt still prints, its text came out scrambled (the caret jumped back mid-word);
    // the next case starts once the receipt's file is there.
    await mustReach("the receipt is printed", async () => readdirSync(printed).length > receipts);
    await browser.pause(500);
    const db = new Database(database(), { readonly: true, fileMustExist: true });
    try {
      const saved = db
        .prepare(
          "SELECT l.product_name AS name, l.qty AS qty FROM bill_lines l JOIN bills b ON b.id = l.bill_id " +
            "WHERE b.created_at_utc = (SELECT max(created_at_utc) FROM bills) ORDER BY l.rowid",
        )
        .all() as { name: string; qty: number }[];
      expect(saved.map((l) => `${l.name}×${l.qty}`).sort()).toEqual(lines(a.name, b.name).sort());
    } finally {
      db.close();
    }
  });

  // The cashier presses F9 and goes on to the next customer at once, while the receipt prints.
  it.each([0, 100, 300])("the next bill's first scan, %i ms after F9, is that bill's one line", async (pauseMs) => {
    await clickText(T.clearCart);
    await addBySearch(nextProduct());
    await focusControl(browser, SEARCH);
    const product = nextProduct();
    const receipts = readdirSync(printed).length;
    keyboard.send({ keys: ["F9"], delayMs: 5 }, { pauseMs }, scannerBurst(product.barcode));
    await mustReach("the receipt is printed", async () => readdirSync(printed).length > receipts);
    await browser.pause(500);
    const end = await readScreen(browser);
    expect({ cart: end.cart, search: end.search }).toEqual({ cart: [`${product.name}×1`], search: "" });
  });

  it("a name typed just after F9 reads as typed while the receipt prints", async () => {
    await clickText(T.clearCart);
    await addBySearch(nextProduct());
    await focusControl(browser, SEARCH);
    const receipts = readdirSync(printed).length;
    keyboard.send({ keys: ["F9"], delayMs: 5 }, { pauseMs: 30 }, humanTyping("paramol"));
    await mustReach("the receipt is printed", async () => readdirSync(printed).length > receipts);
    await mustReach("the typing ended", async () => (await readScreen(browser)).search.length >= 7);
    await browser.pause(300);
    const end = await readScreen(browser);
    expect({ cart: end.cart, search: end.search }).toEqual({ cart: [], search: "paramol" });
    keyboard.send({ keys: ["Escape"], delayMs: 5 });
  });
});
