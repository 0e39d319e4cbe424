// The counter UI's one constant text table, grouped by screen. Every text a screen shows comes
// from here, so wording stays consistent and can be checked in one place. Groups are added by
// the screens that own them (`sidebar`, `counter`, ...) beside the ones below; keep each group a
// flat record of keys to texts (a nested record where a text has variants, e.g. payment methods).

import { SIGN_IN_TEXT } from "../data/signInTexts";

import { SIDEBAR_TEXT } from "../sidebar/sidebarTexts";
import { COUNTER_TEXT } from "./counterTexts";

export const TEXT = {
  /** The application's name. */
  appTitle: "Halvo Counter",

  /** The update banner above every screen: "Update ready (v0.3.24) — restart to apply." */
  update: {
    ready: "Update ready",
    version: " (v{version})",
    apply: " — restart to apply.",
    restartNow: "Restart now",
  },

  /** The sidebar beside the counter and the back office. */
  sidebar: SIDEBAR_TEXT,

  /** The sign-in screen (its texts are the sign-in flow's answers too, so they live with it). */
  login: SIGN_IN_TEXT,

  /**
   * The counter screen: header, sync and review panel; search and cart; payment and saving. The
   * reason texts of bills needing review stay with the outbox that chooses the reason
   * (PARK_REASON_TEXTS in ui/data/outbox.ts): this table is read by tests outside the page, where
   * the outbox's backend settings do not exist.
   */
  counter: COUNTER_TEXT,
} as const;

export type LoginText = keyof typeof TEXT.login;
export type { SidebarText } from "../sidebar/sidebarTexts";

/**
 * Fills placeholders such as "{n}" in a text: the first occurrence of each placeholder in the
 * text is replaced by the value's text, taken literally (a value containing "$&" or another
 * placeholder is inserted as it is and never filled again).
 */
export function fillText(text: string, values: Readonly<Record<string, string | number>>): string {
  const spots: { at: number; length: number; inserted: string }[] = [];
  for (const [name, value] of Object.entries(values)) {
    const placeholder = `{${name}}`;
    const at = text.indexOf(placeholder);
    if (at >= 0) spots.push({ at, length: placeholder.length, inserted: String(value) });
  }
  spots.sort((a, b) => a.at - b.at);
  let out = "";
  let from = 0;
  for (const spot of spots) {
    out += text.slice(from, spot.at) + spot.inserted;
    from = spot.at + spot.length;
  }
  return out + text.slice(from);
}
