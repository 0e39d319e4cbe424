// The scan row with real key events: a keyboard-wedge scanner's burst sent through the X server
// (XTest, one xdotool process, a key every 5 ms and Enter), into the counter's search box, timed to
// the frame that paints the new cart line.
//
// Each key's DOM event carries the time the display server took it in (WebKitGTK stamps keyboard
// events with the X event's own time): the gaps between a burst's keys as the scanner sent them. A
// recorder on the window, ahead of every listener of the counter's, keeps for each key that time
// and the time the page handled it, and after the Enter the first frame in which the cart has one
// line more. So a page that falls behind during the burst shows up as a later paint after the
// Enter as sent, not as a longer burst.
//
// The event times are on the display server's clock, which WebKit carries over to the page's with
// a fixed offset of its own (seen: 14 ms ahead). The offset is taken from the first keys: the
// burst's first key finds an idle page, and the smallest delay between a first key's time and its
// handling in the run is counted as none. What any WebKit window pays to carry a key from the
// display server to its page is thus left out of the figures.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { RealKeyboard, focusControl, scannerBurst } from "../../tests/e2e/realKeys.ts";

export interface RealScanTimes {
  /** the Enter as sent to the line painted */
  afterEnter: number[];
  /** the first key as sent to the line painted: the whole scan */
  whole: number[];
  /** the scanner's own sending time: first key to Enter, as sent */
  sending: number[];
  /** how long after it was sent the page handled the Enter */
  enterLag: number[];
  /** the same for the burst's first key, beyond the smallest such delay in the run */
  firstLag: number[];
  /** the page's own work for one key of the burst: its keydown to the end of its input's handling */
  keyWork: number[];
  /** the same to the page's next task, so with what WebKit did for the key in between (its paint) */
  keyTurn: number[];
}

interface KeyTimes {
  key: string;
  sent: number;
  handled: number;
  /** when the window saw the key's input event, after every control's handling of it (or -1) */
  typed: number;
  /** when the page's next task after that input began: the key's rendering done too (or -1) */
  settled: number;
}

interface ScanRecord {
  keys: KeyTimes[];
  painted: number;
}

/** In the page: empties the cart and arms the recorder for the next scan (self-contained). */
function armInPage(timeoutMs: number): boolean {
  const clear = [...document.querySelectorAll("button")].find((b) => b.textContent === "Clear cart");
  if (clear) clear.click();
  const w = window as unknown as { __halvoRealScan?: Promise<ScanRecord | { error: string }> };
  const lines = () => document.querySelectorAll(".cart-line").length;
  w.__halvoRealScan = new Promise((resolve) => {
    const keys: KeyTimes[] = [];
    let before = -1;
    const stop = (result: ScanRecord | { error: string }) => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("input", onInput);
      channel.port1.close();
      observer.disconnect();
      clearTimeout(timer);
      resolve(result);
    };
    const observer = new MutationObserver(() => {
      if (before >= 0 && lines() > before) {
        observer.disconnect();
        requestAnimationFrame(() => stop({ keys, painted: performance.now() }));
      }
    });
    const channel = new MessageChannel();
    const onInput = () => {
      const last = keys[keys.length - 1];
      if (last && last.typed < 0) {
        last.typed = performance.now();
        channel.port1.onmessage = () => {
          last.settled = performance.now();
        };
        channel.port2.postMessage(0);
      }
    };
    const onKey = (e: KeyboardEvent) => {
      keys.push({ key: e.key, sent: e.timeStamp, handled: performance.now(), typed: -1, settled: -1 });
      if (e.key === "Enter" && before < 0) {
        before = lines();
        observer.observe(document.body, { childList: true, subtree: true, attributes: true });
      }
    };
    const timer = setTimeout(() => stop({ error: `no new cart line within ${timeoutMs} ms (${keys.length} keys seen)` }), timeoutMs);
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("input", onInput);
  });
  // The cart is empty once the clear has rendered; the scan is sent after this call returns.
  return document.querySelectorAll(".cart-line").length === 0 || clear === undefined;
}

/** In the page (async): the armed recorder's result. */
function collectInPage(done: (result: unknown) => void): void {
  const w = window as unknown as { __halvoRealScan?: Promise<unknown> };
  if (!w.__halvoRealScan) done({ error: "the recorder was not armed" });
  else void w.__halvoRealScan.then(done);
}

