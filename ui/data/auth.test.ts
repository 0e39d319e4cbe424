import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SupabaseClient } from "@supabase/supabase-js";
import { SIGN_IN_TEXT } from "./signInTexts";
import {
  NO_SHOP_NOTICE_KEY,
  backOfficeUrl,
  checkMembership,
  membershipFromStatus,
  PHONE_LOGIN_TIME_LIMIT_MS,
  phoneLogin,
  setNoShopNotice,
  signIn,
  signOut,
  takeNoShopNotice,
  tokenSubject,
} from "./auth";
import { SESSION_STORAGE_KEY, createBackendClient, ephemeralClient } from "./backend";
import { BACK_OFFICE_HOME, BACK_OFFICE_ORIGIN, PHONE_LOGIN_URL } from "./backoffice";
import {
  USER_ID,
  installFetchFake,
  json,
  makeToken,
  passwordGrantReply,
  storedSession,
  tokenPair,
  userRecord,
  type FakeHandler,
} from "../testing/backendFetchFake";

beforeEach(() => {
  // Every fresh client on a shared storage key makes the library warn; expected in these tests.
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("backOfficeUrl", () => {
  it.each([
    ["a path without a leading slash", "dashboard", BACK_OFFICE_HOME],
    ["an empty text", "", BACK_OFFICE_HOME],
    ["not a text", 42, BACK_OFFICE_HOME],
    ["nothing", undefined, BACK_OFFICE_HOME],
    ["two slashes and another host", "//evil.example/en/dashboard", BACK_OFFICE_HOME],
    ["a backslash that names another host", "/\\evil.example/x", BACK_OFFICE_HOME],
    ["the dashboard", "/en/dashboard", `${BACK_OFFICE_ORIGIN}/en/dashboard`],
    ["query and fragment kept", "/en/dashboard/repairs?tab=ready#top", `${BACK_OFFICE_ORIGIN}/en/dashboard/repairs?tab=ready#top`],
    ["dot segments resolved on the site", "/en/x/../dashboard", `${BACK_OFFICE_ORIGIN}/en/dashboard`],
  ])("%s", (_case, path, expected) => {
    expect(backOfficeUrl(path)).toBe(expected);
  });
});

describe("phoneLogin", () => {
  const pair = tokenPair();
  it.each<[string, FakeHandler, Awaited<ReturnType<typeof phoneLogin>>]>([
    ["the request fails", () => Promise.reject(new TypeError("fetch failed")), { ok: false, reason: "network" }],
    ["400", () => json(400, { error: "bad" }), { ok: false, reason: "invalid" }],
    ["401", () => json(401, { error: "invalid" }), { ok: false, reason: "invalid" }],
    ["429", () => json(429, { error: "slow down" }), { ok: false, reason: "rate_limited" }],
    ["503", () => json(503, { error: "down" }), { ok: false, reason: "network" }],
    ["302", () => new Response(null, { status: 302 }), { ok: false, reason: "network" }],
    ["2xx with both tokens", () => json(200, pair), { ok: true, accessToken: pair.access_token, refreshToken: pair.refresh_token }],
    ["2xx without refresh_token", () => json(200, { access_token: pair.access_token }), { ok: false, reason: "network" }],
    ["2xx with a non-text token", () => json(200, { access_token: pair.access_token, refresh_token: 7 }), { ok: false, reason: "network" }],
    ["2xx with a body that is not JSON", () => new Response("<html>", { status: 200 }), { ok: false, reason: "network" }],
  ])("%s", async (_case, handler, expected) => {
    const { requests } = installFetchFake(handler);
    expect(await phoneLogin("+923001234567", " secret ")).toEqual(expected);
    expect(requests).toHaveLength(1);
    expect(requests[0].url.href).toBe(PHONE_LOGIN_URL);
    expect(requests[0].method).toBe("POST");
    expect(requests[0].headers.get("content-type")).toBe("application/json");
    expect(requests[0].body).toEqual({ phone: "+923001234567", password: " secret " });
  });
});

describe("phoneLogin's time limit", () => {
  afterEach(() => vi.useRealTimers());

  it("gives up on a site that never answers and counts it as unreachable", async () => {
    vi.useFakeTimers();
    let signal: AbortSignal | undefined;
    vi.stubGlobal("fetch", (_input: RequestInfo | URL, init: RequestInit = {}) => {
      signal = init.signal ?? undefined;
      // A site that took the connection and never answers: only the caller's limit ends it.
      return new Promise<Response>((_resolve, reject) => signal?.addEventListener("abort", () => reject(signal?.reason)));
    });
    let settled: Awaited<ReturnType<typeof phoneLogin>> | undefined;
    const attempt = phoneLogin("03001234567", "pw").then((result) => (settled = result));
    await vi.advanceTimersByTimeAsync(PHONE_LOGIN_TIME_LIMIT_MS - 1);
    expect(settled).toBeUndefined();
    expect(signal?.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await attempt;
    expect(signal?.aborted).toBe(true);
    expect(settled).toEqual({ ok: false, reason: "network" });
  });

  it("shows the unreachable text on the sign-in screen's route and keeps no timer", async () => {
    vi.useFakeTimers();
    vi.stubGlobal(
      "fetch",
      (_input: RequestInfo | URL, init: RequestInit = {}) =>
        new Promise<Response>((_resolve, reject) => init.signal?.addEventListener("abort", () => reject(init.signal?.reason))),
    );
    const attempt = signIn("03001234567", "pw", createBackendClient());
    await vi.advanceTimersByTimeAsync(PHONE_LOGIN_TIME_LIMIT_MS);
    expect(await attempt).toEqual({ ok: false, error: SIGN_IN_TEXT.unreachable });
    // An answered sign-in leaves nothing behind to fire later.
    installFetchFake(() => json(401, { error: "invalid" }));
    const before = vi.getTimerCount();
    expect(await phoneLogin("03001234567", "pw")).toEqual({ ok: false, reason: "invalid" });
    expect(vi.getTimerCount()).toBe(before);
  });
});

describe("checkMembership", () => {
  const token = tokenPair().access_token;
  it.each<[string, FakeHandler, string]>([
    ["no row", () => json(200, []), "none"],
    ["one row", () => json(200, [{ org_id: "0b6f7f5c-0f7b-4d39-9a57-6e2d1f0c9d01" }]), "member"],
    ["two rows", () => json(200, [{ org_id: "a" }, { org_id: "b" }]), "unknown"],
    ["an error reply", () => json(401, { code: "PGRST301", message: "JWT expired", details: null, hint: null }), "unknown"],
    ["a reply that is not JSON", () => new Response("oops", { status: 200 }), "unknown"],
    ["a failed request", () => Promise.reject(new TypeError("fetch failed")), "unknown"],
  ])("%s", async (_case, handler, expected) => {
    const { requests } = installFetchFake(handler);
    expect(await checkMembership(ephemeralClient(token), USER_ID)).toBe(expected);
    const [request] = requests;
    expect(request.method).toBe("GET");
    expect(request.url.origin + request.url.pathname).toBe(`${BACK_OFFICE_ORIGIN}/sb/rest/v1/org_members`);
    expect(Object.fromEntries(request.url.searchParams)).toEqual({
      select: "org_id",
      user_id: `eq.${USER_ID}`,
      is_active: "eq.true",
    });
    expect(request.headers.get("authorization")).toBe(`Bearer ${token}`);
    expect(request.headers.get("apikey")).toBeTruthy();
  });
});

describe("membershipFromStatus", () => {
  it.each([
    [200, null, "ok"],
    [204, "", "ok"],
    [299, { error: "no-membership" }, "ok"],
    [403, { error: "no-membership" }, "no-membership"],
    [403, '{"error":"no-membership"}', "no-membership"],
    [403, { error: "forbidden" }, "unknown"],
    [403, [{ error: "no-membership" }], "unknown"],
    [403, "not json", "unknown"],
    [401, { error: "no-membership" }, "unknown"],
    [500, null, "unknown"],
  ])("status %s with %j gives %s", (status, body, expected) => {
    expect(membershipFromStatus(status, body)).toBe(expected);
  });
});

describe("tokenSubject", () => {
  it("reads the subject, including base64url characters and non-ASCII text", () => {
    // "?>" and "~~" encode to "_" and "-" in base64url, so both conversions are exercised.
    expect(tokenSubject(makeToken({ sub: "u-1", pad: "?>?>~~~" }))).toBe("u-1");
    expect(tokenSubject(makeToken({ sub: "ünï" }))).toBe("ünï");
  });

  it.each([
    ["no sub", makeToken({ role: "authenticated" })],
    ["an empty sub", makeToken({ sub: "" })],
    ["a sub that is not text", makeToken({ sub: 12 })],
    ["a payload that is not an object", `x.${btoa("null")}.y`],
    ["malformed base64url (impossible length)", "x.abcde.y"],
    ["characters outside base64url", "x.ab$d.y"],
    ["a payload that is not JSON", `x.${btoa("not json").replace(/=+$/, "")}.y`],
    ["no second segment", "just-one-part"],
  ])("gives none for %s", (_case, token) => {
    expect(tokenSubject(token)).toBeNull();
  });
});

describe("the no-shop notice", () => {
  it("is taken once", () => {
    expect(takeNoShopNotice()).toBe(false);
    setNoShopNotice();
    expect(localStorage.getItem(NO_SHOP_NOTICE_KEY)).toBe("1");
    expect(takeNoShopNotice()).toBe(true);
    expect(takeNoShopNotice()).toBe(false);
    expect(localStorage.getItem(NO_SHOP_NOTICE_KEY)).toBeNull();
  });

  it("counts only the value 1", () => {
    localStorage.setItem(NO_SHOP_NOTICE_KEY, "yes");
    expect(takeNoShopNotice()).toBe(false);
  });

  it("swallows storage errors", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("quota", "QuotaExceededError");
    });
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    expect(() => setNoShopNotice()).not.toThrow();
    expect(takeNoShopNotice()).toBe(false);
  });
});

