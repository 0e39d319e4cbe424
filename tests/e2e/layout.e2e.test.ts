// End to end: the counter's layout in the real window, at the window's minimum size (960 × 640),
// at its default size (1100 × 750), and with the payment panel below the bill column (a page
// narrower than 768 CSS px). The regions' rectangles are measured in the page and held to the
// layout rules: the sidebar 248 px wide and the payment panel 460 px, nothing overlapping, nothing
// cut off (text may be cut only where the design cuts it with "…"), no region scrolling sideways,
// the page itself never scrolling, and the save button in view without scrolling. States: the
// sign-in screen, an empty cart, a cart with many lines, and the update banner shown.
//
// HALVO_E2E_SHOTS=<dir> saves a screenshot of the X screen (ImageMagick's `import -window root`)
// for every size and state, for looking at the screen.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { COUNTER_TEXT as T } from "../../ui/counter/counterTexts.ts";
import { TEXT } from "../../ui/counter/texts.ts";
import { openCounter, type CounterSession } from "./driver.ts";
import { measureLayout, type LayoutReport, type Rect } from "./layoutRules.ts";
import { saveWindowShot, shopNameShown, submitSignIn, waitUntil } from "./page.ts";
import { control, expectStandinControls } from "./standin.ts";

const WAIT_MS = 45_000;
const SHOTS = process.env.HALVO_E2E_SHOTS;

const SIDEBAR_WIDTH = 248;
const PANEL_WIDTH = 460;
/** Below this page width the payment panel moves under the bill column. */
const NARROW_BELOW = 768;
const SIZES = {
  minimum: { width: 960, height: 640 },
  default: { width: 1100, height: 750 },
} as const;
/**
 * The narrow page: the desktop's text scaling factor (GNOME's "Large Text" is 1.25; GDK_DPI_SCALE
 * sets it for one program) zooms the whole page in WebKitGTK, so the window at its minimum width
 * holds fewer than 768 CSS pixels across: 960 / 1.3 ≈ 738.
 */
const NARROW_TEXT_SCALE = "1.3";
/** Products whose names search well one by one, for a cart with many lines. */
const MANY = ["Paramol 500", "Brufex", "Amoxiclav", "Azimax", "Omezol", "Gastrin", "Loratin", "Cetrin", "Metfor", "Glimer"];

