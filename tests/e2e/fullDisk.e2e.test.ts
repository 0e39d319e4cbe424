// End to end: a full disk under the real counter. The counter's configuration directory, and with
// it the database, lives on a small tmpfs of its own; the test fills it to the last byte while a
// sale is in the cart and presses F9 in the real window. The save must fail with the counter's
// disk-full text, keep the cart and leave the database whole (`PRAGMA integrity_check`) with no
// bill in it; once space is freed, the same F9 saves the bill once and the sync uploads it once.
//
// Mounting the tmpfs needs root (the test machines run as root); elsewhere the test is skipped.
// HALVO_E2E_SHOTS=<dir> saves screenshots of the window at each stage.
import { execFileSync } from "node:child_process";
import { closeSync, mkdirSync, mkdtempSync, openSync, rmSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import Database from "better-sqlite3";
import { Key } from "webdriverio";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { COUNTER_TEXT as T } from "../../ui/counter/counterTexts.ts";
import { counterEnv, openCounter, type CounterSession } from "./driver.ts";
import { cartShown, pageText, searchFor, signIn, waitForCatalogue, waitForPageText } from "./page.ts";
import { ensureStandin, control, seedId } from "./standin.ts";

/** Generous waits for a real window under Xvfb on a busy machine; they end as soon as things happen. */
const WAIT_MS = 45_000;
const SHOTS = process.env.HALVO_E2E_SHOTS;
/** Room for the small seed's catalogue and its WAL, with space to spare before the filler. */
const DISK_SIZE = "24m";

const DEMO_ORG = seedId("org/demo");
const BRUFEX = { name: "Brufex 400mg Tablet", salt: "Ibuprofen" };
const isRoot = process.getuid?.() === 0;

/** Writes `file` until the file system has no byte left; gives how many bytes it took. */
function fillUp(file: string): number {
  const fd = openSync(file, "w");
  let written = 0;
  try {
    for (const size of [1 << 20, 4096, 1]) {
      const chunk = Buffer.alloc(size, 0x5a);
      for (;;) {
        try {
          written += writeSync(fd, chunk);
        } catch (error) {
          if ((error as NodeJS.ErrnoException).code === "ENOSPC") break;
          throw error;
        }
      }
    }
  } finally {
    closeSync(fd);
  }
  return written;
}

describe.skipIf(!isRoot)("a full disk under the counter", () => {
  let session: CounterSession;
  let browser: WebdriverIO.Browser;
  let disk = "";
  let shot = 0;

  const database = () => join(disk, "com.tavrinos.desktop", "tavrinos.db");

  async function screenshot(name: string): Promise<void> {
    if (!SHOTS) return;
    mkdirSync(SHOTS, { recursive: true });
    shot += 1;
    await browser.saveScreenshot(join(SHOTS, `disk-${String(shot).padStart(2, "0")}-${name}.png`));
  }

  const text = (selector: string) => pageText(browser, selector);
  const waitForText = (selector: string, expected: string | RegExp | null, what: string) =>
    waitForPageText(browser, selector, expected, what, WAIT_MS);
  const cart = () => cartShown(browser);
  const search = (query: string) => searchFor(browser, T.searchPlaceholder, query);

  /** The database as a reader of its own sees it. */
  function readDatabase<T>(read: (db: Database.Database) => T): T {
    const db = new Database(database(), { readonly: true, fileMustExist: true });
    try {
      return read(db);
    } finally {
      db.close();
    }
  }

  beforeAll(async () => {
    await ensureStandin();
    await control("reset", {});
    // The small file system stands outside the session's home, which is removed as the session
    // closes; it is unmounted after that.
    disk = mkdtempSync(join(tmpdir(), "halvo-full-disk-"));
    execFileSync("mount", ["-t", "tmpfs", "-o", `size=${DISK_SIZE},mode=0700`, "tmpfs", disk]);
    session = await openCounter({ env: (home) => ({ ...counterEnv(home), XDG_CONFIG_HOME: disk }) });
    browser = session.browser;
    await signIn(browser, { timeoutMs: WAIT_MS });
    await waitForCatalogue(browser, T.searchPlaceholder, BRUFEX.salt, WAIT_MS * 2);
    await browser.keys(Key.Escape);
  });

  afterAll(async () => {
    await session?.close();
    if (disk) {
      try {
        execFileSync("umount", [disk]);
      } catch {
        execFileSync("umount", ["-l", disk]);
      }
      rmSync(disk, { recursive: true, force: true });
    }
  });

  it("refuses the save with its message, keeps the cart and the database whole, then saves it once when space returns", async () => {
    await search(BRUFEX.salt);
    await waitForText("#product-results .result-title", BRUFEX.name, "Brufex in the results");
    await browser.keys(Key.Enter);
    await browser.waitUntil(async () => (await cart()).length === 1, { timeout: WAIT_MS, timeoutMsg: "no line added" });

    // The WAL keeps the space it once took, so a save could land in it on a full disk: empty it
    // first (the counter holds no transaction now), then take every byte that is left.
    const writer = new Database(database(), { fileMustExist: true });
    const [checkpoint] = writer.pragma("wal_checkpoint(TRUNCATE)") as { busy: number }[];
    writer.close();
    expect(checkpoint.busy).toBe(0);
    const filler = join(disk, "filler");
    expect(fillUp(filler)).toBeGreaterThan(0);

    await browser.keys(Key.F9);
    await waitForText(".pay-error", T.saveDiskFull, "the disk-full message");
    await screenshot("disk-full");
    expect(await cart()).toEqual([`${BRUFEX.name}×1`]);
    expect(readDatabase((db) => db.pragma("integrity_check"))).toEqual([{ integrity_check: "ok" }]);
    expect(readDatabase((db) => db.prepare("SELECT COUNT(*) AS n FROM bills").get())).toEqual({ n: 0 });
    expect(readDatabase((db) => db.prepare("SELECT COUNT(*) AS n FROM bill_lines").get())).toEqual({ n: 0 });

    rmSync(filler);
    await browser.keys(Key.F9);
    await browser.waitUntil(async () => (await cart()).length === 0, { timeout: WAIT_MS, timeoutMsg: "the second F9 did not save" });
    expect(await text(".pay-error")).toBeNull();
    await browser.waitUntil(
      () => readDatabase((db) => (db.prepare("SELECT status FROM bills").all() as { status: string }[]).every((b) => b.status === "synced")),
      { timeout: WAIT_MS, timeoutMsg: "the bill never uploaded" },
    );
    await screenshot("saved-after-space-returned");
    const bills = readDatabase((db) => db.prepare("SELECT id, status, invoice_no FROM bills").all()) as {
      id: string;
      status: string;
      invoice_no: string;
    }[];
    expect(bills).toHaveLength(1);
    expect(readDatabase((db) => db.pragma("integrity_check"))).toEqual([{ integrity_check: "ok" }]);
    const uploaded = (await control(`bills?org=${DEMO_ORG}&clientUuid=${bills[0].id}`)) as { invoice_no?: string }[];
    expect(uploaded).toHaveLength(1);
    expect(uploaded[0].invoice_no).toBe(bills[0].invoice_no);
  });
});
