// Helpers that act inside the counter page of a WebDriver session (see driver.ts for starting one).
import { execFileSync } from "node:child_process";
import { Key } from "webdriverio";
import { COUNTER_TEXT } from "../../ui/counter/counterTexts.ts";
import { demoPassword } from "./standin.ts";

/** The demo pharmacy's cashier. */
export const CASHIER_EMAIL = "cashier@demo.halvo.test";

/**
 * Makes the page believe the device went online or offline: `navigator.onLine` reads `online` and
 * the matching window event fires, as the web view does when the network comes and goes.
 */
export async function setOnline(browser: WebdriverIO.Browser, online: boolean): Promise<void> {
  await browser.execute((on) => {
    Object.defineProperty(navigator, "onLine", { configurable: true, get: () => on });
    window.dispatchEvent(new Event(on ? "online" : "offline"));
  }, online);
}

/** Waits until `check` holds, asking every `intervalMs`; the failure names `what`. */
export async function waitUntil(
  browser: WebdriverIO.Browser,
  what: string,
  check: () => Promise<boolean>,
  timeoutMs: number,
  intervalMs = 100,
): Promise<void> {
  await browser.waitUntil(check, { timeout: timeoutMs, interval: intervalMs, timeoutMsg: `timed out waiting until ${what}` });
}

/** The text of the first element matching `selector`, or null when there is none. */
export function pageText(browser: WebdriverIO.Browser, selector: string): Promise<string | null> {
  return browser.execute((s) => document.querySelector(s)?.textContent ?? null, selector);
}

/** Waits until `selector`'s text is `expected` (a regular expression matches; null: no element). */
export async function waitForPageText(
  browser: WebdriverIO.Browser,
  selector: string,
  expected: string | RegExp | null,
  what: string,
  timeoutMs: number,
): Promise<void> {
  await browser.waitUntil(
    async () => {
      const value = await pageText(browser, selector);
      if (expected === null) return value === null;
      return typeof expected === "string" ? value === expected : value !== null && expected.test(value);
    },
    { timeout: timeoutMs, timeoutMsg: `never saw ${what}` },
  );
}

/** The cart as "name×qty" in the order shown. */
export function cartShown(browser: WebdriverIO.Browser): Promise<string[]> {
  return browser.execute(() =>
    [...document.querySelectorAll(".cart-line")].map(
      (row) => `${row.previousElementSibling?.querySelector(".line-name")?.textContent}×${row.getAttribute("data-qty")}`,
    ),
  );
}

/**
 * Waits until the first sync has brought the catalogue: `query` typed into the product search box
 * (again and again) lists something.
 */
export async function waitForCatalogue(browser: WebdriverIO.Browser, placeholder: string, query: string, timeoutMs: number): Promise<void> {
  await browser.waitUntil(
    async () => {
      await searchFor(browser, placeholder, query);
      await browser.pause(600);
      return (await pageText(browser, "#product-results")) !== null;
    },
    { timeout: timeoutMs, interval: 500, timeoutMsg: "the catalogue never arrived" },
  );
}

/** Whether the sidebar shows the shop's own name, which the first sync brings. */
export async function shopNameShown(browser: WebdriverIO.Browser): Promise<boolean> {
  const name = await pageText(browser, ".sb-shop-name");
  return name !== null && name !== "Halvo Counter";
}

/** Saves the window as the X screen shows it (the page and the back-office pane, a web view of its own) to `file`. */
export async function saveWindowShot(browser: WebdriverIO.Browser, file: string): Promise<void> {
  const { x, y, width, height } = await browser.getWindowRect();
  execFileSync("import", ["-window", "root", "-crop", `${width}x${height}+${x}+${y}`, "+repage", file]);
}

/**
 * Types `query` into the product search box, as a person would (WebDriver keys). The box is
 * emptied first by WebDriver's clear, or with `clearBy: "keys"` by selecting its text (Ctrl+A) and
 * deleting it, which React's change handler sees too.
 */
export async function searchFor(
  browser: WebdriverIO.Browser,
  placeholder: string,
  query: string,
  { clearBy = "clear" }: { clearBy?: "clear" | "keys" } = {},
): Promise<void> {
  const box = browser.$(`input[placeholder="${placeholder}"]`);
  await box.click();
  if (clearBy === "keys") {
    await browser.keys([Key.Ctrl, "a"]);
    await browser.keys(Key.Backspace);
  } else {
    await box.clearValue();
  }
  await box.addValue(query);
}

export interface SignInOptions {
  /** default: the demo cashier */
  email?: string;
  /** default: the demo accounts' password */
  password?: string;
  /** how long the sign-in form (and, for `signIn`, the counter screen) may take to show */
  timeoutMs: number;
  /** how the form is sent: its submit button clicked (default), or Enter in the password box */
  submitBy?: "click" | "enter";
}

