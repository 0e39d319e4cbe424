import { describe, expect, it } from "vitest";
import { TEXT } from "../counter/texts";
import { signInFormState } from "./signInForm";

const t = TEXT.login;

describe("signInFormState", () => {
  it.each([
    // configured, online, busy -> warning, disabled, label
    [true, true, false, null, false, t.submit],
    [true, true, true, null, true, t.submitting],
    [true, false, false, t.offline, true, t.submit],
    [true, false, true, t.offline, true, t.submitting],
    [false, true, false, t.notConfigured, true, t.submit],
    [false, false, false, t.notConfigured, true, t.submit],
  ])("configured %s, online %s, busy %s", (configured, online, busy, warning, disabled, buttonLabel) => {
    expect(signInFormState({ configured, online, busy })).toEqual({ warning, disabled, buttonLabel });
  });
});
