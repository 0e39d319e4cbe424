// End to end, in the real counter window against the local stand-in's demo pharmacy (UTC+5), one
// window start for three hazards of an ordinary day at the till:
// - printing again: a bill saved with automatic printing off is printed with the print key; an
//   older bill is printed again from the list of bills on this counter while the backend cannot be
//   reached. The program prints to PDF files (--print-to-pdf-dir), read back with poppler: the copy
//   holds the same words as the original plus the "Reprint" line with the time of printing.
// - a site that holds the navigation download for 60 s: the sync run ends within the download's
//   10 s limit (so "Syncing…" goes away) and "Sync now" works again.
// - the shop's midnight: with the page's clock at 00:30 in the shop (still the day before in UTC),
//   a batch that expired yesterday in the shop is neither offered nor sold.
//
// HALVO_E2E_SHOTS=<dir> keeps screenshots of the window (the list of bills among them).
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Key } from "webdriverio";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { COUNTER_TEXT as T } from "../../ui/counter/counterTexts.ts";
import { openCounter, type CounterSession } from "./driver.ts";
import { pageText, saveWindowShot, searchFor, selectLocal, setOnline, shopNameShown, signIn, waitUntil } from "./page.ts";
import { control, expectStandinControls, seedId, standinDatabase } from "./standin.ts";

const WAIT_MS = 45_000;
const SHOTS = process.env.HALVO_E2E_SHOTS;
const PARAMOL = "Paramol 500mg Tablet";
const CETRIN = { name: "Cetrin 10mg Tablet", id: seedId("product/demo/9"), batches: [1, 2, 3].map((k) => seedId(`batch/demo/9/${k}`)) };
/** The navigation download's 10 s time limit, and a second for the page to show the end of the run. */
const SYNC_ENDS_WITHIN_MS = 11_000;

type LocalRow = Record<string, unknown>;