/** A fake backend: password grant, phone endpoint, user look-up and the membership table. */
function backend(options: {
  passwordGrant?: FakeHandler;
  phone?: FakeHandler;
  membership?: FakeHandler;
  user?: FakeHandler;
}): FakeHandler {
  return (request) => {
    const path = request.url.pathname;
    if (path === "/sb/auth/v1/token") return (options.passwordGrant ?? (() => json(200, passwordGrantReply())))(request);
    if (request.url.href === PHONE_LOGIN_URL) return (options.phone ?? (() => json(200, tokenPair())))(request);
    if (path === "/sb/auth/v1/user") return (options.user ?? (() => json(200, userRecord())))(request);
    if (path === "/sb/rest/v1/org_members") return (options.membership ?? (() => json(200, [{ org_id: "o1" }])))(request);
    return json(404, { message: `no route ${path}` });
  };
}

describe("signIn", () => {
  let client: SupabaseClient;
  beforeEach(async () => {
    client = createBackendClient();
    await client.auth.getSession(); // let the client finish reading its (empty) storage
  });

  async function storedAccessToken(): Promise<string | undefined> {
    return (await client.auth.getSession()).data.session?.access_token;
  }

  it("takes the e-mail route for a trimmed identifier with an at sign, password as typed", async () => {
    const grant = passwordGrantReply();
    const { requests } = installFetchFake(backend({ passwordGrant: () => json(200, grant) }));
    expect(await signIn("  cashier@demo.halvo.test \t", " pw ", client)).toEqual({ ok: true });
    const token = requests.find((r) => r.url.pathname === "/sb/auth/v1/token");
    expect(token?.url.searchParams.get("grant_type")).toBe("password");
    expect(token?.body).toMatchObject({ email: "cashier@demo.halvo.test", password: " pw " });
    expect(requests.some((r) => r.url.href === PHONE_LOGIN_URL)).toBe(false);
    expect(await storedAccessToken()).toBe(grant.access_token);
    expect(JSON.parse(localStorage.getItem(SESSION_STORAGE_KEY) ?? "{}").refresh_token).toBe(grant.refresh_token);
  });

  it("takes the phone route for digits, sent trimmed", async () => {
    const pair = tokenPair();
    const { requests } = installFetchFake(backend({ phone: () => json(200, pair) }));
    expect(await signIn(" 03001234567 ", "pw", client)).toEqual({ ok: true });
    const phone = requests.find((r) => r.url.href === PHONE_LOGIN_URL);
    expect(phone?.body).toEqual({ phone: "03001234567", password: "pw" });
    const membership = requests.find((r) => r.url.pathname === "/sb/rest/v1/org_members");
    expect(membership?.headers.get("authorization")).toBe(`Bearer ${pair.access_token}`);
    expect(await storedAccessToken()).toBe(pair.access_token);
  });

  it.each<[string, FakeHandler, string]>([
    ["400", () => json(400, { error: "bad" }), SIGN_IN_TEXT.failed],
    ["401", () => json(401, { error: "bad" }), SIGN_IN_TEXT.failed],
    ["429", () => json(429, {}), SIGN_IN_TEXT.rateLimited],
    ["503", () => json(503, {}), SIGN_IN_TEXT.unreachable],
    ["200 without refresh_token", () => json(200, { access_token: tokenPair().access_token }), SIGN_IN_TEXT.unreachable],
    ["no network", () => Promise.reject(new TypeError("fetch failed")), SIGN_IN_TEXT.unreachable],
  ])("phone route answered %s shows its text and stores nothing", async (_case, phone, text) => {
    installFetchFake(backend({ phone }));
    expect(await signIn("03001234567", "pw", client)).toEqual({ ok: false, error: text });
    expect(await storedAccessToken()).toBeUndefined();
  });

  it.each<[string, FakeHandler]>([
    ["wrong credentials", () => json(400, { error: "invalid_grant", error_description: "Invalid login credentials" })],
    ["rate limiting", () => json(429, { error: "over_request_rate_limit" })],
    ["no network", () => Promise.reject(new TypeError("fetch failed"))],
    ["a reply without a session", () => json(200, { user: userRecord() })],
  ])("e-mail route shows the failed text for %s", async (_case, passwordGrant) => {
    // The backend library reports a failed request on the console itself; here it is expected.
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    installFetchFake(backend({ passwordGrant }));
    expect(await signIn("cashier@demo.halvo.test", "pw", client)).toEqual({ ok: false, error: SIGN_IN_TEXT.failed });
    expect(await storedAccessToken()).toBeUndefined();
  });

  it("refuses an account without a shop and keeps no session anywhere", async () => {
    installFetchFake(backend({ membership: () => json(200, []) }));
    expect(await signIn("cashier@demo.halvo.test", "pw", client)).toEqual({ ok: false, error: SIGN_IN_TEXT.noShop });
    expect(await storedAccessToken()).toBeUndefined();
    expect(localStorage.getItem(SESSION_STORAGE_KEY)).toBeNull();
    expect(Object.keys(localStorage)).toEqual([]);
  });

  it.each<[string, FakeHandler]>([
    ["two rows", () => json(200, [{ org_id: "a" }, { org_id: "b" }])],
    ["an error", () => json(500, { code: "XX000", message: "boom", details: null, hint: null })],
  ])("lets the cashier in when the membership answer has %s", async (_case, membership) => {
    installFetchFake(backend({ membership }));
    expect(await signIn("cashier@demo.halvo.test", "pw", client)).toEqual({ ok: true });
    expect(await storedAccessToken()).toBeDefined();
  });

  it("skips the membership test for a token without a subject and signs in", async () => {
    const pair = tokenPair(null);
    const { requests } = installFetchFake(backend({ phone: () => json(200, pair) }));
    expect(await signIn("03001234567", "pw", client)).toEqual({ ok: true });
    expect(requests.some((r) => r.url.pathname === "/sb/rest/v1/org_members")).toBe(false);
    expect(await storedAccessToken()).toBe(pair.access_token);
  });

  it("shows the failed text when the shared client cannot take the tokens", async () => {
    installFetchFake(backend({ user: () => json(401, { code: 401, msg: "invalid JWT" }) }));
    expect(await signIn("03001234567", "pw", client)).toEqual({ ok: false, error: SIGN_IN_TEXT.failed });
    expect(await storedAccessToken()).toBeUndefined();
  });

  it("shows the failed text for tokens that are not tokens", async () => {
    installFetchFake(backend({ phone: () => json(200, { access_token: "garbage", refresh_token: "r" }) }));
    expect(await signIn("03001234567", "pw", client)).toEqual({ ok: false, error: SIGN_IN_TEXT.failed });
  });
});

