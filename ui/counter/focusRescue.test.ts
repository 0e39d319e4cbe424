import { describe, expect, it } from "vitest";
import { focusWasLost } from "./focusRescue";

describe("focusWasLost", () => {
  const make = (tag: string, options: { connected?: boolean; disabled?: boolean } = {}) => {
    const element = document.createElement(tag);
    if (options.disabled) (element as HTMLButtonElement).disabled = true;
    if (options.connected !== false) document.body.append(element);
    return element;
  };

  it.each([
    ["the last control was removed and the body holds the focus", () => [document.body, make("button", { connected: false })], true],
    ["the last control was disabled while holding the focus", () => { const b = make("button", { disabled: true }); return [b, b]; }, true],
    ["the last control was disabled and the body holds the focus", () => [document.body, make("button", { disabled: true })], true],
    ["nothing holds the focus and the last control was removed", () => [null, make("input", { connected: false })], true],
    ["the cashier clicked the background: the control is still there", () => [document.body, make("button")], false],
    ["another control holds the focus", () => [make("input"), make("button", { connected: false })], false],
    ["no control had the focus yet", () => [document.body, null], false],
  ] as const)("%s", (_case, setup, lost) => {
    const [active, last] = setup();
    expect(focusWasLost(active, last, document.body)).toBe(lost);
  });
});
