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
 * Prints the receipt AUTO_PRINT_DELAY_MS from now, once the screen has drawn the bill just saved.
 * Gives back a function that cancels the print when it has not started yet (the screen closing).
 */
export function printAfterSave(print: () => Promise<void> = () => printReceipt()): () => void {
  const timer = setTimeout(() => void print(), AUTO_PRINT_DELAY_MS);
  return () => clearTimeout(timer);
}
