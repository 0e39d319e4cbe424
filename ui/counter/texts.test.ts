import { describe, expect, it } from "vitest";
import { fillText } from "./texts";

describe("fillText", () => {
  it.each([
    ["one placeholder", "{n} to sync", { n: 3 }, "3 to sync"],
    ["only the first occurrence", "{n} and {n}", { n: 1 }, "1 and {n}"],
    ["values taken literally", "Take {amount} more", { amount: "$& $1 $$" }, "Take $& $1 $$ more"],
    ["an inserted placeholder is not filled again", "{a} {b}", { a: "{b}", b: "x" }, "{b} x"],
    ["several placeholders in any order", "owes {owed} of {limit}", { limit: "Rs 5", owed: "Rs 2" }, "owes Rs 2 of Rs 5"],
    ["a missing placeholder leaves the text", "Sync now", { n: 2 }, "Sync now"],
  ])("%s", (_case, text, values, expected) => {
    expect(fillText(text, values)).toBe(expected);
  });
});
