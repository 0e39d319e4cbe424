// The counter UI's one constant text table, grouped by screen. Every text a screen shows comes
// from here, so wording stays consistent and can be checked in one place. Groups are added by
// the screens that own them (`sidebar`, `counter`, ...) beside the ones below; keep each group a
// flat record of keys to texts (a nested record where a text has variants, e.g. payment methods).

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

  /** The sign-in screen. */
  login: {
    heading: "Sign in to your shop",
    identifierLabel: "Email or phone number",
    passwordLabel: "Password",
    submit: "Sign in",
    submitting: "Signing in…",
    offline: "Connect to the internet for the first sign-in on this device.",
    notConfigured: "This build is missing its server configuration.",
    failed: "Sign-in failed. Check your email or phone number and password.",
    rateLimited: "Too many sign-in attempts. Try again in a few minutes.",
    unreachable: "Could not reach Halvo. Check the internet connection and try again.",
    noShop: "This account is no longer part of a shop. Ask the shop owner to add you again.",
  },
} as const;

export type LoginText = keyof typeof TEXT.login;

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
