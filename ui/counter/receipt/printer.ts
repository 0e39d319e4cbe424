// The receipt printer chosen on this device (local_meta `receipt_printer`): with one chosen, a
// receipt goes straight to it without a dialog, on a page the roll's width wide and the receipt's
// length long; without one ("Ask each time") the print dialog comes up, as it always did.
import { useSyncExternalStore } from "react";
import { invoke } from "../../ipc";
import { getMeta, openLocalStore, setMeta } from "../../data/store";
import { TEXT, fillText } from "../texts";
import type { PaperWidth } from "./model";

const T = TEXT.counter;

/** A printer as the print server lists it. */
export interface PrinterInfo {
  name: string;
  description: string;
  default: boolean;
}

/** The printers of the machine, from the shell's `printers|list`. */
export async function listPrinters(): Promise<PrinterInfo[]> {
  const answer = await invoke<unknown>("printers|list");
  if (!Array.isArray(answer)) return [];
  return answer.filter(
    (p): p is PrinterInfo =>
      !!p && typeof p === "object" && typeof (p as PrinterInfo).name === "string" && (p as PrinterInfo).name !== "",
  );
}

// ---- the choice, shared by the picker and the print path ---------------------------------------

/** Absent or empty: ask each time. */
export function readReceiptPrinter(text: string | null | undefined): string | null {
  return text ? text : null;
}

interface ChoiceState {
  printer: string | null;
  /** the text of the last failed print, cleared by the next print that goes through */
  failure: string | null;
}

let state: ChoiceState = { printer: null, failure: null };
const listeners = new Set<() => void>();

function update(change: Partial<ChoiceState>): void {
  state = { ...state, ...change };
  for (const listener of [...listeners]) listener();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function chosenPrinter(): string | null {
  return state.printer;
}

/** The text of the last print that failed, or null when the last one went through. */
export function lastPrintFailure(): string | null {
  return state.failure;
}

/** Applies a choice at once (tests, the picker); null asks each time. */
export function applyReceiptPrinter(printer: string | null): void {
  update({ printer, failure: null });
}

/** The choice and the last failure, following changes. */
export function useReceiptPrinterState(): ChoiceState {
  return useSyncExternalStore(subscribe, () => state);
}

export type PrinterMetaReader = () => Promise<string | null>;
export type PrinterMetaWriter = (value: string) => Promise<void>;

const readStored: PrinterMetaReader = async () => getMeta(await openLocalStore(), "receipt_printer");
const writeStored: PrinterMetaWriter = async (value) => setMeta(await openLocalStore(), "receipt_printer", value);

/** Reads the stored choice and applies it. */
export async function loadReceiptPrinter(read: PrinterMetaReader = readStored): Promise<void> {
  update({ printer: readReceiptPrinter(await read()) });
}

/** Applies a choice at once and stores it; a failed write is ignored, like the other device settings'. */
export async function chooseReceiptPrinter(printer: string | null, write: PrinterMetaWriter = writeStored): Promise<void> {
  applyReceiptPrinter(printer);
  try {
    await write(printer ?? "");
  } catch {
    // ignored: the choice stays applied while the screen is shown
  }
}

export function recordPrintOutcome(failure: string | null): void {
  if (failure !== state.failure) update({ failure });
}

// ---- the page a receipt needs ------------------------------------------------------------------

/** Paper beyond the receipt's own 4 mm above and below, so that rounding never starts a second page. */
export const PAGE_SLACK_MM = 1;
const MM_PER_CSS_PX = 25.4 / 96;
/** Class the receipt's root takes while it is measured: laid out as printed, off screen. */
export const MEASURE_CLASS = "receipt-measure";

export interface ReceiptPageSize {
  widthMm: PaperWidth;
  heightMm: number;
}

/** A receipt `heightPx` CSS pixels tall (its 4 mm above and below included) on a `width` roll. */
export function pageForReceipt(width: PaperWidth, heightPx: number): ReceiptPageSize {
  return { widthMm: width, heightMm: Math.ceil((heightPx * MM_PER_CSS_PX + PAGE_SLACK_MM) * 10) / 10 };
}

/**
 * The page the held receipt needs: the roll's width (the receipt root's data-paper) and the
 * receipt's height as it is laid out for print. Null when no receipt is held.
 */
export function measureReceiptPage(doc: Document = document): ReceiptPageSize | null {
  const root = doc.querySelector<HTMLElement>(".receipt-print");
  const receipt = root?.querySelector<HTMLElement>(".receipt");
  if (!root || !receipt) return null;
  const width: PaperWidth = root.dataset.paper === "58" ? 58 : 80;
  root.classList.add(MEASURE_CLASS);
  try {
    return pageForReceipt(width, receipt.getBoundingClientRect().height);
  } finally {
    root.classList.remove(MEASURE_CLASS);
  }
}

// ---- what the cashier reads when the printer cannot print ----------------------------------------

/** The shell's reason (a fixed word, a colon, the printer) worded for the counter's error area. */
export function printFailureText(printer: string, error: unknown): string {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
  const reason = /^(printer-missing|printer-stopped|printer-not-accepting):/.exec(text)?.[1];
  if (reason === "printer-missing") return fillText(T.printerMissing, { printer });
  if (reason === "printer-stopped") return fillText(T.printerStopped, { printer });
  if (reason === "printer-not-accepting") return fillText(T.printerNotAccepting, { printer });
  return fillText(T.printFailed, { printer, error: text });
}
