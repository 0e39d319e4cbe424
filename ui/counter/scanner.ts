// Telling a barcode scanner from a person typing. A scanner "types" its code into the search box
// far faster than anyone can and ends it with Enter; a person types with gaps of 100 ms and more.
// Keys less than 60 ms apart build up a buffer; an Enter within 60 ms of a buffer of at least 4
// characters ends a scan. A GS1 code's symbology identifier ("]d2") is typed like any other
// characters, and its group separator reaches the rule as ASCII 29 (./scanCapture.ts turns the
// scanner's Ctrl+] into it), so both belong to the burst.

/** Keys closer together than this belong to one burst (a scanner sends a key every few ms). */
export const SCAN_GAP_MS = 60;
/** The shortest code taken as a scan; shorter bursts are a person's fast fingers. */
export const SCAN_MIN_LENGTH = 4;

export interface ScanBuffer {
  /** Time of the previous key in the box, or null before the first. */
  lastKeyAt: number | null;
  text: string;
}

export const EMPTY_SCAN_BUFFER: ScanBuffer = { lastKeyAt: null, text: "" };

export interface ScanStep {
  buffer: ScanBuffer;
  /** The scanned code when this key (an Enter) ended a scan, else null. */
  scanned: string | null;
}

/**
 * One key pressed in the search box at time `at` (milliseconds). Keys that type nothing (Shift,
 * the arrows, Tab) are not part of a code and leave the buffer as it is.
 */
export function scanKey(buffer: ScanBuffer, key: string, at: number): ScanStep {
  if (key !== "Enter" && key.length !== 1) return { buffer, scanned: null };
  const fast = buffer.lastKeyAt !== null && at - buffer.lastKeyAt < SCAN_GAP_MS;
  if (key === "Enter") {
    const scanned = fast && buffer.text.length >= SCAN_MIN_LENGTH ? buffer.text : null;
    return { buffer: { lastKeyAt: at, text: "" }, scanned };
  }
  return { buffer: { lastKeyAt: at, text: fast ? buffer.text + key : key }, scanned: null };
}