/**
 * On the sign-in screen: waits for the form, types the e-mail and the password and sends the form.
 * It does not wait for what follows (see `signIn`).
 */
export async function submitSignIn(browser: WebdriverIO.Browser, options: SignInOptions): Promise<void> {
  const user = browser.$('input[autocomplete="username"]');
  await user.waitForExist({ timeout: options.timeoutMs });
  await user.setValue(options.email ?? CASHIER_EMAIL);
  await browser.$('input[autocomplete="current-password"]').setValue(options.password ?? demoPassword());
  if (options.submitBy === "enter") await browser.keys("Enter");
  else await browser.$("button[type=submit]").click();
}

/** Signs in on the sign-in screen (`submitSignIn`) and waits until the counter screen shows. */
export async function signIn(browser: WebdriverIO.Browser, options: SignInOptions): Promise<void> {
  await submitSignIn(browser, options);
  await waitForPageText(browser, "h1", COUNTER_TEXT.title, "the counter screen after signing in", options.timeoutMs);
}

/**
 * In the page: a scanner's burst typed into `box`, every key in one task, as a scanner's keys
 * arrive (a timer between them could be held up past the scanner rule's 60 ms gap on a busy
 * machine and split the code). Each character is a keydown and, unless a handler took it, the
 * box's input; the group separator (ASCII 29) is Ctrl+], which types nothing; Enter ends the burst
 * unless `enter` is false (the caller sends it, to time what follows).
 *
 * Events dispatched inside the page skip the platform: this tests the screen's handlers, not a
 * scanner at the window (./realKeys.ts sends real keys). Self-contained: it is sent to the page
 * as text.
 */
export function scanInPage(box: HTMLInputElement, code: string, enter = true): void {
  const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  const keydown = (init: KeyboardEventInit) => box.dispatchEvent(new KeyboardEvent("keydown", { ...init, bubbles: true, cancelable: true }));
  const type = (ch: string) => {
    // Into the focused box through the browser's own editing, as a key types: its input event
    // comes from the engine, and WebKit repaints the box alone. Setting the value from script
    // instead makes WebKit repaint the whole window, which no key does.
    // (A number box has no caret to read: it keeps the assignment.)
    if (document.activeElement === box && box.selectionStart !== null) {
      const end = box.value.length;
      if (box.selectionStart !== end || box.selectionEnd !== end) box.setSelectionRange(end, end);
      if (document.execCommand("insertText", false, ch)) return;
    }
    setValue.call(box, box.value + ch);
    box.dispatchEvent(new Event("input", { bubbles: true }));
  };
  for (const ch of code) {
    if (ch === "\u001d") keydown({ key: "]", code: "BracketRight", ctrlKey: true });
    else if (keydown({ key: ch })) type(ch);
  }
  if (enter) keydown({ key: "Enter" });
}

export type ScanInPage = typeof scanInPage;

/** `scanInPage` into the control `selector` finds, in one WebDriver call. */
export async function scanFromPage(browser: WebdriverIO.Browser, selector: string, code: string): Promise<void> {
  await browser.execute(`(${scanInPage.toString()})(document.querySelector(arguments[0]), arguments[1]);`, selector, code);
}

/** Rows of the device's local database, read by the page through the shell's SQL bridge. */
export async function selectLocal<T = Record<string, unknown>>(
  browser: WebdriverIO.Browser,
  query: string,
  values: unknown[] = [],
): Promise<T[]> {
  const rows: unknown = await browser.execute(
    async (q, v) => {
      const handler = (window as unknown as { webkit: { messageHandlers: { halvo: { postMessage(m: unknown): Promise<unknown> } } } })
        .webkit.messageHandlers.halvo;
      return handler.postMessage({ cmd: "sql|select", args: { db: "sqlite:tavrinos.db", query: q, values: v } });
    },
    query,
    values,
  );
  return rows as T[];
}

/** Delivers an event to the page as the shell sends its own ("halvo:event"). */
export async function shellEvent(browser: WebdriverIO.Browser, event: string, payload: unknown): Promise<void> {
  await browser.execute(
    (name, value) => window.dispatchEvent(new CustomEvent("halvo:event", { detail: { event: name, payload: value } })),
    event,
    payload,
  );
}

/** How many times the page has sent each back-office pane command since it loaded. */
export function paneCommands(browser: WebdriverIO.Browser): Promise<Record<string, number>> {
  return browser.execute(() => ({ ...((window as unknown as { __halvoPaneCommands?: Record<string, number> }).__halvoPaneCommands ?? {}) }));
}
