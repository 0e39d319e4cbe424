// Checks on printed text (a receipt's PDF read back as text).
import { expect } from "vitest";

/** Each piece (a text, or a pattern) occurs in `text`, each after the one before it. */
export function expectInOrder(text: string, expected: readonly (string | RegExp)[]): void {
  let from = 0;
  for (const piece of expected) {
    const rest = text.slice(from);
    const match = typeof piece === "string" ? { index: rest.indexOf(piece), length: piece.length } : (() => {
      const m = piece.exec(rest);
      return { index: m ? m.index : -1, length: m ? m[0].length : 0 };
    })();
    expect(match.index, `${String(piece)} after position ${from} in:\n${text}`).toBeGreaterThanOrEqual(0);
    from += match.index + match.length;
  }
}
