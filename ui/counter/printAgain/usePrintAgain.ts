// Printing a receipt again: the last saved bill ("Print receipt" and its key, also with automatic
// printing off) and any bill saved on this counter, read back from the local database alone.
// Printing takes the same way as the automatic print after a save: the receipt block is drawn
// with the bill, and AUTO_PRINT_DELAY_MS later the counter page is printed (`print_page`), whose
// print rules put only the receipt on paper. A copy of a bill whose receipt was printed before
// carries a "Reprint" line with the time of printing, so it cannot pass for the original.
import { useCallback, useEffect, useRef, useState } from "react";
import { AUTO_PRINT_DELAY_MS, type LastSavedBill } from "../receipt";
import { readReceiptBill } from "../../data/billHistory";
import type { Store } from "../../data/store";

/** The key that prints the last saved bill's receipt, wherever the focus is (a row of the key table). */
export const PRINT_KEY = "F8";

export interface PrintAgainDeps {
  openStore(): Promise<Store>;
  /** prints the counter pane (only the receipt reaches the paper) */
  printReceipt(): Promise<void>;
  /** milliseconds since the epoch */
  nowMs(): number;
}

/** What the receipt block holds: a bill and, for a copy, the time it was printed again. */
export interface HeldReceipt {
  bill: LastSavedBill;
  reprintedAtUtc: string | null;
}

export interface PrintAgainApi {
  held: HeldReceipt | null;
  canPrintLast: boolean;
  printLast(): Promise<void>;
  /** prints the stored bill `id`; rejects with the reason when it cannot be read */
  printBill(id: string): Promise<void>;
  listOpen: boolean;
  setListOpen(open: boolean): void;
}

export interface PrintAgainOptions {
  /** the last bill saved on this screen, as the save keeps it */
  lastSaved: LastSavedBill | null;
  /** automatic printing: a bill saved with it on has had its original printed */
  autoPrint: boolean;
  deps: PrintAgainDeps;
}

export function usePrintAgain({ lastSaved, autoPrint, deps }: PrintAgainOptions): PrintAgainApi {
  const depsRef = useRef(deps);
  depsRef.current = deps;
  const [listOpen, setListOpen] = useState(false);
  // A print of another bill (or a copy) is held until the next save replaces `base`.
  const [override, setOverride] = useState<(HeldReceipt & { base: LastSavedBill | null }) | null>(null);
  const held: HeldReceipt | null =
    override !== null && override.base === lastSaved
      ? override
      : lastSaved !== null
        ? { bill: lastSaved, reprintedAtUtc: null }
        : null;

  // The last saved bill whose original has gone to the printer.
  const printedOriginal = useRef<LastSavedBill | null>(null);
  const autoPrintRef = useRef(autoPrint);
  autoPrintRef.current = autoPrint;
  useEffect(() => {
    if (lastSaved !== null && autoPrintRef.current) printedOriginal.current = lastSaved;
  }, [lastSaved]);

  const mounted = useRef(true);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => {
    mounted.current = true;
    const pending = timers.current;
    return () => {
      mounted.current = false;
      for (const timer of pending) clearTimeout(timer);
    };
  }, []);

  const printing = useRef(false);
  const printHeld = useCallback(async (next: HeldReceipt, base: LastSavedBill | null) => {
    setOverride({ ...next, base });
    // As after a save: the receipt is drawn first, then the page is printed.
    await new Promise<void>((done) => {
      const timer = setTimeout(() => {
        timers.current.delete(timer);
        done();
      }, AUTO_PRINT_DELAY_MS);
      timers.current.add(timer);
    });
    if (mounted.current) await depsRef.current.printReceipt();
  }, []);

  const once = useCallback(async (work: () => Promise<void>) => {
    if (printing.current) return;
    printing.current = true;
    try {
      await work();
    } finally {
      printing.current = false;
    }
  }, []);

  const lastRef = useRef(lastSaved);
  lastRef.current = lastSaved;
  const nowIso = () => new Date(depsRef.current.nowMs()).toISOString();

  const printLast = useCallback(
    () =>
      once(async () => {
        const last = lastRef.current;
        if (last === null) return;
        const copy = printedOriginal.current === last;
        printedOriginal.current = last;
        await printHeld({ bill: last, reprintedAtUtc: copy ? nowIso() : null }, last);
      }),
    [once, printHeld],
  );

  const printBill = useCallback(
    (id: string) =>
      once(async () => {
        const last = lastRef.current;
        if (last !== null && last.bill.id === id) {
          const copy = printedOriginal.current === last;
          printedOriginal.current = last;
          await printHeld({ bill: last, reprintedAtUtc: copy ? nowIso() : null }, last);
          return;
        }
        const stored = await readReceiptBill(id, { openStore: () => depsRef.current.openStore() });
        if (stored === null) throw new Error(`no bill ${id}`);
        await printHeld({ bill: stored, reprintedAtUtc: nowIso() }, last);
      }),
    [once, printHeld],
  );

  return { held, canPrintLast: lastSaved !== null, printLast, printBill, listOpen, setListOpen };
}
