// Signing in and out of the backend, the shop-membership test, and the addresses of the
// back-office site. Plain logic without React: the sign-in screen only renders what `signIn`
// gives back, and the counter's other parts call `signOut`, `checkMembership` and the notice.
import type { SupabaseClient } from "@supabase/supabase-js";
import { SIGN_IN_TEXT } from "./signInTexts";
import { backendClient, ephemeralClient } from "./backend";
import { TABLES } from "./backendSchema";
import {
  BACK_OFFICE_HOME,
  BACK_OFFICE_ORIGIN,
  NO_MEMBERSHIP_ERROR,
  PHONE_LOGIN_URL,
  type PhoneLoginRequest,
} from "./backoffice";

// ---- back-office addresses ------------------------------------------------------------------

/**
 * Turns a site path ("/en/dashboard/sales?from=1#top") into a full back-office address. Anything
 * that is not a path on the site itself (no leading "/", "//other.host/…", unparsable) gives the
 * back-office home page instead, so callers can pass untrusted paths straight through.
 */
export function backOfficeUrl(path: unknown): string {
  if (typeof path !== "string" || !path.startsWith("/")) return BACK_OFFICE_HOME;
  try {
    const resolved = new URL(path, BACK_OFFICE_ORIGIN);
    if (resolved.origin !== BACK_OFFICE_ORIGIN) return BACK_OFFICE_HOME;
    return BACK_OFFICE_ORIGIN + resolved.pathname + resolved.search + resolved.hash;
  } catch {
    return BACK_OFFICE_HOME;
  }
}

// ---- phone sign-in through the back-office site ---------------------------------------------

export type PhoneLoginFailure = "network" | "invalid" | "rate_limited";

export type PhoneLoginResult =
  | { ok: true; accessToken: string; refreshToken: string }
  | { ok: false; reason: PhoneLoginFailure };

const HTTP_TOO_MANY_REQUESTS = 429;

/**
 * How long a phone sign-in may take, answer and body together. A site that accepts the
 * connection and never answers would otherwise leave "Signing in…" on the screen for ever;
 * a working site answers in well under a second, and 20 s leaves room for a slow mobile link.
 * A request cut off at the limit has failed like one that never connected ("network").
 */
export const PHONE_LOGIN_TIME_LIMIT_MS = 20_000;

/** Signs in with a phone number and password at the site's phone sign-in endpoint. */
export async function phoneLogin(phone: string, password: string): Promise<PhoneLoginResult> {
  const body: PhoneLoginRequest = { phone, password };
  const limit = new AbortController();
  const timer = setTimeout(() => limit.abort(), PHONE_LOGIN_TIME_LIMIT_MS);
  try {
    let response: Response;
    try {
      response = await fetch(PHONE_LOGIN_URL, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
        signal: limit.signal,
      });
    } catch {
      return { ok: false, reason: "network" };
    }
    if (response.status === 400 || response.status === 401) return { ok: false, reason: "invalid" };
    if (response.status === HTTP_TOO_MANY_REQUESTS) return { ok: false, reason: "rate_limited" };
    if (!response.ok) return { ok: false, reason: "network" };
    let reply: unknown;
    try {
      reply = await response.json();
    } catch {
      return { ok: false, reason: "network" };
    }
    if (isRecord(reply) && typeof reply.access_token === "string" && typeof reply.refresh_token === "string") {
      return { ok: true, accessToken: reply.access_token, refreshToken: reply.refresh_token };
    }
    return { ok: false, reason: "network" };
  } finally {
    clearTimeout(timer);
  }
}

// ---- shop membership ----------------------------------------------------------------------

/** "member": an active membership exists; "none": clearly none; "unknown": no usable answer. */
export type Membership = "member" | "none" | "unknown";

/**
 * Asks the backend whether the user has an active shop membership. Only a clean empty answer
 * counts as "none"; errors, several rows and thrown requests give "unknown".
 */
export async function checkMembership(client: SupabaseClient, userId: string): Promise<Membership> {
  try {
    const { data, error } = await client
      .from(TABLES.orgMembers)
      .select("org_id")
      .eq("user_id", userId)
      .eq("is_active", true)
      .maybeSingle() // several rows come back as an error, i.e. "unknown"
      // One attempt: an unanswered test already lets the cashier in ("unknown"), so the
      // library's back-off retries (up to 7 s) would only keep the sign-in button spinning.
      .retry(false);
    if (error) return "unknown";
    if (data === null) return "none";
    return isRecord(data) ? "member" : "unknown";
  } catch {
    return "unknown";
  }
}

export type DesktopMembership = "ok" | "no-membership" | "unknown";

const HTTP_FORBIDDEN = 403;

/**
 * How a back-office desktop endpoint's reply speaks about the membership. `body` is the reply's
 * body, either already parsed or as its text.
 */
export function membershipFromStatus(status: number, body: unknown): DesktopMembership {
  if (status >= 200 && status <= 299) return "ok";
  if (status !== HTTP_FORBIDDEN) return "unknown";
  let parsed = body;
  if (typeof body === "string") {
    try {
      parsed = JSON.parse(body);
    } catch {
      return "unknown";
    }
  }
  return isRecord(parsed) && parsed.error === NO_MEMBERSHIP_ERROR ? "no-membership" : "unknown";
}

// ---- the no-shop notice -----------------------------------------------------------------------

