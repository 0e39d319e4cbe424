import { describe, expect, it } from "vitest";
import { GROUP_SEPARATOR as GS } from "./gs1";
import { EMPTY_SCAN_BUFFER, scanKey, type ScanBuffer } from "./scanner";

/** Presses keys at the given times; gives what each Enter scanned. */
function press(keys: [string, number][]): (string | null)[] {
  let buffer: ScanBuffer = EMPTY_SCAN_BUFFER;
  const scans: (string | null)[] = [];
  for (const [key, at] of keys) {
    const step = scanKey(buffer, key, at);
    buffer = step.buffer;
    if (key === "Enter") scans.push(step.scanned);
  }
  return scans;
}

/** Keys of `code` `gap` ms apart from t = 1000, then Enter `enterGap` ms after the last. */
const burst = (code: string, gap: number, enterGap = gap): [string, number][] => [
  ...code.split("").map((key, i): [string, number] => [key, 1000 + i * gap]),
  ["Enter", 1000 + (code.length - 1) * gap + enterGap],
];

describe("scanner input", () => {
  it.each([
    ["a fast burst ended by a fast Enter", burst("8961000000011", 10), ["8961000000011"]],
    ["exactly four characters", burst("1234", 5), ["1234"]],
    ["three characters are a person's fast fingers", burst("123", 5), [null]],
    ["slow typing", burst("8961000000011", 120), [null]],
    ["an Enter 60 ms after the last key", burst("12345", 10, 60), [null]],
    ["an Enter 59 ms after the last key", burst("12345", 10, 59), ["12345"]],
    ["a pause restarts the buffer with the key after it", [["9", 0], ["9", 500], ...burst("1234", 10).map(([k, t]): [string, number] => [k, t + 500])], ["1234"]],
    ["a slow start then a fast tail", [["x", 0], ...burst("ABCD", 10)], ["ABCD"]],
    ["a GS1 code: its symbology identifier and separators are part of it", burst("]d2" + "0109501101530003" + "10B1" + GS + "21S1", 5), ["]d2" + "0109501101530003" + "10B1" + GS + "21S1"]],
    ["Shift inside a burst is not part of the code", [["A", 0], ["Shift", 5], ["B", 10], ["C", 15], ["D", 20], ["Enter", 25]], ["ABCD"]],
  ])("%s", (_case, keys, expected) => {
    expect(press(keys as [string, number][])).toEqual(expected);
  });

  it("empties the buffer on every Enter", () => {
    expect(press([...burst("1234", 5), ["5", 1030], ["Enter", 1035]])).toEqual(["1234", null]);
  });
});
