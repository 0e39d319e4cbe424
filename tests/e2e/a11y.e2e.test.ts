// End to end: accessibility of the real counter window, screen state by screen state. axe-core is
// injected into the counter page under WebDriver and run with the WCAG 2.0/2.1 A and AA rules and
// the WCAG 2.2 AA rules on: the sign-in screen, the empty counter, a cart with lines, the product
// list with expiry marks, the payment panel with a cash shortfall and with a credit sale, the
// sidebar offline, a failed sync, bills uploaded, the review panel with a parked bill, and the
// update banner. In every state: no serious or critical violation, every control has an
// accessible name, and text contrast meets AA. The sync pill, the expiry marks and the
// placeholders are measured here too, from their computed colours, so that their contrast is known
// even when axe leaves it undecided (HALVO_A11Y_REPORT=1 prints the figures).
//
// The update banner is brought up before the window opens by a feed offering the next patch
// version with a small archive signed with the development key: the banner shows once the
// download verifies and stays above every screen, so every state is checked with it. Nothing is
// installed, for "Restart now" is never pressed.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { Key } from "webdriverio";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { COUNTER_TEXT as T } from "../../ui/counter/counterTexts.ts";
import { openCounter, waitForCounterPage, type CounterSession } from "./driver.ts";
import { pageText, searchFor, setOnline, signIn, waitForPageText } from "./page.ts";
import { BACK_OFFICE, ensureStandin, control, seedId } from "./standin.ts";

const REPO_ROOT = resolve(import.meta.dirname, "../..");
const UPDATES_DIR = resolve(REPO_ROOT, ".local/dev/updates");
const SIGNING_KEY = resolve(REPO_ROOT, ".local/dev/update-signing/minisign.key");
/** Generous waits for a real window under Xvfb on a busy machine; they end as soon as things happen. */
const WAIT_MS = 45_000;
const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
/** WCAG 2.0, 2.1 and 2.2 at levels A and AA (2.2 adds AA rules only to what axe checks). */
const WCAG_TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa"];
/** Elements whose contrast this test measures itself besides axe: the sync pill and the expiry marks. */
const MEASURED = "[data-testid=sync-pill], .result-exp";
/** Amoxiclav's second batch expires within a month in the demo pharmacy (before its first). */
const EXPIRING_SOON = { name: "Amoxiclav 625mg Tablet", query: "Amoxiclav" };
/** Paramol's first batch (the one a sale takes first). */
const PARAMOL = { name: "Paramol 500mg Tablet", batch: seedId("batch/demo/1/1"), price: 3500 };

interface AxeNode {
  target: string[];
  html: string;
  failureSummary?: string;
}
interface AxeRule {
  id: string;
  impact: string | null;
  help: string;
  nodes: AxeNode[];
}
interface AxeOutcome {
  violations: AxeRule[];
  incomplete: AxeRule[];
  passes: AxeRule[];
}
interface Measured {
  selector: string;
  text: string;
  ratio: number;
  needed: number;
  fg: string;
  bg: string;
}
interface Unnamed {
  html: string;
}

