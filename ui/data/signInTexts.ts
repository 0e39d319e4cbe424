// Texts of the sign-in screen. The sign-in flow answers with them, so they sit in the data layer;
// the UI text table takes them as its `login` group.

export const SIGN_IN_TEXT = {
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
} as const;
