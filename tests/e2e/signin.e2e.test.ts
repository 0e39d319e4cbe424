// End to end: signing in and out in the real counter window, and staying signed in across a
// restart of the program. The program runs under WebKit's WebDriver against the local stand-in;
// both runs of the program share one set of private user directories, so the second run finds
// what the first one stored, as on a cashier's machine.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { TEXT } from "../../ui/counter/texts.ts";
import { openCounter, waitForCounterPage, type CounterSession } from "./driver.ts";
import { CASHIER_EMAIL, paneCommands, signIn } from "./page.ts";
import { ensureStandin } from "./standin.ts";

/** Generous waits for a real window under Xvfb on a busy machine; they end as soon as the page is there. */
const SCREEN_WAIT_MS = 30_000;
/** Time given to the page after a screen appears, for any stray extra pane command to show up. */
const SETTLE_MS = 1_000;

/** Starts the counter program with the given user directories (kept between starts). */
async function startCounter(home: string): Promise<CounterSession> {
  const session = await openCounter({ home, client: { logLevel: "warn" } });
  try {
    await waitForCounterPage(session.browser, SCREEN_WAIT_MS);
    return session;
  } catch (error) {
    await session.close();
    throw error;
  }
}

/** The heading the page shows: the sign-in screen's or the signed-in screen's. */
async function waitForHeading(browser: WebdriverIO.Browser, text: string): Promise<void> {
  await browser.waitUntil(
    async () => (await browser.execute(() => document.querySelector("h1")?.textContent ?? null)) === text,
    { timeout: SCREEN_WAIT_MS, timeoutMsg: `the page never showed "${text}"` },
  );
}

/** How many times the page has sent each back-office pane command, once a stray extra one would show. */
async function settledPaneCommands(browser: WebdriverIO.Browser): Promise<Record<string, number>> {
  await browser.pause(SETTLE_MS);
  return paneCommands(browser);
}

/** The signed-in screen is the counter; its heading is the counter title. */
const SIGNED_IN_HEADING = TEXT.counter.title;

describe("signing in to the counter", () => {
  let home: string;
  let run: CounterSession | undefined;

  beforeAll(async () => {
    await ensureStandin();
    home = mkdtempSync(join(tmpdir(), "halvo-e2e-signin-"));
  });

  afterAll(async () => {
    await run?.close().catch(() => undefined);
    if (home) rmSync(home, { recursive: true, force: true });
  });

  it("starts signed out, signs in, stays signed in across a restart, and signs out", async () => {
    // First start on a fresh device: the sign-in screen, and the back office closed once.
    run = await startCounter(home);
    let { browser } = run;
    await waitForHeading(browser, TEXT.login.heading);
    expect(await settledPaneCommands(browser)).toEqual({ close_back_office: 1 });

    // Sign in as the demo cashier, the e-mail with spaces around it (the form trims them).
    await signIn(browser, { email: ` ${CASHIER_EMAIL} `, timeoutMs: SCREEN_WAIT_MS });
    // The counter prepares the back-office pane (with the sign-in hand-off); nothing closes it.
    expect(await settledPaneCommands(browser)).toEqual({ close_back_office: 1, prepare_back_office: 1 });
    await run.close();
    run = undefined;

    // Restart: the stored session brings the cashier straight back, with no sign-in screen and
    // no close of the back office.
    run = await startCounter(home);
    ({ browser } = run);
    await waitForHeading(browser, SIGNED_IN_HEADING);
    expect(await settledPaneCommands(browser)).toEqual({ prepare_back_office: 1 });

    // Sign out: the sign-in screen returns and the back office is closed.
    await browser.$("button=Log out").click();
    await waitForHeading(browser, TEXT.login.heading);
    expect(await settledPaneCommands(browser)).toEqual({ close_back_office: 1, prepare_back_office: 1 });
    expect(
      await browser.execute(() => Object.keys(localStorage).filter((key) => key.endsWith("-auth-token"))),
    ).toEqual([]);
    await run.close();
    run = undefined;
  });
});