/** The project's version one patch level up. */
function nextVersion(): string {
  const cmake = readFileSync(resolve(REPO_ROOT, "CMakeLists.txt"), "utf8");
  const match = /project\(halvo_counter VERSION (\d+)\.(\d+)\.(\d+)/.exec(cmake);
  if (!match) throw new Error("no project version in CMakeLists.txt");
  return `${match[1]}.${match[2]}.${Number(match[3]) + 1}`;
}

/**
 * Publishes a feed offering the next version: a small archive signed with the development key.
 * The counter downloads and verifies it, then shows the banner; it installs only on "Restart now".
 */
function publishFeed(): void {
  const work = mkdtempSync(join(tmpdir(), "halvo-e2e-a11y-feed-"));
  try {
    const version = nextVersion();
    const platform = `linux-${execFileSync("uname", ["-m"], { encoding: "utf8" }).trim()}`;
    const name = `halvo-counter-${version}-${platform}.tar.gz`;
    writeFileSync(join(work, "halvo-counter"), "#!/bin/sh\n");
    execFileSync("tar", ["--create", "--gzip", "--file", join(work, name), "--directory", work, "halvo-counter"]);
    execFileSync("minisign", ["-S", "-s", SIGNING_KEY, "-m", join(work, name), "-x", join(work, `${name}.minisig`), "-t", `halvo-counter ${version} ${platform}`], {
      stdio: "ignore",
    });
    const feed = {
      version,
      pub_date: new Date().toISOString().replace(/\.\d{3}Z$/, "Z"),
      platforms: { [platform]: { url: `${BACK_OFFICE}/updates/${name}`, signature: readFileSync(join(work, `${name}.minisig`)).toString("base64") } },
    };
    mkdirSync(UPDATES_DIR, { recursive: true });
    for (const file of [name, `${name}.minisig`]) renameSync(join(work, file), join(UPDATES_DIR, file));
    writeFileSync(join(UPDATES_DIR, "latest.json"), JSON.stringify(feed));
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

describe("accessibility of the counter window", () => {
  let session: CounterSession;
  let browser: WebdriverIO.Browser;
  let savedUpdates: string | undefined;
  /** Every violation seen, at any impact, by state: printed at the end for the record. */
  const seen: string[] = [];
  /** The measured contrast of the pill and the expiry marks, by state. */
  const contrasts: string[] = [];

  const text = (selector: string) => pageText(browser, selector);
  const waitForText = (selector: string, expected: string | RegExp | null, what: string) =>
    waitForPageText(browser, selector, expected, what, WAIT_MS);
  // WebDriver's clear does not reach React's change handler: the text is selected and deleted.
  const search = (query: string) => searchFor(browser, T.searchPlaceholder, query, { clearBy: "keys" });

  const resultShown = (name: string) =>
    browser.execute((n) => [...document.querySelectorAll("#product-results .result-title")].some((t) => t.textContent === n), name);

  async function addProduct(query: string, name: string): Promise<void> {
    await search(query);
    await browser.waitUntil(() => resultShown(name), { timeout: WAIT_MS, timeoutMsg: `${name} never showed in the search` });
    await browser.keys(Key.Enter);
    await browser.waitUntil(
      () => browser.execute((n) => [...document.querySelectorAll(".line-name")].some((t) => t.textContent === n), name),
      { timeout: WAIT_MS, timeoutMsg: `${name} never reached the cart` },
    );
  }

  /** axe over the whole page with the WCAG A/AA tags (injected anew after a page load). */
  async function runAxe(): Promise<AxeOutcome> {
    const loaded = await browser.execute(() => typeof (window as unknown as { axe?: unknown }).axe === "object");
    if (!loaded) await browser.execute(AXE_SOURCE);
    const outcome = await browser.executeAsync((tags: string[], done: (value: unknown) => void) => {
      const axe = (window as unknown as { axe: { run(c: unknown, o: unknown): Promise<AxeOutcome> } }).axe;
      axe
        .run(document, { runOnly: { type: "tag", values: tags }, resultTypes: ["violations", "incomplete"] })
        .then(
          (r) => {
            const slim = (rules: AxeRule[]) =>
              rules.map((rule) => ({
                id: rule.id,
                impact: rule.impact,
                help: rule.help,
                nodes: rule.nodes.map((n) => ({ target: n.target.map(String), html: n.html.slice(0, 160), failureSummary: n.failureSummary })),
              }));
            done({ violations: slim(r.violations), incomplete: slim(r.incomplete), passes: slim(r.passes) });
          },
          (error: unknown) => done({ error: String(error) }),
        );
    }, WCAG_TAGS);
    const o = outcome as AxeOutcome & { error?: string };
    if (o.error) throw new Error(`axe failed: ${o.error}`);
    return o;
  }

  /** Visible controls without an accessible name, as axe computes names. */
  const unnamedControls = () =>
    browser.execute(() => {
      const axe = (window as unknown as {
        axe: {
          setup(node: Node): unknown;
          teardown(): void;
          utils: { getNodeFromTree(el: Element): unknown };
          commons: { text: { accessibleTextVirtual(v: unknown): string } };
        };
      }).axe;
      const controls = document.querySelectorAll(
        "button, input:not([type=hidden]), select, textarea, a[href], [role=button], [role=link], [role=combobox], [role=option], [role=switch], [role=checkbox], [role=radio], [role=tab], [role=menuitem], [role=textbox], [role=listbox], [tabindex]:not([tabindex='-1'])",
      );
      axe.setup(document);
      try {
        return [...controls]
          .filter((el) => el.getClientRects().length > 0)
          .filter((el) => axe.commons.text.accessibleTextVirtual(axe.utils.getNodeFromTree(el)).trim() === "")
          .map((el) => ({ html: el.outerHTML.slice(0, 160) }));
      } finally {
        axe.teardown();
      }
    }) as Promise<Unnamed[]>;

  /** Contrast of the pill and the expiry marks from their computed colours over what lies behind them. */
  const measuredContrast = () =>
    browser.execute((selector: string) => {
      type Rgba = [number, number, number, number];
      const parse = (value: string): Rgba => {
        const m = /rgba?\(([^)]+)\)/.exec(value);
        if (!m) throw new Error(`unreadable colour ${value}`);
        const parts = m[1].split(/[\s,/]+/).filter(Boolean).map((p) => (p.endsWith("%") ? Number(p.slice(0, -1)) / 100 : Number(p)));
        return [parts[0], parts[1], parts[2], parts[3] ?? 1];
      };
      const over = (top: Rgba, bottom: Rgba): Rgba => {
        const a = top[3] + bottom[3] * (1 - top[3]);
        if (a === 0) return [0, 0, 0, 0];
        const mix = (i: number) => (top[i] * top[3] + bottom[i] * bottom[3] * (1 - top[3])) / a;
        return [mix(0), mix(1), mix(2), a];
      };
      const luminance = ([r, g, b]: Rgba) => {
        const lin = (c: number) => {
          const s = c / 255;
          return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
        };
        return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
      };
      const hex = (c: Rgba) => `#${c.slice(0, 3).map((v) => Math.round(v).toString(16).padStart(2, "0")).join("")}`;
      // WebKit gives no computed style for ::placeholder: the colour comes from the last style
      // rule for the placeholder that matches the box, resolved through a probe beside it (its
      // value may name a custom property); without one, WebKit's own dark grey.
      const placeholderColor = (el: Element): string => {
        const rules: CSSStyleRule[] = [];
        const walk = (list: CSSRuleList) => {
          for (const rule of list) {
            if (rule instanceof CSSStyleRule) rules.push(rule);
            else if ("cssRules" in rule) walk((rule as CSSGroupingRule).cssRules);
          }
        };
        for (const sheet of document.styleSheets) walk(sheet.cssRules);
        let value = "darkgray";
        for (const rule of rules) {
          const bases = rule.selectorText
            .split(",")
            .filter((part) => part.includes("::placeholder"))
            .map((part) => part.replace("::placeholder", "").trim());
          if (rule.style.color && bases.some((base) => el.matches(base))) value = rule.style.color;
        }
        const probe = document.createElement("span");
        probe.style.color = value;
        el.parentElement!.appendChild(probe);
        const resolved = getComputedStyle(probe).color;
        probe.remove();
        return resolved;
      };
      // Placeholders too: axe does not check them, yet they are text the cashier reads.
      const placeholders = [...document.querySelectorAll<HTMLInputElement>("input[placeholder], textarea[placeholder]")].filter(
        (el) => el.value === "" && el.placeholder !== "",
      );
      const targets = [
        ...[...document.querySelectorAll(selector)].map((el) => ({ el, pseudo: null as string | null })),
        ...placeholders.map((el) => ({ el: el as Element, pseudo: "::placeholder" })),
      ];
      return targets
        .filter(({ el }) => el.getClientRects().length > 0)
        .map(({ el, pseudo }) => {
          // The backgrounds from the element up to the page, then white under everything.
          const layers: Rgba[] = [];
          let opacity = 1;
          for (let node: Element | null = el; node; node = node.parentElement) {
            const style = getComputedStyle(node);
            layers.push(parse(style.backgroundColor));
            opacity *= Number(style.opacity);
          }
          let bg: Rgba = [255, 255, 255, 1];
          for (const layer of layers.reverse()) bg = over(layer, bg);
          const style = getComputedStyle(el);
          const color = parse(pseudo ? placeholderColor(el) : style.color);
          const fg = over([color[0], color[1], color[2], color[3] * opacity], bg);
          const [l1, l2] = [luminance(fg), luminance(bg)].sort((a, b) => b - a);
          const size = parseFloat(style.fontSize);
          const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
          return {
            selector: (el.className ? `.${String(el.className).split(" ").join(".")}` : el.tagName) + (pseudo ?? ""),
            text: pseudo ? (el as HTMLInputElement).placeholder : (el.textContent ?? "").trim(),
            ratio: Math.round(((l1 + 0.05) / (l2 + 0.05)) * 100) / 100,
            needed: large ? 3 : 4.5,
            fg: hex(fg),
            bg: hex(bg),
          };
        });
    }, MEASURED) as Promise<Measured[]>;

  /**
   * One screen state: no serious or critical violation, every control named, text contrast AA,
   * and the pill and the expiry marks measured here whatever axe decided about them. Soft
   * assertions, so that one run reports every state.
   */
  async function checkState(state: string, expectMeasured = 0): Promise<void> {
    // Let transitions and the spinner's first frame settle.
    await browser.pause(300);
    // HALVO_E2E_SHOTS=<dir> keeps a picture of each state for a look by eye.
    if (process.env.HALVO_E2E_SHOTS) {
      mkdirSync(process.env.HALVO_E2E_SHOTS, { recursive: true });
      await browser.saveScreenshot(join(process.env.HALVO_E2E_SHOTS, `a11y-${state.replace(/[^a-z0-9]+/gi, "-")}.png`));
    }
    const outcome = await runAxe();
    for (const rule of outcome.violations) {
      for (const node of rule.nodes) seen.push(`${state} · ${rule.id} (${rule.impact}) · ${node.target.join(" ")} · ${node.html}`);
    }
    const serious = outcome.violations.filter((rule) => rule.impact === "serious" || rule.impact === "critical");
    expect
      .soft(
        serious.flatMap((rule) => rule.nodes.map((n) => `${rule.id}: ${n.target.join(" ")} ${n.failureSummary ?? ""}`)),
        `serious or critical violations in "${state}"`,
      )
      .toEqual([]);
    expect
      .soft(
        outcome.violations.filter((rule) => rule.id === "color-contrast").flatMap((rule) => rule.nodes.map((n) => n.target.join(" "))),
        `contrast below AA in "${state}"`,
      )
      .toEqual([]);
    expect.soft(await unnamedControls(), `controls without an accessible name in "${state}"`).toEqual([]);

    const measured = await measuredContrast();
    const undecided = outcome.incomplete
      .filter((rule) => rule.id === "color-contrast")
      .flatMap((rule) => rule.nodes.map((n) => n.html))
      .filter((html) => /sync-pill|result-exp/.test(html));
    for (const m of measured) contrasts.push(`${state} · ${m.selector} "${m.text}" ${m.fg} on ${m.bg}: ${m.ratio}:1${undecided.length ? " (axe: undecided)" : ""}`);
    expect
      .soft(measured.filter((m) => !m.selector.endsWith("::placeholder")).length, `the pill and the expiry marks shown in "${state}"`)
      .toBeGreaterThanOrEqual(expectMeasured);
    expect.soft(measured.filter((m) => m.ratio < m.needed), `contrast of the pill, the expiry marks and the placeholders in "${state}"`).toEqual([]);
  }

  beforeAll(async () => {
    await ensureStandin();
    await control("reset", {});
    if (existsSync(UPDATES_DIR)) {
      savedUpdates = `${UPDATES_DIR}.saved-${process.pid}`;
      renameSync(UPDATES_DIR, savedUpdates);
    }
    // The banner comes up at start and stays above every screen: every state is checked with it.
    publishFeed();
    session = await openCounter();
    browser = session.browser;
    await waitForCounterPage(browser, WAIT_MS);
    await browser.$('input[autocomplete="username"]').waitForExist({ timeout: WAIT_MS });
  });

  afterAll(async () => {
    if (seen.length > 0) console.log(`axe violations seen (any impact):\n  ${seen.join("\n  ")}`);
    if (process.env.HALVO_A11Y_REPORT) console.log(`measured contrast:\n  ${contrasts.join("\n  ")}`);
    await control("reset", {}).catch(() => undefined);
    await session?.close();
    rmSync(UPDATES_DIR, { recursive: true, force: true });
    if (savedUpdates) renameSync(savedUpdates, UPDATES_DIR);
  });

  it("signed out: the sign-in screen under the update banner", async () => {
    await browser.waitUntil(async () => (await text(".update-banner")) !== null, {
      timeout: WAIT_MS,
      timeoutMsg: "the update banner did not appear",
    });
    expect(await text(".update-banner")).toBe(`Update ready (v${nextVersion()}) — restart to apply.Restart now`);
    await checkState("signed out, update banner");
  });

  it("signed in: the empty counter, a cart with lines, the product list with an expiry mark", async () => {
    await signIn(browser, { timeoutMs: WAIT_MS });
    // The first sync downloads the catalogue.
    await browser.waitUntil(
      async () => {
        await search(EXPIRING_SOON.query);
        await browser.pause(400);
        return resultShown(EXPIRING_SOON.name);
      },
      { timeout: WAIT_MS * 2, interval: 500, timeoutMsg: "the catalogue never arrived" },
    );
    await browser.keys(Key.Escape);
    await checkState("counter empty");

    await addProduct(EXPIRING_SOON.query, EXPIRING_SOON.name);
    await addProduct("Paramol 500", PARAMOL.name);
    await checkState("cart with lines");

    // The list open over the cart: Amoxiclav's first sellable batch expires within 90 days.
    await search(EXPIRING_SOON.query);
    await browser.waitUntil(() => resultShown(EXPIRING_SOON.name), { timeout: WAIT_MS });
    await waitForText("#product-results .result-exp.exp-warn", /^⚠ \d+d$/, "the expiry mark");
    await checkState("product list with expiry marks", 1);
    // Marks of batches far from expiry: the month, dimmed.
    await search("Paramol");
    await browser.waitUntil(() => resultShown(PARAMOL.name), { timeout: WAIT_MS });
    await waitForText("#product-results .result-exp.exp-month", /^\d{4}-\d{2}$/, "a month mark");
    await checkState("product list with month marks", 1);
    await browser.keys(Key.Escape);
  });

  it("the payment panel: a cash shortfall, a credit sale without a customer, the customer list", async () => {
    const received = browser.$("#pay-received");
    await received.setValue("1");
    await waitForText(".pay-short .pay-row", /^Short by/, "the shortfall box");
    await checkState("payment shortfall");
    // WebDriver's clear does not reach React's change handler: select the text and delete it.
    await received.click();
    await browser.keys([Key.Ctrl, "a"]);
    await browser.keys(Key.Backspace);
    await waitForText(".pay-short", null, "the shortfall box gone");

    await browser.$(`button=${T.methods.udhaar}`).click();
    await browser.keys(Key.F9);
    await waitForText(".pay-error", T.udhaarNeedsParty, "the missing-customer error");
    await checkState("credit without a customer");
    await browser.$("#pay-customer").setValue("a");
    await browser.$("li.customer-hit").waitForExist({ timeout: WAIT_MS });
    await checkState("credit customer list");
    await browser.$("#pay-customer").setValue("zzzz");
    await waitForText(".customer-none", T.noCustomerFound, "no customer found");
    await checkState("credit customer not found");
    await browser.$(`button=${T.methods.cash}`).click();
  });

  it("the sidebar offline, a failed sync, bills uploaded, the review panel with a parked bill", async () => {
    await addProduct("Paramol 500", PARAMOL.name);
    await setOnline(browser, false);
    await waitForText("[data-testid=sync-pill]", T.offline, "the offline pill");
    await checkState("sidebar offline", 1);
    await browser.keys(Key.F9);
    await waitForText("[data-testid=sync-pill]", "Offline · 1 to sync", "the bill waiting");

    // Back online while the backend cannot be reached: the sync fails, the bill waits.
    await control("fail", { path: "/sb/*", count: 1000, drop: true });
    await setOnline(browser, true);
    await waitForText(".banner-error", /^Sync failed: /, "the failed sync");
    await waitForText("[data-testid=sync-pill]", "1 to sync", "the pill with the bill waiting");
    await checkState("sync failed, bill waiting", 1);
    await control("reset", {});
    await browser.$(`button=${T.syncNow}`).click();
    await waitForText(".banner-ok", "1 bill(s) uploaded", "the uploaded count");
    await checkState("bills uploaded");

    // Sold offline at the old price; the price changes online; the upload is refused and parked.
    await addProduct("Paramol 500", PARAMOL.name);
    await setOnline(browser, false);
    await browser.keys(Key.F9);
    await waitForText("[data-testid=sync-pill]", "Offline · 1 to sync", "the bill waiting");
    const batch = (await control(`row?table=batches&id=${PARAMOL.batch}`)) as { id: string; sale_price_minor: number };
    await control("batch-price", { batchId: batch.id, priceMinor: batch.sale_price_minor + 500 });
    try {
      await setOnline(browser, true);
      await waitForText(".review-heading", /Bills needing review · 1 bill\(s\) need review/, "the review panel");
      await browser.$(`button=${T.tryAgain}`).waitForEnabled({ timeout: WAIT_MS });
      await checkState("review panel");
      await setOnline(browser, false);
      await checkState("review panel and sidebar offline", 1);
    } finally {
      await control("batch-price", { batchId: batch.id, priceMinor: batch.sale_price_minor });
    }
  });
});