describe("a day at the till", () => {
  let session: CounterSession;
  let browser: WebdriverIO.Browser;
  let printed: string;

  const text = (selector: string) => pageText(browser, selector);
  const until = (what: string, check: () => Promise<boolean>, timeout = WAIT_MS) => waitUntil(browser, what, check, timeout);

  async function screenshot(name: string): Promise<void> {
    if (!SHOTS) return;
    mkdirSync(SHOTS, { recursive: true });
    await saveWindowShot(browser, join(SHOTS, `tillday-${name}.png`));
  }

  /** Rows of the device's database, through the shell's SQL bridge. */
  const local = (query: string, values: unknown[] = []) => selectLocal<LocalRow>(browser, query, values);

  const button = (label: string) =>
    browser.execute((l) => {
      const b = [...document.querySelectorAll("button")].find((x) => x.textContent?.trim() === l);
      return b ? { disabled: b.disabled } : null;
    }, label);

  async function click(label: string): Promise<void> {
    const clicked = await browser.execute((l) => {
      const b = [...document.querySelectorAll("button")].find((x) => (x.textContent?.trim() ?? "") === l || x.getAttribute("aria-label") === l);
      if (!b) return false;
      b.click();
      return true;
    }, label);
    expect(clicked, `no button "${label}"`).toBe(true);
  }

  const search = () => browser.$(`input[placeholder="${T.searchPlaceholder}"]`);
  const typeSearch = (query: string) => searchFor(browser, T.searchPlaceholder, query);

  /** Searches until `name` is listed (the first sync may still be filling the catalogue), then adds it with Enter. */
  async function addProduct(query: string, name: string): Promise<void> {
    await until(`"${name}" shows in the search`, async () => {
      await typeSearch(query);
      await browser.pause(500);
      return browser.execute(
        (n) => [...document.querySelectorAll("#product-results [role=option]")].some((o) => o.textContent?.includes(n)),
        name,
      );
    });
    await browser.keys(Key.Enter);
    await until("the cart holds the product", async () => (await browser.$$(".cart-line").length) > 0);
  }

  async function saveBill(): Promise<void> {
    const before = (await local("SELECT COUNT(*) AS n FROM bills"))[0].n as number;
    await browser.keys(Key.F9);
    await until("the bill is stored", async () => ((await local("SELECT COUNT(*) AS n FROM bills"))[0].n as number) === before + 1);
  }

  const pdf = (n: number) => join(printed, `print-${n}.pdf`);
  /** The PDF's lines as poppler lays them out (spaces collapsed, blank lines left out), once the file is complete. */
  async function printedLines(n: number): Promise<string[]> {
    let lines: string[] = [];
    await until(`print ${n} is written`, async () => {
      if (!existsSync(pdf(n))) return false;
      try {
        lines = execFileSync("pdftotext", ["-layout", pdf(n), "-"], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] })
          .split("\n")
          .map((line) => line.trim().replace(/\s+/g, " "))
          .filter(Boolean);
      } catch {
        return false;
      }
      return lines.some((line) => line.includes("Powered by Halvo"));
    });
    return lines;
  }

  beforeAll(async () => {
    await expectStandinControls();
    await control("reset", {});
    printed = mkdtempSync(join(tmpdir(), "halvo-tillday-print-"));
    session = await openCounter({ args: [`--print-to-pdf-dir=${printed}`] });
    browser = session.browser;
    await signIn(browser, { timeoutMs: WAIT_MS });
    await until("the first sync finished", () => shopNameShown(browser));
  });

  // The seed's rows the expiry case rewrites, put back after it: the files after this one sell
  // Cetrin at its seeded batches and read the shop's own zone.
  let putBack: (() => Promise<void>) | null = null;

  afterAll(async () => {
    await control("reset", {}).catch(() => undefined);
    await putBack?.();
    await session?.close();
    if (printed) rmSync(printed, { recursive: true, force: true });
  });

  it("prints the last bill with automatic printing off, and an older one again from the list while offline", async () => {
    // Automatic printing off, by its switch.
    await browser.$("button[role=switch]").click();
    await until("automatic printing is stored off", async () => (await local("SELECT value FROM local_meta WHERE key = 'auto_print'"))[0]?.value === "0");

    await addProduct("Paramol 500", PARAMOL);
    await saveBill();
    await browser.pause(1_000);
    expect(existsSync(pdf(1)), "a bill saved with automatic printing off was printed").toBe(false);

    // The print key, with the focus in the search box: the original, no reprint line.
    await search().click();
    await browser.keys(Key.F8);
    const original = await printedLines(1);
    expect(original.join("\n")).toContain("Paramol 500mg");
    expect(original.join("\n")).not.toContain("Reprint");
    const [first] = await local("SELECT id, provisional_no FROM bills ORDER BY rowid DESC LIMIT 1");

    // The backend goes away; a second bill waits on the device.
    await control("fail", { path: "/sb/*", count: 10_000, drop: true });
    await setOnline(browser, false);
    await until("the offline pill", async () => ((await text("[data-testid=sync-pill]")) ?? "").startsWith(T.offline));
    await addProduct("Cetrin", CETRIN.name);
    await saveBill();

    // The list, newest first, with where each bill stands; the first bill printed again from it.
    await click(T.bills);
    await until("the list shows both bills", async () => (await browser.$$(".bills-table tbody tr").length) === 2);
    const rows = await browser.execute(() =>
      [...document.querySelectorAll(".bills-table tbody tr")].map((r) => [r.getAttribute("data-bill"), r.querySelector(".bills-state")?.textContent]),
    );
    expect(rows[1]).toEqual([first.provisional_no, expect.stringMatching(new RegExp(`^(${T.billUploaded}|${T.billWaiting})$`))]);
    expect(rows[0][1]).toBe(T.billWaiting);
    await screenshot("bills-list");
    await click(`${T.print} ${first.provisional_no as string}`);
    const copy = await printedLines(2);

    // The copy: the original's lines, plus "Reprint · <day> <time>" under the bill number.
    const reprint = copy.filter((line) => line.includes("Reprint"));
    expect(reprint, copy.join("\n")).toEqual([expect.stringMatching(/^Reprint · \d{2}-[A-Z][a-z]{2}-\d{4} \d{2}:\d{2} [ap]m$/)]);
    expect(copy.filter((line) => !line.includes("Reprint"))).toEqual(original);
    expect(copy.indexOf(reprint[0])).toBe(original.findIndex((line) => line.startsWith(first.provisional_no as string)) + 1);

    await browser.keys(Key.Escape);
    await until("the list is closed", async () => (await browser.$$(".bills-panel").length) === 0);
  });

  it("ends the sync run when the navigation download hangs, and Sync now works again", async () => {
    // Back online: bill uploads are lost on the way (the bill keeps waiting) and the site holds
    // the navigation download for a minute.
    await control("reset", {});
    await control("fail", { path: "/sb/rest/v1/rpc/ingest_offline_bill", count: 10_000, drop: true });
    await control("delay", { path: "/api/desktop/nav", ms: 60_000 });
    // When the page asks for the navigation, and when that ends.
    await browser.execute(() => {
      const page = window as unknown as { __nav: { started: number[]; ended: number[] } };
      page.__nav = { started: [], ended: [] };
      const real = window.fetch.bind(window);
      window.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
        const nav = String(input instanceof Request ? input.url : input).includes("/api/desktop/nav");
        if (nav) page.__nav.started.push(Date.now());
        const answer = real(input, init);
        if (nav) answer.finally(() => page.__nav.ended.push(Date.now())).catch(() => undefined);
        return answer;
      };
    });
    await setOnline(browser, true);
    await until("the run reaches the navigation download", async () =>
      browser.execute(() => (window as unknown as { __nav: { started: number[] } }).__nav.started.length > 0),
    );
    expect(await button(T.syncing)).toEqual({ disabled: true });
    await until("Syncing… ends", async () => (await button(T.syncNow)) !== null, SYNC_ENDS_WITHIN_MS);
    // The counter gave up on the download (the site still holds it).
    expect(await browser.execute(() => (window as unknown as { __nav: { ended: number[] } }).__nav.ended.length)).toBe(1);
    expect(await button(T.syncNow)).toEqual({ disabled: false });
    expect(await text("[data-testid=sync-pill]")).toBe("1 to sync");

    // The site answers again: Sync now uploads the waiting bill.
    await control("reset", {});
    await click(T.syncNow);
    await until("the waiting bill is uploaded", async () => ((await local("SELECT COUNT(*) AS n FROM bills WHERE status = 'pending'"))[0].n as number) === 0);
    await until("nothing waits", async () => (await button(T.syncNow)) === null && (await button(T.syncing)) === null);
  });

  it("at 00:30 in the shop neither offers nor sells a batch that expired yesterday", async () => {
    // The page's clock at the last 00:30 in the shop (UTC+5): 19:30 UTC, the day before in UTC.
    const at = new Date();
    at.setUTCHours(19, 30, 0, 0);
    if (at.getTime() > Date.now()) at.setUTCDate(at.getUTCDate() - 1);
    const utcDay = at.toISOString().slice(0, 10);
    const shopDay = new Date(at.getTime() + 5 * 3_600_000).toISOString().slice(0, 10);
    const later = new Date(at.getTime() + 400 * 86_400_000).toISOString().slice(0, 10);
    expect(shopDay).not.toBe(utcDay);

    // Cetrin: the first batch expired on the UTC day (yesterday in the shop), the second expires
    // today in the shop, the third later.
    const batches = [
      { id: CETRIN.batches[0], exp_date: utcDay, batch_no: "CT-OLD" },
      { id: CETRIN.batches[1], exp_date: shopDay, batch_no: "CT-TODAY" },
      { id: CETRIN.batches[2], exp_date: later, batch_no: "CT-LATER" },
    ];
    const shop = await control<{ orgs: { demo: string } }>("ids").then((r) => r.orgs.demo);
    const db = await standinDatabase();
    try {
      const seeded = await db.query<{ id: string; exp_date: string; batch_no: string; qty_remaining: string; is_active: boolean }>(
        "SELECT id, exp_date::text AS exp_date, batch_no, qty_remaining, is_active FROM public.batches WHERE id = ANY($1::uuid[])",
        [CETRIN.batches],
      );
      const zone = (await db.query<{ timezone: string | null }>("SELECT timezone FROM public.orgs WHERE id = $1", [shop])).rows[0].timezone;
      putBack = async () => {
        for (const { id, ...set } of seeded.rows) await control("update-row", { table: "batches", id, set });
        await control("update-row", { table: "orgs", id: shop, set: { timezone: zone } });
      };
    } finally {
      await db.end();
    }
    for (const b of batches) {
      await control("update-row", { table: "batches", id: b.id, set: { exp_date: b.exp_date, batch_no: b.batch_no, qty_remaining: 5, is_active: true } });
    }
    await control("update-row", { table: "orgs", id: shop, set: { timezone: "Asia/Karachi" } });
    // A sync brings the batches (going offline and online starts one at once).
    await setOnline(browser, false);
    await setOnline(browser, true);
    await until("the batches are on the device", async () =>
      ((await local("SELECT COUNT(*) AS n FROM batches WHERE batch_no IN ('CT-OLD', 'CT-TODAY', 'CT-LATER')"))[0].n as number) === 3,
    );

    await browser.execute((target) => {
      const Real = Date;
      const shift = target - Real.now();
      class ShopClock extends Real {
        constructor(...args: unknown[]) {
          if (args.length === 0) super(Real.now() + shift);
          else super(...(args as [string]));
        }
        static now() {
          return Real.now() + shift;
        }
      }
      (window as unknown as { Date: DateConstructor }).Date = ShopClock as unknown as DateConstructor;
    }, at.getTime());

    await typeSearch("Cetrin");
    await until("Cetrin is listed", async () => (await browser.$$("#product-results [role=option]").length) > 0);
    const shown = await browser.execute(() => {
      const row = [...document.querySelectorAll("#product-results [role=option]")].find((o) => o.textContent?.includes("Cetrin"));
      return { exp: row?.querySelector(".result-exp")?.textContent ?? null, stock: row?.querySelector(".result-stock")?.textContent ?? null };
    });
    expect(shown).toEqual({ exp: "⚠ 0d", stock: `5 ${T.inStock}` });
    await browser.keys(Key.Enter);
    await until("Cetrin is in the cart", async () => (await browser.$$(".cart-line").length) > 0);
    expect(await browser.execute(() => [...document.querySelectorAll(".cart-line .line-batch")].map((n) => n.textContent))).toEqual(["CT-TODAY"]);

    await saveBill();
    const [bill] = await local("SELECT id FROM bills ORDER BY rowid DESC LIMIT 1");
    expect(await local("SELECT batch_no, qty FROM bill_lines WHERE bill_id = $1", [bill.id])).toEqual([{ batch_no: "CT-TODAY", qty: 1 }]);
  });
});
