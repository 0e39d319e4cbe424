// End to end: the counter updates itself. `make package` cuts a newer release signed with the
// development key; the stand-in serves its feed and archive; a copy of this build installed in a
// temporary folder finds it, shows the banner once the download is verified, and "Restart now"
// installs it and restarts into the new version, which comes back signed in with its local
// database intact.
//
// The program is started here (not by the driver) with WebKit's inspector server on a known
// port, and the driver attaches to it with --target: a restart replaces the process image, which
// ends the first driver's connection, and a second driver attaches to the restarted program on
// the same port.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { counterEnv, counterExecutable, counterSocket, freePort, openCounter, waitForCounterPage, type CounterSession } from "./driver.ts";
import { submitSignIn } from "./page.ts";
import { control, ensureStandin } from "./standin.ts";

const REPO_ROOT = resolve(import.meta.dirname, "../..");
const UPDATES_DIR = resolve(REPO_ROOT, ".local/dev/updates");
/** Generous waits for a real window under Xvfb on a busy machine; they end as soon as the page is there. */
const SCREEN_WAIT_MS = 60_000;

/** How long the stand-in holds back the archive; far longer than the page takes to load. */
const ARCHIVE_DELAY_MS = 12_000;

/** The project's version, one patch level up: the release the test cuts. */
function nextVersion(): { running: string; next: string } {
  const cmake = readFileSync(resolve(REPO_ROOT, "CMakeLists.txt"), "utf8");
  const match = /project\(halvo_counter VERSION (\d+)\.(\d+)\.(\d+)/.exec(cmake);
  if (!match) throw new Error("no project version in CMakeLists.txt");
  const [, major, minor, patch] = match;
  return { running: `${major}.${minor}.${patch}`, next: `${major}.${minor}.${Number(patch) + 1}` };
}

const sleep = (ms: number) => new Promise((wait) => setTimeout(wait, ms));

async function waitFor(what: string, test: () => boolean | Promise<boolean>, ms = SCREEN_WAIT_MS): Promise<void> {
  const deadline = Date.now() + ms;
  while (!(await test())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

/** A WebDriver session attached to the program whose inspector listens on `inspectorPort`. */
async function attach(inspectorPort: number): Promise<CounterSession> {
  const session = await openCounter({ attachTo: inspectorPort, client: { logLevel: "warn", connectionRetryCount: 10 } });
  try {
    await waitForCounterPage(session.browser, SCREEN_WAIT_MS);
    return session;
  } catch (error) {
    await session.close();
    throw error;
  }
}

/** Calls the shell from the page as the counter UI does. */
async function shell<T>(browser: WebdriverIO.Browser, cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return browser.executeAsync(
    (cmd: string, args: Record<string, unknown>, done: (value: unknown) => void) => {
      const handler = (window as unknown as { webkit: { messageHandlers: { halvo: { postMessage(m: unknown): Promise<unknown> } } } }).webkit
        .messageHandlers.halvo;
      handler.postMessage({ cmd, args }).then(
        (value) => done({ ok: value }),
        (error: unknown) => done({ error: String(error instanceof Error ? error.message : error) }),
      );
    },
    cmd,
    args,
  ).then((reply) => {
    const r = reply as { ok?: T; error?: string };
    if (r.error !== undefined) throw new Error(`${cmd}: ${r.error}`);
    return r.ok as T;
  });
}

/** A stored session and no sign-in form. */
const signedIn = (browser: WebdriverIO.Browser) =>
  browser.execute(
    () =>
      Object.keys(localStorage).some((key) => key.endsWith("-auth-token")) &&
      document.querySelector('input[autocomplete="current-password"]') === null,
  );

const bannerText = (browser: WebdriverIO.Browser) =>
  browser.execute(() => document.querySelector(".update-banner")?.textContent ?? null);

describe("updating the counter", () => {
  const { running, next } = nextVersion();
  let home: string;
  let program: ChildProcess | undefined;
  let driver: CounterSession | undefined;
  let savedUpdates: string | undefined;

  beforeAll(async () => {
    await ensureStandin();
    home = mkdtempSync(join(tmpdir(), "halvo-e2e-update-"));
    // The stand-in serves .local/dev/updates: set aside what a developer put there, publish ours.
    if (existsSync(UPDATES_DIR)) {
      savedUpdates = `${UPDATES_DIR}.saved-${process.pid}`;
      renameSync(UPDATES_DIR, savedUpdates);
    }
    execFileSync(resolve(REPO_ROOT, "scripts/package.sh"), {
      env: { ...process.env, VERSION: next, OUT: UPDATES_DIR, BUILD_DIR: process.env.HALVO_BUILD_DIR ?? resolve(REPO_ROOT, "build") },
      stdio: "inherit",
    });
  }, 600_000);

  afterAll(async () => {
    await driver?.close().catch(() => undefined);
    if (program && program.exitCode === null) {
      program.kill("SIGTERM");
      await waitFor("the program to end", () => program!.exitCode !== null || program!.signalCode !== null, 15_000).catch(() => program!.kill("SIGKILL"));
    }
    await control("reset", {}).catch(() => undefined);
    rmSync(UPDATES_DIR, { recursive: true, force: true });
    if (savedUpdates) renameSync(savedUpdates, UPDATES_DIR);
    if (home) rmSync(home, { recursive: true, force: true });
  });

  it("offers the newer release, restarts into it, and comes back signed in with the database intact", async () => {
    // The installed program: a copy of this build in a folder of its own.
    const installDir = join(home, "install");
    mkdirSync(installDir);
    const installed = join(installDir, "halvo-counter");
    copyFileSync(counterExecutable(), installed);
    const originalInode = statSync(installed).ino;

    // The archive arrives slowly, so that the page can be seen while it downloads.
    await control("delay", { path: "/updates/halvo-counter-*", ms: ARCHIVE_DELAY_MS, count: 1 });
    const inspectorPort = await freePort();
    program = spawn(installed, ["--automation"], {
      env: { ...counterEnv(home), WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}` },
      stdio: ["ignore", "inherit", "inherit"],
    });
    driver = await attach(inspectorPort);
    let { browser } = driver;
    expect(await shell(browser, "app|version")).toBe(running);
    // Downloading shows nothing.
    expect(await bannerText(browser)).toBeNull();

    // Sign in and leave a mark in the local database.
    await submitSignIn(browser, { timeoutMs: SCREEN_WAIT_MS });
    await browser.waitUntil(() => signedIn(browser), { timeout: SCREEN_WAIT_MS, timeoutMsg: "the cashier was not signed in" });
    const db = await shell<string>(browser, "sql|load", { db: "sqlite:tavrinos.db" });
    await shell(browser, "sql|execute", { db, query: "INSERT OR REPLACE INTO local_meta (key, value) VALUES ($1, $2)", values: ["e2e_update_mark", "kept"] });

    // The banner appears once the release is downloaded and verified; nothing is installed yet.
    await browser.waitUntil(async () => (await bannerText(browser)) !== null, {
      timeout: SCREEN_WAIT_MS,
      timeoutMsg: "the update banner did not appear",
    });
    expect(await bannerText(browser)).toBe(`Update ready (v${next}) — restart to apply.Restart now`);
    expect(statSync(installed).ino).toBe(originalInode);
    // HALVO_SCREENSHOTS=<dir> keeps a picture of the banner for a look by eye.
    if (process.env.HALVO_SCREENSHOTS) execFileSync("import", ["-window", "root", join(process.env.HALVO_SCREENSHOTS, "update-banner.png")]);

    // Restart now: the program is replaced on disk and the process starts it again.
    await browser.$("button=Restart now").click();
    await waitFor("the new program on disk", () => statSync(installed).ino !== originalInode);
    expect(readdirSync(installDir)).toEqual(["halvo-counter"]);
    await driver.close();
    driver = undefined;
    // The same process, now running the installed file (its image was replaced in place).
    await waitFor("the restarted program", () => {
      try {
        return statSync(`/proc/${program!.pid}/exe`).ino === statSync(installed).ino && existsSync(counterSocket(home));
      } catch {
        return false;
      }
    });
    expect(program.exitCode).toBeNull();

    driver = await attach(inspectorPort);
    ({ browser } = driver);
    expect(await shell(browser, "app|version")).toBe(next);
    await browser.waitUntil(() => signedIn(browser), { timeout: SCREEN_WAIT_MS, timeoutMsg: "the restarted counter is not signed in" });
    const reopened = await shell<string>(browser, "sql|load", { db: "sqlite:tavrinos.db" });
    expect(await shell(browser, "sql|select", { db: reopened, query: "SELECT value FROM local_meta WHERE key = $1", values: ["e2e_update_mark"] })).toEqual([
      { value: "kept" },
    ]);
    // The restarted program runs the newest release: it offers nothing more.
    await sleep(2_000);
    expect(await bannerText(browser)).toBeNull();
  });
});
