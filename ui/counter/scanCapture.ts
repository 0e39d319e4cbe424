// A barcode scanner is a keyboard: it types its code into whatever control has the focus, a key
// every few milliseconds, and ends it with Enter. The counter listens for such bursts on the whole
// document, before any control sees the keys, and times them by each key's own event time (so a
// page busy when the keys arrive does not stretch or squeeze the gaps). A burst that the scanner
// rule recognises (./scanner.ts) is a scan wherever it was typed: its closing Enter does nothing
// else, and the caller is given the code with the state it kept from before the burst's first key,
// so that whatever the burst typed into a box can be taken back out. Keys that do not end a scan
// go on to their control untouched: a person's typing works as ever.
//
// The group separator of a GS1 code (./gs1.ts) arrives as Ctrl+] or one of its layout variants:
// it joins the burst as ASCII 29 and never goes on, so it can never act as a shortcut.
import { useEffect, useRef } from "react";
import { GROUP_SEPARATOR, isSeparatorKey, type KeyFacts } from "./gs1";
import { EMPTY_SCAN_BUFFER, scanKey, type ScanBuffer } from "./scanner";

export interface ScanHandlers<S> {
  /** The state to go back to should the burst that starts with this key turn out to be a scan. */
  snapshot(): S;
  /** A recognised scan: its code, the state from before its first key, and where its keys went. */
  scanned(code: string, before: S, target: EventTarget | null): void;
}

/** What the tracker reads of a key event. */
export interface ScanKeyEvent extends KeyFacts {
  key: string;
  timeStamp: number;
  target: EventTarget | null;
  preventDefault(): void;
  stopPropagation(): void;
}

export class ScanTracker<S> {
  private buffer: ScanBuffer = EMPTY_SCAN_BUFFER;
  private before: S | null = null;

  constructor(private readonly handlers: () => ScanHandlers<S>) {}

  /** One key pressed anywhere; true when it ended a scan (and was stopped). */
  key(e: ScanKeyEvent): boolean {
    const separator = isSeparatorKey(e);
    if (separator) {
      e.preventDefault();
      e.stopPropagation();
    }
    const key = separator ? GROUP_SEPARATOR : e.key;
    const step = scanKey(this.buffer, key, e.timeStamp);
    const started = key !== "Enter" && key.length === 1 && step.buffer.text.length === 1;
    // The first key of what may be a burst: remember the state it finds.
    if (started) this.before = this.handlers().snapshot();
    this.buffer = step.buffer;
    if (step.scanned === null || this.before === null) return false;
    const before = this.before;
    this.before = null;
    e.preventDefault();
    e.stopPropagation();
    this.handlers().scanned(step.scanned, before, e.target);
    return true;
  }
}

/**
 * While `enabled`, recognises scans typed anywhere in the document (a capture listener, ahead of
 * every control's own handling). The latest handlers are used.
 */
export function useScanCapture<S>(enabled: boolean, handlers: ScanHandlers<S>): void {
  const latest = useRef(handlers);
  latest.current = handlers;
  useEffect(() => {
    if (!enabled) return;
    const tracker = new ScanTracker<S>(() => latest.current);
    const onKey = (e: KeyboardEvent) => void tracker.key(e);
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  }, [enabled]);
}
