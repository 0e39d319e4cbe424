// Printing the counter page, whose print rules leave only the receipt on paper.
import { invoke } from "../../ipc";

/** Delay between a save and its automatic print, so the new receipt is drawn first. */
export const AUTO_PRINT_DELAY_MS = 100;

export interface PrintDeps {
  /** asks the shell to print the page shown in the counter pane */
  printPage: () => Promise<unknown>;
  /** the page's own print dialog */
  pagePrint: () => void;
  /** diagnostic line for a refused request */
  log: (line: string) => void;
}

const defaultDeps: PrintDeps = {
  printPage: () => invoke("print_page"),
  pagePrint: () => window.print(),
  log: (line) => console.error(line),
};

/**
 * Prints the counter page through the shell's `print_page`; when the shell refuses or fails (or
 * the page runs outside the shell), opens the page's own print dialog instead. Either way the
 * print rules put only the receipt on paper.
 */
export async function printReceipt(deps: PrintDeps = defaultDeps): Promise<void> {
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
