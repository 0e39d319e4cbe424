// Printing the counter page, whose print rules leave only the receipt on paper.
import { invoke } from "../../ipc";
import {
  chosenPrinter,
  measureReceiptPage,
  printFailureText,
  recordPrintOutcome,
  type ReceiptPageSize,
} from "./printer";

/** Delay between a save and its automatic print, so the new receipt is drawn first. */
export const AUTO_PRINT_DELAY_MS = 100;

export interface PrintDeps {
  /** asks the shell to print the page shown in the counter pane (with a printer: no dialog) */
  printPage: (args?: { printer: string; widthMm: number; heightMm: number }) => Promise<unknown>;
  /** the page's own print dialog */
  pagePrint: () => void;
  /** diagnostic line for a refused request */
  log: (line: string) => void;
  /** the printer chosen on this device, or null: ask each time */
  printer: () => string | null;
  /** the page the held receipt needs, or null when none is held */
  measure: () => ReceiptPageSize | null;
}

const defaultDeps: PrintDeps = {
  printPage: (args) => invoke("print_page", args ?? {}),
  pagePrint: () => window.print(),
  log: (line) => console.error(line),
  printer: chosenPrinter,
  measure: () => measureReceiptPage(),
};

/**
 * Prints the held receipt. With a printer chosen: straight to it through the shell's `print_page`,
 * on a page the roll's width wide and the receipt's length long, no dialog; when the printer is
 * missing, stopped or refuses jobs (or printing fails), rejects with the text for the counter's
 * error area and prints nothing else. With none chosen: `print_page` brings up the print dialog;
 * when the shell refuses or fails (or the page runs outside the shell), the page's own print
 * dialog opens instead. Either way the print rules put only the receipt on paper.
 */
export async function printReceipt(partial: Partial<PrintDeps> = {}): Promise<void> {
  const deps = { ...defaultDeps, ...partial };
  const printer = deps.printer();
  if (printer !== null) {
    const page = deps.measure();
    if (page === null) return; // nothing saved yet: nothing to print
    try {
      await deps.printPage({ printer, widthMm: page.widthMm, heightMm: page.heightMm });
    } catch (error) {
      const text = printFailureText(printer, error);
      recordPrintOutcome(text);
      throw new Error(text);
    }
    recordPrintOutcome(null);
    return;
  }
  try {
    await deps.printPage();
  } catch (error) {
    deps.log(`print_page failed; using the page's own print: ${error instanceof Error ? error.message : String(error)}`);
    deps.pagePrint();
  }
}

/**
 * How long the keyboard must have been still for the print to start at once; while the cashier
 * types, the print starts right after a key instead (see printAfterSave).
 */
export const KEYS_STILL_MS = 120;

/**
 * Prints the receipt AUTO_PRINT_DELAY_MS from now, once the screen has drawn the bill just saved,
 * at a moment between two keys. WebKit prints the live page: while it lays the page out for paper
 * (some 50 ms) a key typed into a box is taken in but leaves the caret behind it, and the next key
 * goes in before it ("paramol" read "pramola" when the cashier typed the next customer's name
 * just after F9). So when a key was pressed in the last KEYS_STILL_MS the print waits for the
 * next key to be handled and starts just after it, at the beginning of the gap before the one
 * after, or for the keyboard to be still that long, whichever comes first. A scanner's keys are
 * taken by the scan capture, not by a box's editing, and are not affected.
 * Gives back a function that cancels the print when it has not started yet (the screen closing).
 */
/**
 * When the page's last key was pressed, by `now`'s clock: kept from the page's start, since the
 * key before a save (typed before F9, or just after it while the bill is stored) counts too.
 */
export const keyClock = { now: () => performance.now(), lastKeyAt: -Infinity };
if (typeof document !== "undefined") {
  document.addEventListener("keydown", () => void (keyClock.lastKeyAt = keyClock.now()), true);
}

export function printAfterSave(print: () => Promise<void> = () => printReceipt(), doc: Document = document): () => void {
  const now = () => keyClock.now();
  let ready = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const stop = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    doc.removeEventListener("keydown", onKeyDown, true);
    doc.removeEventListener("input", onInput, true);
  };
  const start = () => {
    stop();
    void print();
  };
  // Waits for the keyboard to be still, measured from the last key.
  const waitForStill = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = setTimeout(start, Math.max(0, keyClock.lastKeyAt + KEYS_STILL_MS - now()));
  };
  function onKeyDown() {
    if (ready) waitForStill();
  }
  // A key handled by a box: the print goes right after it.
  function onInput() {
    if (!ready) return;
    if (timer !== undefined) clearTimeout(timer);
    timer = setTimeout(start, 0);
  }
  doc.addEventListener("keydown", onKeyDown, true);
  doc.addEventListener("input", onInput, true);
  timer = setTimeout(() => {
    ready = true;
    if (now() - keyClock.lastKeyAt >= KEYS_STILL_MS) start();
    else waitForStill();
  }, AUTO_PRINT_DELAY_MS);
  return stop;
}
