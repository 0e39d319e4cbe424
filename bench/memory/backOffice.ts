// The back office beside the counter, on each side of the memory comparison:
//   ours      the counter's sidebar opens the site's dashboard in the back-office pane of the
//             counter's window (the pane the counter screen prepared, signed in by the hand-off),
//             and the sidebar's Counter entry returns to the counter screen;
//   Chromium  a second app window of the same Chromium (a second launch on the same profile, which
//             the running browser takes over) shows the site's sign-in page, and the benchmark
//             shop's user signs in through it, as a person would.
// Whether a site page was shown signed in is read from the stand-in's log of the pages it served
// (its test controls), and for the pane, which WebDriver cannot look into, from the screen's pixels.
import { execFileSync, spawn } from "node:child_process";
import { resolve } from "node:path";
import { SIDEBAR_TEXT } from "../../ui/sidebar/sidebarTexts.ts";
import { paneCommands } from "../../tests/e2e/page.ts";
import { demoPassword } from "../lib/harness.ts";
import { BACK_OFFICE, control } from "../../tests/e2e/standin.ts";

type Browser = WebdriverIO.Browser;

const WAIT_MS = 120_000;
/** The site's dashboard (its other pages are under it). */
const DASHBOARD_PATH = "/en/dashboard";
/** The sidebar's width: the back-office pane starts here. */
const SIDEBAR_WIDTH = 248;
/** The stand-in site's header band (the top 42 px of every page). */
const SITE_HEADER = "#1f6f5c";
const PIXELS = resolve(import.meta.dirname, "../../tests/e2e/screen-pixels.py");

interface LoggedRequest {
  method: string;
  target: string;
  status: number;
  at: string;
}

/** The site pages the stand-in served since `since` (ms since the epoch). */
async function sitePagesSince(since: number): Promise<LoggedRequest[]> {
  const pages = await control<LoggedRequest[]>("requests?prefix=/en/");
  return pages.filter((page) => Date.parse(page.at) >= since);
}

const dashboardServed = (pages: LoggedRequest[]) => pages.some((page) => page.target === DASHBOARD_PATH && page.status === 200);
const loginServed = (pages: LoggedRequest[]) => pages.some((page) => page.target.startsWith("/en/login"));

/** Whether the site's header band shows right of the counter's sidebar, read from the X screen. */
async function paneOnScreen(browser: Browser): Promise<boolean> {
  const rect = await browser.getWindowRect();
  const out = execFileSync("/usr/bin/python3", [PIXELS, `${rect.x + SIDEBAR_WIDTH + 300},${rect.y + 10}`], { encoding: "utf8" });
  return out.trim().split(" ")[1] === SITE_HEADER;
}

async function until(browser: Browser, what: string, check: () => Promise<boolean>): Promise<void> {
  await browser.waitUntil(check, { timeout: WAIT_MS, interval: 250, timeoutMsg: `timed out waiting until ${what}` });
}

function sidebarButton(browser: Browser, label: string) {
  return browser.$('aside[aria-label="Sidebar"]').$(`button=${label}`);
}

/**
 * Ours: waits until the counter screen has prepared the pane (the hand-off landed on the
 * dashboard signed in; `since` is when the program was started), opens the dashboard from the
 * sidebar, waits until the pane shows it signed in (and calls `whileShown`, for a screenshot),
 * then returns to the counter screen.
 */
export async function showPaneOnce(browser: Browser, since: number, whileShown?: () => void): Promise<void> {
  await until(browser, "the pane was prepared", async () => ((await paneCommands(browser)).prepare_back_office ?? 0) >= 1);
  await until(browser, "the hand-off reached the dashboard", async () => dashboardServed(await sitePagesSince(since)));
  await sidebarButton(browser, SIDEBAR_TEXT.dashboard).waitForClickable({ timeout: WAIT_MS });
  const clicked = Date.now();
  await sidebarButton(browser, SIDEBAR_TEXT.dashboard).click();
  await until(browser, "the dashboard was served in the pane", async () => dashboardServed(await sitePagesSince(clicked)));
  await until(browser, "the pane is on screen", () => paneOnScreen(browser));
  if (loginServed(await sitePagesSince(since))) throw new Error("the back-office pane was sent to the sign-in page");
  whileShown?.();
  await sidebarButton(browser, SIDEBAR_TEXT.counter).click();
  await until(browser, "the pane is hidden again", async () => !(await paneOnScreen(browser)));
  await until(browser, "the pane was hidden", async () => ((await paneCommands(browser)).hide_back_office ?? 0) >= 1);
}

/**
 * Chromium: opens the site's sign-in page in a second app window of the running browser (a
 * second launch of `binary` with `args`, the same profile), signs in there as `email`, waits for
 * the dashboard, and switches WebDriver back to the counter's window.
 */
export async function signInInSecondWindow(browser: Browser, launch: { binary: string; args: string[]; email: string }): Promise<void> {
  const counterWindow = await browser.getWindowHandle();
  const before = await browser.getWindowHandles();
  const second = spawn(launch.binary, [...launch.args, `--app=${BACK_OFFICE}/en/login?next=${encodeURIComponent(DASHBOARD_PATH)}`], {
    stdio: "ignore",
  });
  // The launch hands its command line to the running browser and ends.
  const ended = new Promise<number | null>((done) => second.once("exit", done));
  let window = "";
  try {
    await until(browser, "the second app window opened", async () => {
      const handles = await browser.getWindowHandles();
      window = handles.find((handle) => !before.includes(handle)) ?? "";
      return window !== "";
    });
  } finally {
    // A launch that did not hand over (a browser of its own) must not outlive the run.
    setTimeout(() => second.exitCode === null && second.signalCode === null && second.kill("SIGTERM"), 10_000).unref();
  }
  const code = await ended;
  if (code !== 0) throw new Error(`the second Chromium launch ended with ${code}`);
  await browser.switchToWindow(window);
  const since = Date.now();
  const email = browser.$('input[name="email"]');
  await email.waitForExist({ timeout: WAIT_MS });
  await email.setValue(launch.email);
  await browser.$('input[name="password"]').setValue(demoPassword());
  await browser.$("button[type=submit]").click();
  await until(browser, "the dashboard shows signed in", async () => {
    const url = new URL(await browser.getUrl());
    return url.pathname === DASHBOARD_PATH && (await browser.$("nav.side").isExisting());
  });
  if (!dashboardServed(await sitePagesSince(since))) throw new Error("the stand-in did not serve the dashboard signed in");
  await browser.switchToWindow(counterWindow);
}
