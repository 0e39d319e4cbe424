// End to end: the sidebar and the back-office pane in the real counter window, against the local
// stand-in. WebDriver drives only the counter's own page; what the back-office pane shows is read
// from the stand-in's log of the site pages it served (which page, signed in or not) and from the
// screen's pixels (the site's pages have a green header band, the counter's sidebar is white).
import { execFileSync } from "node:child_process";
import { resolve } from "node:path";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { COUNTER_TEXT } from "../../ui/counter/counterTexts.ts";
import { SIDEBAR_TEXT } from "../../ui/sidebar/sidebarTexts.ts";
import { openCounter, type CounterSession } from "./driver.ts";
import { paneCommands, submitSignIn, waitUntil } from "./page.ts";
import { control, expectStandinControls } from "./standin.ts";

/** An account of its own, so the navigation changes of these tests touch no other suite. */
const OWNER = "owner@demo.halvo.test";
/** Generous waits for a real window under Xvfb on a busy machine; they end as soon as it is there. */
const WAIT_MS = 45_000;
/** The sidebar's width: the back-office pane starts here. */
const SIDEBAR_WIDTH = 248;
/** The stand-in site's header band (top 42 px of every dashboard page). */
const SITE_HEADER = "#1f6f5c";
const PIXELS = resolve(import.meta.dirname, "screen-pixels.py");

interface LoggedRequest {
  method: string;
  target: string;
  status: number;
  inPlace: boolean;
}

const sitePages = () => control<LoggedRequest[]>("requests?prefix=/en/");

/** Colours of window pixels (window coordinates), read from the X screen. */
async function pixels(browser: WebdriverIO.Browser, points: [number, number][]): Promise<string[]> {
  const rect = await browser.getWindowRect();
  const args = points.map(([x, y]) => `${rect.x + x},${rect.y + y}`);
  const out = execFileSync("/usr/bin/python3", [PIXELS, ...args], { encoding: "utf8" });
  return out.trim().split("\n").map((line) => line.split(" ")[1]);
}

/** Whether the site's header shows right of the sidebar, and where the pane begins. */
async function paneOnScreen(browser: WebdriverIO.Browser): Promise<{ shown: boolean; leftOfPane: string; paneStart: string }> {
  const [leftOfPane, paneStart, middle] = await pixels(browser, [
    [SIDEBAR_WIDTH - 2, 10],
    [SIDEBAR_WIDTH + 1, 10],
    [SIDEBAR_WIDTH + 300, 10],
  ]);
  return { shown: middle === SITE_HEADER, leftOfPane, paneStart };
}

/** The labels of the sidebar's buttons that can be chosen now. */
async function enabledSidebarButtons(browser: WebdriverIO.Browser): Promise<string[]> {
  return browser.execute(() =>
    [...document.querySelectorAll<HTMLButtonElement>('aside[aria-label="Sidebar"] button')]
      .filter((b) => !b.disabled)
      .map((b) => b.textContent ?? ""),
  );
}

function sidebarButton(browser: WebdriverIO.Browser, label: string) {
  return browser.$('aside[aria-label="Sidebar"]').$(`button=${label}`);
}

async function sidebarHas(browser: WebdriverIO.Browser, label: string): Promise<boolean> {
  return browser.execute(
    (text) => [...document.querySelectorAll('aside[aria-label="Sidebar"] button')].some((b) => b.textContent === text),
    label,
  );
}

async function until(browser: WebdriverIO.Browser, what: string, check: () => Promise<boolean>): Promise<void> {
  await waitUntil(browser, what, check, WAIT_MS, 250);
}

/** Signs in as the owner (what follows is each test's own to wait for). */
async function signIn(browser: WebdriverIO.Browser): Promise<void> {
  await submitSignIn(browser, { email: OWNER, timeoutMs: WAIT_MS });
}

/** The network goes away, as the web view reports it to the page. */
async function goOffline(browser: WebdriverIO.Browser): Promise<void> {
  await browser.execute(() => window.dispatchEvent(new Event("offline")));
}

let session: CounterSession | undefined;

