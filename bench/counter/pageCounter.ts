// Page side of the counter screen benchmark: runs inside the real counter pane (sent as text by
// counter.bench.ts), drives the screen through its DOM as a cashier's keys do, and times each step
// to the paint: the DOM change is caught by a MutationObserver and the time is taken in the
// requestAnimationFrame that follows it (the frame that paints the change).
//
// Self-contained: WebDriver sends the function's text, so it may use nothing from outside; the
// scanner's keys come from the shared in-page scan, sent along and handed in as `scanInPage`.
import type { ScanInPage } from "../../tests/e2e/page.ts";

export interface CounterTimings {
  /** keystroke to the result list painted, the 150 ms wait included */
  search: number[];
  /** the same product search straight through the shell's SQL bridge, no screen */
  searchBridge: number[];
  /** scanner's Enter to the new cart line painted */
  scan: number[];
  /** the barcode look-up straight through the bridge, no screen */
  scanBridge: number[];
  /** a pack's GS1 code: scanner's Enter to the new cart line painted, beside `scan` */
  gs1Scan: number[];
  /** the GTIN look-up straight through the bridge, no screen */
  gs1Bridge: number[];
  /** F9 to the emptied cart painted, 10-line bills */
  save: number[];
  /** one bare frame: from a DOM change to the next animation frame */
  frame: number[];
}

export interface CounterBenchInput {
  texts: string[];
  /** the search statement's values for each text, as the store builds them */
  textValues: unknown[][];
  barcodes: string[];
  /** the barcode look-up's values for each barcode, and the look-up a scan runs first */
  barcodeValues: unknown[][];
  barcodeSql: string;
  /** packs' GS1 codes (the separator as ASCII 29) and the GTIN look-up's values for each */
  gs1Codes: string[];
  gs1Values: unknown[][];
  gtinSql: string;
  rounds: number;
  saves: number;
  placeholder: string;
  searchSql: string;
  db: string;
}

export async function counterTimingsInPage(input: CounterBenchInput, scanInPage: ScanInPage): Promise<CounterTimings> {
  const box = document.querySelector(`input[placeholder="${input.placeholder}"]`) as HTMLInputElement;
  if (!box) throw new Error("no search box");
  const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  const sleep = (ms: number) => new Promise((wait) => setTimeout(wait, ms));
  const bridge = (window as unknown as { webkit: { messageHandlers: { halvo: { postMessage(m: unknown): Promise<unknown> } } } })
    .webkit.messageHandlers.halvo;

  /** Resolves at the first frame after `ready()` turns true, with that frame's time. */
  function paintedWhen(ready: () => boolean, timeoutMs = 10_000): Promise<number> {
    return new Promise((resolve, reject) => {
      const finish = () => {
        observer.disconnect();
        clearTimeout(timer);
        requestAnimationFrame(() => resolve(performance.now()));
      };
      const observer = new MutationObserver(() => {
        if (ready()) finish();
      });
      const timer = setTimeout(() => {
        observer.disconnect();
        reject(new Error("the screen did not change in time"));
      }, timeoutMs);
      observer.observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
      if (ready()) finish();
    });
  }

  const key = (target: EventTarget, k: string) =>
    target.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
  const type = (text: string) => {
    setValue.call(box, text);
    box.dispatchEvent(new Event("input", { bubbles: true }));
  };
  const listOpen = () => document.querySelector("#product-results") !== null;
  const cartLines = () => document.querySelectorAll(".cart-line").length;

  async function clearSearch(): Promise<void> {
    box.focus();
    type("");
    await sleep(200);
  }

  async function clearCart(): Promise<void> {
    const button = [...document.querySelectorAll("button")].find((b) => b.textContent === "Clear cart");
    if (button) button.click();
    await sleep(50);
  }

  async function scan(code: string): Promise<number> {
    box.focus();
    // The code's keys in one task, as a scanner's arrive (a group separator as Ctrl+]); the Enter
    // that ends it is sent here, where the time is taken.
    scanInPage(box, code, false);
    const before = cartLines();
    const start = performance.now();
    key(box, "Enter");
    const painted = await paintedWhen(() => cartLines() > before);
    return painted - start;
  }

  const timings: CounterTimings = { search: [], searchBridge: [], scan: [], scanBridge: [], gs1Scan: [], gs1Bridge: [], save: [], frame: [] };

  for (let round = 0; round <= input.rounds; round += 1) {
    const record = round > 0; // the first round warms the caches up
    for (const [index, text] of input.texts.entries()) {
      await clearSearch();
      const start = performance.now();
      key(box, text.slice(-1));
      type(text);
      const painted = await paintedWhen(listOpen);
      if (record) timings.search.push(painted - start);

      const t0 = performance.now();
      await bridge.postMessage({ cmd: "sql|select", args: { db: input.db, query: input.searchSql, values: input.textValues[index] } });
      if (record) timings.searchBridge.push(performance.now() - t0);

      const marker = document.createElement("span");
      const f0 = performance.now();
      const framed = new Promise<number>((resolve) => {
        new MutationObserver((_, observer) => {
          observer.disconnect();
          requestAnimationFrame(() => resolve(performance.now()));
        }).observe(document.body, { childList: true });
      });
      document.body.appendChild(marker);
      if (record) timings.frame.push((await framed) - f0);
      marker.remove();
    }
  }
  await clearSearch();

  let next = 0;
  const nextIndex = () => next++ % input.barcodes.length;
  const nextCode = () => input.barcodes[nextIndex()];
  // Plain barcodes and packs' GS1 codes take turns, so both meet the page in the same state.
  let nextPack = 0;
  for (let round = 0; round <= input.rounds; round += 1) {
    for (let i = 0; i < input.texts.length; i += 1) {
      const at = nextIndex();
      const code = input.barcodes[at];
      const t0 = performance.now();
      await bridge.postMessage({ cmd: "sql|select", args: { db: input.db, query: input.barcodeSql, values: input.barcodeValues[at], compact: true } });
      const direct = performance.now() - t0;
      const ms = await scan(code);
      if (round > 0) {
        timings.scan.push(ms);
        timings.scanBridge.push(direct);
      }
      await clearCart();
      if (input.gs1Codes.length === 0) continue;
      const pack = nextPack++ % input.gs1Codes.length;
      const g0 = performance.now();
      await bridge.postMessage({ cmd: "sql|select", args: { db: input.db, query: input.gtinSql, values: input.gs1Values[pack] } });
      const gDirect = performance.now() - g0;
      const gMs = await scan(input.gs1Codes[pack]);
      if (round > 0) {
        timings.gs1Scan.push(gMs);
        timings.gs1Bridge.push(gDirect);
      }
      await clearCart();
    }
  }

  for (let i = 0; i <= input.saves; i += 1) {
    await clearCart();
    for (let line = 0; line < 10; line += 1) await scan(nextCode());
    const start = performance.now();
    key(document.body, "F9");
    const painted = await paintedWhen(() => cartLines() === 0 && document.querySelector(".cart-empty") !== null);
    if (i > 0) timings.save.push(painted - start);
    await sleep(300);
  }
  return timings;
}