describe("signOut", () => {
  // The library writes each failed logout request to the console; expected here.
  beforeEach(() => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
  });

  async function signedInClient(): Promise<{ client: SupabaseClient; events: string[] }> {
    localStorage.setItem(SESSION_STORAGE_KEY, JSON.stringify(storedSession()));
    const client = createBackendClient();
    const events: string[] = [];
    client.auth.onAuthStateChange((event) => events.push(event));
    expect((await client.auth.getSession()).data.session).not.toBeNull();
    return { client, events };
  }

  it("ends the session with the local scope", async () => {
    const { requests } = installFetchFake(() => new Response(null, { status: 204 }));
    const { client, events } = await signedInClient();
    await signOut(client);
    const logout = requests.find((r) => r.url.pathname === "/sb/auth/v1/logout");
    expect(logout?.url.searchParams.get("scope")).toBe("local");
    expect((await client.auth.getSession()).data.session).toBeNull();
    expect(localStorage.getItem(SESSION_STORAGE_KEY)).toBeNull();
    expect(events).toContain("SIGNED_OUT");
  });

  // Why signOut needs more than the library's public call: offline, that call reports an error
  // and keeps the session. The day an upgrade changes this, the fallback can go.
  it("the library's own local sign-out keeps the session when offline", async () => {
    installFetchFake(() => Promise.reject(new TypeError("fetch failed")));
    const { client, events } = await signedInClient();
    const { error } = await client.auth.signOut({ scope: "local" });
    expect(error).not.toBeNull();
    expect((await client.auth.getSession()).data.session).not.toBeNull();
    expect(events).not.toContain("SIGNED_OUT");
  });

  // The library's private removal that the offline sign-out relies on: present on the installed
  // version and doing what signOut needs (checked through signOut below).
  it("the installed library still offers the private removal", async () => {
    const { client } = await signedInClient();
    expect(typeof (client.auth as unknown as { _removeSession?: unknown })._removeSession).toBe("function");
  });

  it("says so instead of leaving the cashier signed in when the library offers no removal", async () => {
    installFetchFake(() => Promise.reject(new TypeError("fetch failed")));
    const { client } = await signedInClient();
    Object.defineProperty(client.auth, "_removeSession", { value: undefined });
    await expect(signOut(client)).rejects.toThrow("sign-out could not end the session on this device");
  });

  it.each<[string, FakeHandler]>([
    ["offline", () => Promise.reject(new TypeError("fetch failed"))],
    ["the server fails", () => json(502, { message: "bad gateway" })],
  ])("drops the session on this device even when %s", async (_case, handler) => {
    installFetchFake(handler);
    const { client, events } = await signedInClient();
    await signOut(client);
    expect((await client.auth.getSession()).data.session).toBeNull();
    expect(localStorage.getItem(SESSION_STORAGE_KEY)).toBeNull();
    expect(events).toContain("SIGNED_OUT");
  });
});
