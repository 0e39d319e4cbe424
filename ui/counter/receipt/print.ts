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
 * How long the boxes must have been still (no key taken in) for the print to start at once; while
 * the cashier types, the print starts right after a key instead (see printAfterSave).
 */
export const KEYS_STILL_MS = 120;

/**
 * When a box of the page last took a key in (its input event), by `now`'s clock: kept from the
 * page's start, since the keys typed just before the save's end count too.
 */
export const keyClock = { now: () => performance.now(), lastInputAt: -Infinity };
if (typeof document !== "undefined") {
  document.addEventListener("input", () => void (keyClock.lastInputAt = keyClock.now()), true);
}

/**
 * Prints the receipt AUTO_PRINT_DELAY_MS from now, once the screen has drawn the bill just saved,
 * at a moment between two keys. WebKit prints the live page: while it lays the page out for paper
 * (some 50 ms) a key typed into a box is taken in but leaves the caret behind it, and the next key
 * goes in before it ("paramol" read "pramola" when the cashier typed the next customer's name
 * just after F9). So when a box took a key in the last KEYS_STILL_MS, the print waits for the next
 * key a box takes in and starts just after it, at the beginning of the gap before the one after,
 * or for the boxes to be still that long, whichever comes first. Keys no box takes in (F9 itself,
 * a scanner's burst ended by the scan capture) do not hold the print back.
 * Gives back a function that cancels the print when it has not started yet (the screen closing).
 */
export function printAfterSave(print: () => Promise<void> = () => printReceipt(), doc: Document = document): () => void {
  const now = () => keyClock.now();
  let ready = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const stop = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    doc.removeEventListener("input", onInput, true);
  };
  const start = () => {
    stop();
    void print();
  };
  // A key taken in by a box: the print goes right after its handling.
  function onInput() {
    if (!ready) return;
    if (timer !== undefined) clearTimeout(timer);
    timer = setTimeout(start, 0);
  }
  doc.addEventListener("input", onInput, true);
  timer = setTimeout(() => {
    ready = true;
    const still = now() - keyClock.lastInputAt;
    if (still >= KEYS_STILL_MS) start();
    else timer = setTimeout(start, KEYS_STILL_MS - still);
  }, AUTO_PRINT_DELAY_MS);
  return stop;
}