// Sent as text: the bench's compiler names inner functions through a helper the page lacks.
const PRELUDE = "const __name = (target) => target;";
const ARM_SCRIPT = `${PRELUDE} return (${armInPage.toString()})(arguments[0]);`;
const COLLECT_SCRIPT = `${PRELUDE} (${collectInPage.toString()})(arguments[arguments.length - 1]);`;

/**
 * Scans `scans` of `barcodes` with real keys into the search box, after `warmUp` unrecorded ones,
 * each into an empty cart. The counter must be on its screen, with nothing over it.
 */
export async function realScanTimes(
  browser: WebdriverIO.Browser,
  barcodes: readonly string[],
  scans: number,
  warmUp: number,
): Promise<RealScanTimes> {
  const keyboard = await RealKeyboard.attach();
  const records: ScanRecord[] = [];
  for (let i = 0; i < warmUp + scans; i += 1) {
    const code = barcodes[i % barcodes.length];
    if (!(await browser.execute(ARM_SCRIPT, 5_000))) {
      await browser.waitUntil(() => browser.execute(() => document.querySelectorAll(".cart-line").length === 0), {
        timeout: 5_000,
        timeoutMsg: "the cart was not cleared",
      });
    }
    await focusControl(browser, "input.search-input");
    keyboard.send(scannerBurst(code));
    const record = (await browser.executeAsync(COLLECT_SCRIPT)) as ScanRecord | { error: string };
    if ("error" in record) throw new Error(`real-key scan of ${code}: ${record.error}`);
    if (record.keys.length !== code.length + 1 || record.keys[code.length].key !== "Enter") {
      throw new Error(`real-key scan of ${code}: the page saw ${record.keys.map((k) => k.key).join("")}`);
    }
    if (i >= warmUp) records.push(record);
  }
  return figures(records);
}

/** The figures of a run's bursts (each a code's keys and its Enter). */
function figures(records: readonly ScanRecord[]): RealScanTimes {
  // The display server's clock on the page's: the smallest first-key delay counts as none.
  const offset = Math.min(...records.map((r) => r.keys[0].handled - r.keys[0].sent));
  const times: RealScanTimes = { afterEnter: [], whole: [], sending: [], enterLag: [], firstLag: [], keyWork: [], keyTurn: [] };
  for (const { keys, painted } of records) {
    const first = keys[0];
    const enter = keys[keys.length - 1];
    times.afterEnter.push(painted - (enter.sent + offset));
    times.whole.push(painted - (first.sent + offset));
    times.sending.push(enter.sent - first.sent);
    times.enterLag.push(enter.handled - (enter.sent + offset));
    times.firstLag.push(first.handled - (first.sent + offset));
    for (const k of keys) {
      if (k.typed >= 0) times.keyWork.push(k.typed - k.handled);
      if (k.settled >= 0) times.keyTurn.push(k.settled - k.handled);
    }
  }
  return times;
}

/**
 * The floor: the same bursts into a bare WebKit window (`bare`, `halvo_bare_webkit keys`) whose
 * page only adds a line at each Enter, timed the same way.
 */
export async function bareKeyTimes(
  bare: string,
  dist: string,
  barcodes: readonly string[],
  scans: number,
  warmUp: number,
  env: NodeJS.ProcessEnv = process.env,
): Promise<RealScanTimes> {
  const program = spawn(bare, ["keys", dist], { env, stdio: ["ignore", "pipe", "inherit"] });
  const lines = createInterface({ input: program.stdout })[Symbol.asyncIterator]();
  const next = async (): Promise<string> => {
    const line = await lines.next();
    if (line.done) throw new Error("the bare window ended early");
    return line.value;
  };
  try {
    if ((await next()) !== "ready") throw new Error("the bare window's page did not start");
    const keyboard = await RealKeyboard.attach(30_000, "^Halvo bare keys$");
    const records: ScanRecord[] = [];
    for (let i = 0; i < warmUp + scans; i += 1) {
      const code = barcodes[i % barcodes.length];
      keyboard.send(scannerBurst(code));
      const record = JSON.parse(await next()) as ScanRecord;
      if (record.keys.length !== code.length + 1) throw new Error(`bare window, burst ${code}: ${record.keys.map((k) => k.key).join("")}`);
      if (i >= warmUp) records.push(record);
      await new Promise((wait) => setTimeout(wait, 100));
    }
    return figures(records);
  } finally {
    program.kill("SIGTERM");
  }
}