/** Local-storage key that holds "1" while a no-shop notice waits for the next sign-in screen. */
export const NO_SHOP_NOTICE_KEY = "halvo_no_shop_notice";

/** Leaves a notice for the next sign-in screen that the account lost its shop. */
export function setNoShopNotice(): void {
  try {
    localStorage.setItem(NO_SHOP_NOTICE_KEY, "1");
  } catch {
    // Storage refused: the sign-in screen simply shows no notice.
  }
}

/** Gives whether a no-shop notice was waiting, and removes it so it shows only once. */
export function takeNoShopNotice(): boolean {
  try {
    if (localStorage.getItem(NO_SHOP_NOTICE_KEY) !== "1") return false;
    localStorage.removeItem(NO_SHOP_NOTICE_KEY);
    return true;
  } catch {
    return false;
  }
}

// ---- access tokens ------------------------------------------------------------------------

/**
 * The subject (`sub`, the user id) of an access token, read without verifying the token: it
 * only picks whose membership to test; the backend verifies the token on every request.
 * Gives null for anything that is not a token with a non-empty text subject.
 */
export function tokenSubject(accessToken: string): string | null {
  try {
    const segment = accessToken.split(".")[1];
    if (segment === undefined) return null;
    let base64 = segment.replace(/-/g, "+").replace(/_/g, "/");
    while (base64.length % 4 !== 0) base64 += "=";
    const binary = atob(base64);
    const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
    const payload: unknown = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes));
    const sub = isRecord(payload) ? payload.sub : undefined;
    return typeof sub === "string" && sub !== "" ? sub : null;
  } catch {
    return null;
  }
}

// ---- signing in ---------------------------------------------------------------------------

export type SignInOutcome = { ok: true } | { ok: false; error: string };

const failed = (error: string): SignInOutcome => ({ ok: false, error });

/** Identifiers with an at sign are e-mail addresses; everything else is a phone number. */
export function isEmailIdentifier(identifier: string): boolean {
  return identifier.includes("@");
}

/**
 * Signs in with an e-mail address or a phone number and a password, tests the shop membership,
 * and on success hands the session to `client` (the shared client on the page), which stores
 * and announces it. A refusal gives the text the sign-in screen shows.
 */
export async function signIn(
  identifier: string,
  password: string,
  client: SupabaseClient = backendClient,
): Promise<SignInOutcome> {
  const id = identifier.trim(); // the password is used exactly as typed
  let accessToken: string;
  let refreshToken: string;
  if (isEmailIdentifier(id)) {
    try {
      const { data, error } = await ephemeralClient().auth.signInWithPassword({ email: id, password });
      if (error || !data.session) return failed(SIGN_IN_TEXT.failed);
      accessToken = data.session.access_token;
      refreshToken = data.session.refresh_token;
    } catch {
      return failed(SIGN_IN_TEXT.failed);
    }
  } else {
    const phone = await phoneLogin(id, password);
    if (!phone.ok) {
      if (phone.reason === "rate_limited") return failed(SIGN_IN_TEXT.rateLimited);
      if (phone.reason === "network") return failed(SIGN_IN_TEXT.unreachable);
      return failed(SIGN_IN_TEXT.failed);
    }
    accessToken = phone.accessToken;
    refreshToken = phone.refreshToken;
  }
  return adoptTokens(accessToken, refreshToken, client);
}

/** The membership gate, then the hand-over of the token pair to the shared client. */
async function adoptTokens(accessToken: string, refreshToken: string, client: SupabaseClient): Promise<SignInOutcome> {
  const subject = tokenSubject(accessToken);
  // Only a clear "none" blocks: an unanswerable test lets the cashier in, and every sync run
  // checks the membership again.
  const membership = subject ? await checkMembership(ephemeralClient(accessToken), subject) : "unknown";
  if (membership === "none") return failed(SIGN_IN_TEXT.noShop);
  try {
    const { data, error } = await client.auth.setSession({ access_token: accessToken, refresh_token: refreshToken });
    if (error || !data.session) return failed(SIGN_IN_TEXT.failed);
  } catch {
    return failed(SIGN_IN_TEXT.failed);
  }
  return { ok: true };
}

// ---- signing out --------------------------------------------------------------------------

/** The client library's private session removal: drops the stored session and announces it. */
interface SessionRemoval {
  _removeSession?: () => Promise<void>;
}

/**
 * Signs out on this device only. The server is told to end this session; when it cannot be
 * reached (offline, an error reply) the session is dropped locally all the same, because a
 * cashier who presses "Log out" must be signed out whether or not the network is there.
 */
export async function signOut(client: SupabaseClient = backendClient): Promise<void> {
  let result: { error: unknown };
  try {
    result = await client.auth.signOut({ scope: "local" });
  } catch (error) {
    result = { error };
  }
  if (!result.error) return;
  // The library's local sign-out keeps the session when the logout request fails (it drops it
  // only after a reply, or a 401/403/404); its private removal is the one way to drop it and
  // announce it without the network. auth.test.ts holds both facts against the installed
  // library, so an upgrade that changes either fails there.
  const auth = client.auth as unknown as SessionRemoval;
  if (typeof auth._removeSession !== "function") {
    throw new Error("sign-out could not end the session on this device: the backend library offers no local removal");
  }
  await auth._removeSession();
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}