describe("the counter's layout", () => {
  let session: CounterSession | undefined;
  let browser: WebdriverIO.Browser;
  let narrowSession: CounterSession | undefined;

  const until = (what: string, check: () => Promise<boolean>) => waitUntil(browser, what, check, WAIT_MS);

  /**
   * Sizes the window to `width` × `height` (Xvfb has no window manager, so the window is all
   * content) and waits until the page has the matching viewport: `width / zoom` CSS pixels.
   */
  async function sizeWindow(width: number, height: number, zoom = 1): Promise<void> {
    await browser.setWindowSize(width, height);
    await until(`the window is ${width} × ${height}`, async () => {
      const rect = await browser.getWindowRect();
      const inner = await browser.execute(() => ({ w: innerWidth, h: innerHeight }));
      return (
        rect.width === width &&
        rect.height === height &&
        Math.abs(inner.w * zoom - width) <= 1 &&
        Math.abs(inner.h * zoom - height) <= 1
      );
    });
  }

  async function screenshot(name: string): Promise<void> {
    if (!SHOTS) return;
    mkdirSync(SHOTS, { recursive: true });
    // Let the page paint what it laid out before taking the screen.
    await browser.execute(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await saveWindowShot(browser, join(SHOTS, `layout-${name}.png`));
  }

  async function layout(): Promise<LayoutReport> {
    await browser.execute(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    return browser.execute(measureLayout);
  }

  /** The rules every state meets. */
  function expectSound(report: LayoutReport, state: string): void {
    const where = `${state} at ${report.viewport.width} × ${report.viewport.height}`;
    expect(report.pageScroll, `${where}: the page itself scrolls`).toEqual({ x: 0, y: 0 });
    expect(report.overlaps, `${where}: regions overlap`).toEqual([]);
    expect(report.clipped, `${where}: cut off`).toEqual([]);
    expect(report.sideways, `${where}: scrolls sideways`).toEqual([]);
  }

  /** The edges of `rect` are where `edges` says, to within a pixel (a zoomed page has fractions). */
  function expectEdges(rect: Rect | null, edges: Partial<Rect>, what: string): void {
    expect(rect, `${what} is missing`).not.toBeNull();
    for (const [edge, value] of Object.entries(edges)) {
      const actual = rect![edge as keyof Rect];
      expect(Math.abs(actual - value), `${what}: ${edge} is ${actual}, not ${value}`).toBeLessThanOrEqual(1);
    }
  }

  /** The counter screen's columns, wide (panel beside the bill) or narrow (panel below it). */
  function expectColumns(report: LayoutReport, state: string, narrow: boolean): void {
    const where = `${state} at ${report.viewport.width} × ${report.viewport.height}`;
    const { sidebar, bill, pay, banner } = report.regions;
    const { width, height } = report.viewport;
    const top = banner ? banner.bottom : 0;
    if (banner) expectEdges(banner, { left: 0, top: 0, width }, `${where}: the banner`);
    expectEdges(sidebar, { left: 0, width: SIDEBAR_WIDTH, top, bottom: height }, `${where}: the sidebar`);
    if (narrow) {
      expectEdges(bill, { left: SIDEBAR_WIDTH, right: width, top }, `${where}: the bill column`);
      expectEdges(pay, { left: SIDEBAR_WIDTH, right: width }, `${where}: the panel under the bill at full width`);
      expect(pay!.top, `${where}: the panel under the bill`).toBeGreaterThanOrEqual(bill!.bottom - 0.5);
    } else {
      expectEdges(pay, { width: PANEL_WIDTH, right: width, top, bottom: height }, `${where}: the payment panel`);
      expectEdges(bill, { left: SIDEBAR_WIDTH, right: pay!.left, top, bottom: height }, `${where}: the bill column`);
    }
  }

  const cartLines = () => browser.execute(() => document.querySelectorAll(".cart-line").length);

  async function showBanner(shown: boolean): Promise<void> {
    // The banner appears only once a newer release has been downloaded and verified; here its
    // element (the same markup and classes) is put in its place above the screen.
    await browser.execute(
      (on, text, button) => {
        document.querySelector(".update-banner")?.remove();
        if (!on) return;
        const banner = document.createElement("div");
        banner.className = "update-banner";
        banner.setAttribute("role", "status");
        const span = document.createElement("span");
        span.textContent = text;
        const restart = document.createElement("button");
        restart.type = "button";
        restart.className = "update-banner-button";
        restart.textContent = button;
        banner.append(span, restart);
        const root = document.querySelector(".root")!;
        root.insertBefore(banner, root.firstChild);
      },
      shown,
      `${TEXT.update.ready}${TEXT.update.version.replace("{version}", "0.9.12")}${TEXT.update.apply}`,
      TEXT.update.restartNow,
    );
  }

  async function add(query: string): Promise<void> {
    const before = await cartLines();
    // The search box has the focus (it takes it back after every add); no clicks, which WebDriver
    // places wrongly in a zoomed page.
    const box = browser.$(`input[placeholder="${T.searchPlaceholder}"]`);
    await box.clearValue();
    await box.addValue(query);
    await until(`"${query}" is listed`, async () =>
      browser.execute(() => document.querySelector('#product-results [aria-selected="true"]') !== null),
    );
    await browser.keys("Enter");
    await until(`"${query}" is in the cart`, async () => (await cartLines()) > before);
  }

  async function signInAndSync(): Promise<void> {
    // Enter, not a click, which WebDriver places wrongly in a zoomed page.
    await submitSignIn(browser, { timeoutMs: WAIT_MS, submitBy: "enter" });
    await until("the first sync finished", () => shopNameShown(browser));
  }

  beforeAll(async () => {
    await expectStandinControls();
    await control("reset", {});
    session = await openCounter();
    browser = session.browser;
    await browser.$('input[autocomplete="username"]').waitForExist({ timeout: WAIT_MS });
  });

  afterAll(async () => {
    await control("reset", {}).catch(() => undefined);
    await session?.close();
    await narrowSession?.close();
  });

  it.each(Object.entries(SIZES))("lays out the sign-in screen at the %s size, with and without the banner", async (name, size) => {
    await sizeWindow(size.width, size.height);
    for (const banner of [false, true]) {
      await showBanner(banner);
      const report = await layout();
      expectSound(report, `sign-in${banner ? " with the banner" : ""}`);
      const card = report.regions.signin!;
      expect(card.top).toBeGreaterThanOrEqual(banner ? report.regions.banner!.bottom : 0);
      expect(card.bottom).toBeLessThanOrEqual(report.viewport.height);
      await screenshot(`${name}-signin${banner ? "-banner" : ""}`);
    }
    await showBanner(false);
  });

  it("signs in", async () => {
    await signInAndSync();
  });

  it.each(Object.entries(SIZES))("lays out an empty cart at the %s size, with and without the banner", async (name, size) => {
    await sizeWindow(size.width, size.height);
    for (const banner of [false, true]) {
      await showBanner(banner);
      const report = await layout();
      const state = `empty cart${banner ? " with the banner" : ""}`;
      expectSound(report, state);
      expectColumns(report, state, false);
      await screenshot(`${name}-empty${banner ? "-banner" : ""}`);
    }
    await showBanner(false);
  });

  it.each(Object.entries(SIZES))("lays out the open product list at the %s size", async (name, size) => {
    await sizeWindow(size.width, size.height);
    await browser.$(`input[placeholder="${T.searchPlaceholder}"]`).addValue("Para");
    await until("the list is open", async () => browser.execute(() => document.querySelectorAll("#product-results li").length > 1));
    try {
      await screenshot(`${name}-results`);
      expectSound(await layout(), "the product list open");
    } finally {
      await browser.keys("Escape");
      await until("the list is closed", async () => browser.execute(() => document.querySelector("#product-results") === null));
    }
  });

  it("fills the cart with many lines", async () => {
    for (const query of MANY) await add(query);
    expect(await cartLines()).toBe(MANY.length);
  });

  it.each(Object.entries(SIZES))("lays out a cart with many lines at the %s size, with and without the banner", async (name, size) => {
    await sizeWindow(size.width, size.height);
    for (const banner of [false, true]) {
      await showBanner(banner);
      const report = await layout();
      const state = `${MANY.length} cart lines${banner ? " with the banner" : ""}`;
      expectSound(report, state);
      expectColumns(report, state, false);
      if (name === "default") expect(report.saveVisible, `${state}: the save button is not in view`).toBe(true);
      await screenshot(`${name}-many${banner ? "-banner" : ""}`);
    }
    await showBanner(false);
  });

  it("puts the payment panel under the bill column in a page narrower than 768 px", async () => {
    // A counter of its own, started with the text scaling factor.
    const wide = session;
    session = undefined;
    await wide?.close();
    const before = process.env.GDK_DPI_SCALE;
    process.env.GDK_DPI_SCALE = NARROW_TEXT_SCALE;
    try {
      narrowSession = await openCounter();
    } finally {
      if (before === undefined) delete process.env.GDK_DPI_SCALE;
      else process.env.GDK_DPI_SCALE = before;
    }
    browser = narrowSession.browser;
    await browser.$('input[autocomplete="username"]').waitForExist({ timeout: WAIT_MS });
    await sizeWindow(SIZES.minimum.width, SIZES.minimum.height, Number(NARROW_TEXT_SCALE));
    const signInReport = await layout();
    expectSound(signInReport, "narrow sign-in");
    await screenshot("narrow-signin");
    await signInAndSync();
    for (const query of MANY.slice(0, 3)) await add(query);
    for (const banner of [false, true]) {
      await showBanner(banner);
      const report = await layout();
      const state = `narrow, 3 cart lines${banner ? " with the banner" : ""}`;
      expect(report.viewport.width).toBeLessThan(NARROW_BELOW);
      expectSound(report, state);
      expectColumns(report, state, true);
      await screenshot(`narrow-cart${banner ? "-banner" : ""}`);
    }
  });
});
