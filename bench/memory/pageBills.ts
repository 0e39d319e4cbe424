// Page side of the memory benchmark: saves bills on the counter screen as a cashier does (scans
// into the search box, F9), in whichever browser shows the page. Sent as text through WebDriver,
// so it may use nothing from outside the function; the scanner's keys come from the shared in-page
// scan, sent along and handed in as `scanInPage`.
import type { ScanInPage } from "../../tests/e2e/page.ts";

export interface BillsInput {
  bills: number;
  linesPerBill: number;
  barcodes: string[];
  /** where in `barcodes` the first line's code is (default 0); the codes go round from there */
  first?: number;
  placeholder: string;
}

export interface BillsResult {
  saved: number;
  ms: number;
}

export async function saveBillsInPage(input: BillsInput, scanInPage: ScanInPage): Promise<BillsResult> {
  const box = document.querySelector(`input[placeholder="${input.placeholder}"]`) as HTMLInputElement | null;
  if (!box) throw new Error("no search box");
  const sleep = (ms: number) => new Promise((wait) => setTimeout(wait, ms));
  const key = (target: EventTarget, k: string) =>
    target.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
  const cartLines = () => document.querySelectorAll(".cart-line").length;

  /** Resolves once `ready()` holds, checked on every DOM change. */
  function when(ready: () => boolean, what: string, timeoutMs = 15_000): Promise<void> {
    return new Promise((resolve, reject) => {
      const finish = () => {
        observer.disconnect();
        clearTimeout(timer);
        resolve();
      };
      const observer = new MutationObserver(() => {
        if (ready()) finish();
      });
      const timer = setTimeout(() => {
        observer.disconnect();
        reject(new Error(`${what} did not happen in time`));
      }, timeoutMs);
      observer.observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
      if (ready()) finish();
    });
  }

  let next = input.first ?? 0;
  const start = performance.now();
  let saved = 0;
  for (let bill = 0; bill < input.bills; bill += 1) {
    for (let line = 0; line < input.linesPerBill; line += 1) {
      const code = input.barcodes[next++ % input.barcodes.length];
      box.focus();
      // All keys in one task, as a scanner's arrive (the screen tells a scan by the keys' pace).
      scanInPage(box, code, false);
      const before = cartLines();
      key(box, "Enter");
      await when(() => cartLines() > before, "a scanned line");
    }
    key(document.body, "F9");
    await when(() => cartLines() === 0 && document.querySelector(".cart-empty") !== null, "the save");
    saved += 1;
    await sleep(100);
  }
  return { saved, ms: performance.now() - start };
}
