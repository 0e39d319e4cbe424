// End to end, real window and real keys: the counter page's web process crashes in the middle of
// a bill (WebKit's own process, killed here: WebKit sees the same end as a crash's). The window must not
// be left blank: the page loads again by itself, signed in, and the next customer's scan and F9
// save a bill as before. The bills saved before the crash are still there; the bill that was being
// built is lost with the page, and only that.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import Database from "better-sqlite3";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openCounter, type CounterSession } from "./driver.ts";
import { signIn, waitUntil } from "./page.ts";
import { focusControl, readScreen, RealKeyboard, scannerBurst } from "./realKeys.ts";
import { control, ensureStandin } from "./standin.ts";

const WAIT_MS = 45_000;
const SHOTS = process.env.HALVO_E2E_SHOTS;
const SEARCH = "input.search-input";
const PARAMOL = { name: "Paramol 500mg Tablet", barcode: "8961000000011" };
const AZIMAX = { name: "Azimax 500mg Capsule", barcode: "8961000000059" };
const OMEZOL = { name: "Omezol 20mg Capsule", barcode: "8961000000066" };

/** The web processes of the counter whose user directories live under `home`. */
function webProcessesOf(home: string): number[] {
  const marker = `XDG_CONFIG_HOME=${join(home, "config")}\0`;
  return readdirSync("/proc")
    .filter((entry) => /^\d+$/.test(entry))
    .map(Number)
    .filter((pid) => {
      try {
        return readFileSync(`/proc/${pid}/comm`, "utf8").startsWith("WebKitWebProces") && readFileSync(`/proc/${pid}/environ`, "utf8").includes(marker);
      } catch {
        return false; // ended meanwhile, or not ours to read
      }
    });
}

describe("the counter page's web process crashes", () => {
  let session: CounterSession;
  let browser: WebdriverIO.Browser;
  let keyboard: RealKeyboard;
  let printed: string;

  const database = () => join(session.home, "config", "com.tavrinos.desktop", "tavrinos.db");
  function savedBills(): string[][] {
    const db = new Database(database(), { readonly: true, fileMustExist: true });
    try {
      const rows = db
        .prepare("SELECT b.id AS id, l.product_name AS name FROM bills b JOIN bill_lines l ON l.bill_id = b.id ORDER BY b.created_at_utc, l.rowid")
        .all() as { id: string; name: string }[];
      const bills = new Map<string, string[]>();
      for (const row of rows) bills.set(row.id, [...(bills.get(row.id) ?? []), row.name]);
      return [...bills.values()];
    } finally {
      db.close();
    }
  }

  beforeAll(async () => {
    await ensureStandin();
    await control("reset", {});
    printed = mkdtempSync(join(tmpdir(), "halvo-crash-print-"));
    session = await openCounter({ args: [`--print-to-pdf-dir=${printed}`] });
    browser = session.browser;
    await signIn(browser, { timeoutMs: WAIT_MS });
    keyboard = await RealKeyboard.attach();
    await focusControl(browser, SEARCH);
    // The first sync brings the catalogue: scan until the product is there.
    await waitUntil(browser, "the catalogue arrived", async () => {
      keyboard.send(scannerBurst(PARAMOL.barcode));
      await browser.pause(1_000);
      return (await readScreen(browser)).cart.length > 0;
    }, WAIT_MS, 100);
  }, 120_000);

  afterAll(async () => {
    await control("reset", {}).catch(() => undefined);
    await session?.close();
    if (printed) rmSync(printed, { recursive: true, force: true });
  });

  it("loads the page again by itself, and the next bill is sold and saved", async () => {
    keyboard.send({ keys: ["F9"], delayMs: 5 });
    await waitUntil(browser, "the first bill is saved", async () => savedBills().length === 1, WAIT_MS, 100);
    // A bill under way when the crash comes.
    keyboard.send({ pauseMs: 300 }, scannerBurst(AZIMAX.barcode));
    await waitUntil(browser, "the second bill has its line", async () => (await readScreen(browser)).cart.length === 1, WAIT_MS, 100);

    const crashed = webProcessesOf(session.home);
    expect(crashed.length).toBeGreaterThan(0);
    for (const pid of crashed) process.kill(pid, "SIGKILL");
    const deadline = Date.now() + WAIT_MS;
    while (Date.now() < deadline && crashed.some((pid) => existsSync(`/proc/${pid}`))) await new Promise((wait) => setTimeout(wait, 50));
    while (Date.now() < deadline && !webProcessesOf(session.home).some((pid) => !crashed.includes(pid))) {
      await new Promise((wait) => setTimeout(wait, 100));
    }
    expect(webProcessesOf(session.home).some((pid) => !crashed.includes(pid)), "no new web process").toBe(true);

    // WebDriver's session ends with the page it drove: from here the window is reached as the
    // cashier reaches it, with real keys, and the device's database is read back. The next
    // customer's scan and F9, again until the page is there to take them.
    keyboard.focusWindow();
    while (Date.now() < deadline && savedBills().length < 2) {
      keyboard.send(scannerBurst(OMEZOL.barcode), { pauseMs: 500 }, { keys: ["F9"], delayMs: 5 });
      await new Promise((wait) => setTimeout(wait, 1_000));
    }
    if (SHOTS) execFileSync("import", ["-window", "root", join(SHOTS, "after-web-crash.png")]);
    expect(savedBills()).toEqual([[PARAMOL.name], [OMEZOL.name]]);
  }, 120_000);
});
