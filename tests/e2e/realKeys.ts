// Real key events for the counter window: keys go through the X server by XTest (xdotool), as a
// keyboard or a keyboard-wedge barcode scanner sends them, so the page sees their real timing.
// WebDriver's own keys arrive at least 50 ms apart and events dispatched inside the page skip the
// platform: neither can show what a scanner does to the page.
//
// The counter is started under WebDriver (./driver.ts), which is used only to look: to put the
// focus on a control and to read the cart and the boxes back. Every key comes from xdotool, all of
// one burst from ONE xdotool process, so that its own --delay sets the gaps.
import { execFileSync } from "node:child_process";

/** The main window's title. */
const WINDOW_TITLE = "^Halvo Counter$";
/** A scanner's pace: a key every 5 ms. */
export const SCANNER_DELAY_MS = 5;
/** A quick person's pace, well above the scanner rule's 60 ms gap. */
export const HUMAN_DELAY_MS = 110;

/**
 * Whether xdotool may run at a real-time priority. On a loaded machine an ordinary process can be
 * kept off the CPU for longer than the scanner rule's 60 ms gap between two keys of one burst;
 * a real scanner's keys are timed by its own hardware, so the test keeps xdotool's timing too.
 */
const REAL_TIME = (() => {
  try {
    execFileSync("chrt", ["-f", "10", "true"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
})();

function xdotool(args: readonly string[]): string {
  const [command, all] = REAL_TIME ? ["chrt", ["-f", "10", "xdotool", ...args]] : ["xdotool", [...args]];
  return execFileSync(command, all, { encoding: "utf8", timeout: 60_000 }).trim();
}

/** The xdotool key names that type `text` (digits and letters are their own names). */
export function keyNames(text: string): string[] {
  return [...text].map((ch) => {
    if (/^[0-9A-Za-z]$/.test(ch)) return ch;
    const named: Record<string, string> = { " ": "space", ".": "period", "-": "minus", "/": "slash", ",": "comma" };
    const name = named[ch];
    if (!name) throw new Error(`no key name for ${JSON.stringify(ch)}`);
    return name;
  });
}

/** One step of a key sequence: keys at a pace, or a pause. */
export type KeyStep = { keys: string[]; delayMs: number } | { pauseMs: number };

/** A scanner's burst: the code's keys 5 ms apart, ended by Enter. */
export function scannerBurst(code: string): KeyStep {
  return { keys: [...keyNames(code), "Return"], delayMs: SCANNER_DELAY_MS };
}

/** Keys typed at a person's pace. */
export function humanTyping(text: string): KeyStep {
  return { keys: keyNames(text), delayMs: HUMAN_DELAY_MS };
}

/**
 * The display server stamps each key with its time as it takes the key in: it gets the same
 * real-time priority as xdotool (best effort; only the Xvfb of this test's own display).
 */
function raiseDisplayServer(): void {
  const display = process.env.DISPLAY;
  if (!REAL_TIME || !display) return;
  try {
    const pids = execFileSync("pgrep", ["-f", `^Xvfb ${display}( |$)`], { encoding: "utf8" }).split("\n").filter(Boolean);
    for (const pid of pids) execFileSync("chrt", ["-f", "-p", "10", pid], { stdio: "ignore" });
  } catch {
    // not found or not allowed: the keys are still sent, with ordinary timing
  }
}

export class RealKeyboard {
  private constructor(readonly window: string) {}

  /**
   * Finds the counter's main window on this display and gives it the X input focus (the display
   * has no window manager: the focus is set directly, and XTest keys go to the focused window).
   */
  static async attach(timeoutMs = 30_000, title = WINDOW_TITLE): Promise<RealKeyboard> {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      try {
        const ids = xdotool(["search", "--onlyvisible", "--name", title]).split("\n").filter(Boolean);
        if (ids.length > 0) {
          raiseDisplayServer();
          const keyboard = new RealKeyboard(ids[0]);
          keyboard.focusWindow();
          return keyboard;
        }
      } catch {
        // not mapped yet: xdotool search exits 1 when nothing matches
      }
      if (Date.now() > deadline) throw new Error(`the window ${title} never appeared on the display`);
      await new Promise((wait) => setTimeout(wait, 200));
    }
  }

  /** Gives the window the X input focus (again: a dialog or another window may have taken it). */
  focusWindow(): void {
    xdotool(["windowfocus", "--sync", this.window]);
  }

  /** Sends the steps from one xdotool process: each run of keys at its own pace, pauses between. */
  send(...steps: KeyStep[]): void {
    const args: string[] = [];
    for (const step of steps) {
      if ("pauseMs" in step) args.push("sleep", String(step.pauseMs / 1000));
      else args.push("key", "--delay", String(step.delayMs), ...step.keys);
    }
    xdotool(args);
  }
}

/** In the page: focuses the nth control `selector` finds, as a click would; false when there is none. */
function focusInPage(selector: string, nth: number): boolean {
  const el = document.querySelectorAll<HTMLElement>(selector)[nth];
  if (!el) return false;
  el.focus();
  // As after a click at the end of the text: typing goes after what the box holds (a box that
  // selects its whole text on focus keeps that selection).
  if (el instanceof HTMLTextAreaElement || (el instanceof HTMLInputElement && el.type === "text")) {
    const all = el.value.length > 0 && el.selectionStart === 0 && el.selectionEnd === el.value.length;
    if (!all) el.setSelectionRange(el.value.length, el.value.length);
  }
  return document.activeElement === el;
}

/** What the counter screen shows: the cart, every box's text and the state of its switches. */
export interface ScreenState {
  /** "name×qty" per cart line, in the order shown */
  cart: string[];
  search: string;
  /** "name:text" per quantity box, in the order shown */
  qty: string[];
  discount: string | null;
  received: string | null;
  name: string | null;
  remark: string | null;
  customer: string | null;
  method: string | null;
  autoPrint: string | null;
  /** the sidebar entry shown as the current page */
  view: string | null;
  error: string | null;
  /** a short description of the focused element */
  focus: string;
}

/** In the page: the screen as ScreenState. */
function readInPage(): ScreenState {
  const value = (s: string) => (document.querySelector(s) as HTMLInputElement | null)?.value ?? null;
  const lineName = (row: Element) => row.previousElementSibling?.querySelector(".line-name")?.textContent;
  const rows = [...document.querySelectorAll(".cart-line")];
  const el = document.activeElement as HTMLElement | null;
  return {
    cart: rows.map((row) => `${lineName(row)}×${row.getAttribute("data-qty")}`),
    search: value("input.search-input") ?? "",
    qty: rows.map((row) => `${lineName(row)}:${(row.querySelector("input.qty-box") as HTMLInputElement).value}`),
    discount: value("#pay-discount"),
    received: value("#pay-received"),
    name: value("#pay-name"),
    remark: value("#pay-remark"),
    customer: value("#pay-customer"),
    method: document.querySelector(".method[aria-pressed=true]")?.textContent ?? null,
    autoPrint: document.querySelector("[role=switch]")?.getAttribute("aria-checked") ?? null,
    view: document.querySelector(".sb-item[aria-current=page]")?.textContent ?? null,
    error: document.querySelector(".pay-error")?.textContent ?? null,
    focus: el ? `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ""}.${String(el.className).split(" ").join(".")}` : "none",
  };
}

/** Puts the page's focus on the control `selector` finds (the nth match), as a click would. */
export async function focusControl(browser: WebdriverIO.Browser, selector: string, nth = 0): Promise<void> {
  if (!(await browser.execute(focusInPage, selector, nth))) throw new Error(`no focusable control ${selector} #${nth}`);
}

export function readScreen(browser: WebdriverIO.Browser): Promise<ScreenState> {
  return browser.execute(readInPage);
}

/** focusControl and readScreen in one round trip: the screen as the focus found it. */
export async function focusAndRead(browser: WebdriverIO.Browser, selector: string, nth = 0): Promise<ScreenState> {
  const script = `return (${focusInPage.toString()})(arguments[0], arguments[1]) ? (${readInPage.toString()})() : null;`;
  const state = (await browser.execute(script, selector, nth)) as ScreenState | null;
  if (state === null) throw new Error(`no focusable control ${selector} #${nth}`);
  return state;
}

/** The count of `name` in a cart read by readScreen (its lines' quantities summed). */
export function countIn(cart: readonly string[], name: string): number {
  let n = 0;
  for (const line of cart) {
    const at = line.lastIndexOf("×");
    if (line.slice(0, at) === name) n += Number(line.slice(at + 1));
  }
  return n;
}