beforeAll(async () => {
  await expectStandinControls();
});

afterEach(async () => {
  await session?.close().catch(() => undefined);
  session = undefined;
  await control("nav", { email: OWNER, clear: true });
  await control("pending-pref", { email: OWNER, link: null });
});

describe("the sidebar and the back-office pane", () => {
  it("prepares the pane unseen, opens the site's pages beside the sidebar signed in once, follows hide-dashboard, and falls back offline", async () => {
    await control("reset", {});
    session = await openCounter();
    const { browser } = session;
    await signIn(browser);

    // After sign-in the pane is prepared unseen: the hand-off lands on the dashboard signed in.
    await until(browser, "the site's navigation model shows", () => sidebarHas(browser, "Purchase orders"));
    await until(browser, "the hand-off reached the dashboard", async () =>
      (await sitePages()).some((r) => r.target === "/en/dashboard" && r.status === 200),
    );
    const handOff = await sitePages();
    expect(handOff.find((r) => r.target.startsWith("/en/desktop-bridge"))).toBeDefined();
    expect(await paneCommands(browser)).toMatchObject({ prepare_back_office: 1 });
    expect((await paneCommands(browser)).show_back_office).toBeUndefined();
    expect((await paneOnScreen(browser)).shown).toBe(false);

    // Inventory opens the site's inventory page at x = 248, without a second sign-in.
    await sidebarButton(browser, "Inventory").click();
    await until(browser, "the inventory page was served", async () =>
      (await sitePages()).some((r) => r.target === "/en/dashboard/inventory" && r.status === 200),
    );
    await until(browser, "the pane is on screen", async () => (await paneOnScreen(browser)).shown);
    const placed = await paneOnScreen(browser);
    expect(placed.paneStart).toBe(SITE_HEADER);
    expect(placed.leftOfPane).not.toBe(SITE_HEADER);
    expect((await sitePages()).filter((r) => r.target.startsWith("/en/login"))).toEqual([]);
    expect(await sidebarButton(browser, "Inventory").getAttribute("aria-current")).toBe("page");

    // A hide-dashboard link followed in the site removes the Dashboard entry at once.
    expect(await sidebarHas(browser, "Dashboard")).toBe(true);
    await control("pending-pref", { email: OWNER, link: "hideOn" });
    await sidebarButton(browser, "Settings").click();
    await until(browser, "the Dashboard entry is gone", async () => !(await sidebarHas(browser, "Dashboard")));

    // The network goes: the pane is hidden and only the Counter and "Log out" can be chosen.
    const hidesBefore = (await paneCommands(browser)).hide_back_office ?? 0;
    await goOffline(browser);
    await until(browser, "the pane is hidden", async () => !(await paneOnScreen(browser)).shown);
    expect((await paneCommands(browser)).hide_back_office).toBe(hidesBefore + 1);
    expect(await enabledSidebarButtons(browser)).toEqual([SIDEBAR_TEXT.counter, SIDEBAR_TEXT.logOut]);
    expect(await browser.$('aside[aria-label="Sidebar"]').$(`p=${SIDEBAR_TEXT.offlineHint}`).isExisting()).toBe(true);
  });

  it("opens the site's counter page in web counter mode and shows the overlay offline", async () => {
    await control("reset", {});
    await control("nav", { email: OWNER, patch: { counter: "web" } });
    session = await openCounter();
    const { browser } = session;
    await signIn(browser);

    await until(browser, "the site's counter page was served", async () =>
      (await sitePages()).some((r) => r.target === "/en/dashboard/counter" && r.status === 200),
    );
    await until(browser, "the pane is on screen", async () => (await paneOnScreen(browser)).shown);
    expect((await sitePages()).filter((r) => r.target.startsWith("/en/login"))).toEqual([]);

    await goOffline(browser);
    await until(browser, "the pane is hidden", async () => !(await paneOnScreen(browser)).shown);
    await until(browser, "the offline overlay shows", async () =>
      browser.execute((text) => document.body.textContent?.includes(text) ?? false, COUNTER_TEXT.webOffline),
    );
  });
});
