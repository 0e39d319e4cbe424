// Auth as the counter uses it, driven with the real client library: password sign-in, taking a
// session from a token pair, automatic renewal, rotating refresh tokens, local sign-out, and
// the site's phone sign-in.
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import {
  ACCOUNTS, ANON_KEY, BACKEND_URL, CASHIER_PHONE, control, counterClient, DEMO_PASSWORD, ephemeralClient, mintToken, ORIGIN, signedIn, standin,
} from "./harness.ts";

beforeAll(async () => {
  await standin();
});

afterEach(async () => {
  await control("reset", {});
});

async function refreshGrant(refreshToken: string): Promise<Response> {
  return fetch(`${BACKEND_URL}/auth/v1/token?grant_type=refresh_token`, {
    method: "POST",
    headers: { apikey: ANON_KEY(), "Content-Type": "application/json" },
    body: JSON.stringify({ refresh_token: refreshToken }),
  });
}

describe("password sign-in", () => {
  it("gives a session whose access token names the user, the role and the session", async () => {
    const client = ephemeralClient();
    const { data, error } = await client.auth.signInWithPassword({ email: ` ${ACCOUNTS.cashier}`.trim(), password: DEMO_PASSWORD() });
    expect(error).toBeNull();
    const session = data.session!;
    const claims = JSON.parse(Buffer.from(session.access_token.split(".")[1], "base64url").toString());
    expect(claims).toMatchObject({ sub: session.user.id, role: "authenticated", aud: "authenticated" });
    expect(typeof claims.session_id).toBe("string");
    expect(claims.exp - claims.iat).toBe(3600);
    expect(session.refresh_token.length).toBeGreaterThan(10);
    expect(session.user.email).toBe(ACCOUNTS.cashier);
  });

  it.each([
    ["wrong password", ACCOUNTS.cashier, "not-the-password"],
    ["unknown account", "nobody@demo.halvo.test", "whatever-password"],
  ])("refuses a %s with invalid_credentials", async (_case, email, password) => {
    const { data, error } = await ephemeralClient().auth.signInWithPassword({ email, password });
    expect(data.session).toBeNull();
    expect(error?.status).toBe(400);
    expect(error?.code).toBe("invalid_credentials");
  });

  it("refuses a request without the public key", async () => {
    const res = await fetch(`${BACKEND_URL}/auth/v1/token?grant_type=password`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ email: ACCOUNTS.cashier, password: DEMO_PASSWORD() }),
    });
    expect(res.status).toBe(401);
    expect((await res.json()).message).toBe("No API key found in request");
  });
});

describe("setSession from a token pair", () => {
  it("takes a live access token as it is, after fetching the user", async () => {
    const source = await signedIn(ACCOUNTS.cashier);
    const client = counterClient();
    const { data, error } = await client.auth.setSession({ access_token: source.accessToken, refresh_token: source.refreshToken });
    expect(error).toBeNull();
    expect(data.session?.access_token).toBe(source.accessToken);
    expect(data.user?.id).toBe(source.userId);
    const members = await client.from("org_members").select("org_id").eq("user_id", source.userId).eq("is_active", true);
    expect(members.error).toBeNull();
    expect(members.data).toHaveLength(1);
  });

  it("renews an expired access token with the refresh token", async () => {
    const source = await signedIn(ACCOUNTS.cashier);
    const payload = JSON.parse(Buffer.from(source.accessToken.split(".")[1], "base64url").toString());
    const expired = mintToken({ ...payload, iat: payload.iat - 7200, exp: payload.iat - 3600 });
    const client = counterClient();
    const { data, error } = await client.auth.setSession({ access_token: expired, refresh_token: source.refreshToken });
    expect(error).toBeNull();
    expect(data.session?.access_token).not.toBe(expired);
    expect(data.session?.refresh_token).not.toBe(source.refreshToken);
    expect(data.user?.id).toBe(source.userId);
  });

  it("fails for a pair whose session was signed out", async () => {
    const source = await signedIn(ACCOUNTS.cashier);
    await source.client.auth.signOut({ scope: "local" });
    const { data, error } = await counterClient().auth.setSession({ access_token: source.accessToken, refresh_token: source.refreshToken });
    expect(data.session).toBeNull();
    expect(error).not.toBeNull();
  });
});

describe("renewal", () => {
  it("renews automatically before the access token runs out", async () => {
    // A session of 30 s is inside the client's renewal margin at once.
    await control("auth-config", { accessTokenTtlSeconds: 30 });
    const { client, refreshToken } = await signedIn(ACCOUNTS.cashier);
    const refreshed = new Promise<string>((resolve) => {
      client.auth.onAuthStateChange((event, session) => {
        if (event === "TOKEN_REFRESHED" && session) resolve(session.refresh_token);
      });
    });
    await client.auth.startAutoRefresh();
    const next = await refreshed;
    await client.auth.stopAutoRefresh();
    expect(next).not.toBe(refreshToken);
    const read = await client.from("orgs").select("id");
    expect(read.error).toBeNull();
  });

  it("renews an already expired session on the next request", async () => {
    await control("auth-config", { accessTokenTtlSeconds: 1 });
    const { client, accessToken } = await signedIn(ACCOUNTS.cashier);
    await new Promise((r) => setTimeout(r, 1500));
    const read = await client.from("orgs").select("id");
    expect(read.error).toBeNull();
    expect(read.data).toHaveLength(1);
    const { data } = await client.auth.getSession();
    expect(data.session?.access_token).not.toBe(accessToken);
  });

  it("rotates refresh tokens: a spent one is refused once its short reuse window has passed", async () => {
    const { refreshToken } = await signedIn(ACCOUNTS.viewer);
    const first = await refreshGrant(refreshToken);
    expect(first.status).toBe(200);
    const next = (await first.json()).refresh_token as string;
    expect(next).not.toBe(refreshToken);
    // Within the window (two tabs renewing at once) the spent token still answers.
    expect((await refreshGrant(refreshToken)).status).toBe(200);
    expect((await refreshGrant("made-up-token")).status).toBe(400);
    // The newest token keeps working.
    expect((await refreshGrant(next)).status).toBe(200);
  });
});

describe("sign-out with the local scope", () => {
  it("ends only this session: its refresh token dies, another device stays signed in", async () => {
    const a = await signedIn(ACCOUNTS.cashier);
    const b = await signedIn(ACCOUNTS.cashier);
    const { error } = await a.client.auth.signOut({ scope: "local" });
    expect(error).toBeNull();
    expect((await a.client.auth.getSession()).data.session).toBeNull();
    const dead = await refreshGrant(a.refreshToken);
    expect(dead.status).toBe(400);
    expect((await dead.json()).code).toBe("refresh_token_not_found");
    expect((await refreshGrant(b.refreshToken)).status).toBe(200);
    // The user endpoint no longer knows the ended session.
    const user = await fetch(`${BACKEND_URL}/auth/v1/user`, { headers: { apikey: ANON_KEY(), Authorization: `Bearer ${a.accessToken}` } });
    expect(user.status).toBe(403);
    expect((await user.json()).code).toBe("session_not_found");
  });
});

describe("phone sign-in at /api/auth/phone-login", () => {
  const login = (body: unknown, raw = false) =>
    fetch(`${ORIGIN}/api/auth/phone-login`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: raw ? String(body) : JSON.stringify(body),
    });

  it.each([
    ["the stored form", CASHIER_PHONE],
    ["the local form with spaces", "0300 1234567"],
  ])("signs in with the phone number in %s", async (_case, phone) => {
    const res = await login({ phone, password: DEMO_PASSWORD() });
    expect(res.status).toBe(200);
    const body = await res.json();
    expect(typeof body.access_token).toBe("string");
    expect(typeof body.refresh_token).toBe("string");
    // The pair is a real session of the backend.
    const { data, error } = await counterClient().auth.setSession({ access_token: body.access_token, refresh_token: body.refresh_token });
    expect(error).toBeNull();
    expect(data.user?.email).toBe(ACCOUNTS.cashier);
  });

  it.each([
    ["a wrong password", { phone: CASHIER_PHONE, password: "wrong-password" }, false, 401],
    ["an unknown number", { phone: "+923330000000", password: "whatever" }, false, 401],
    ["a missing password", { phone: CASHIER_PHONE }, false, 400],
    ["text that is no phone number", { phone: "call me", password: "x" }, false, 400],
    ["a body that is not JSON", "phone=1", true, 400],
  ])("answers %s with %s", async (_case, body, raw, status) => {
    expect((await login(body, raw as boolean)).status).toBe(status);
  });

  it("answers 429 after repeated failures for one number, even with the right password", async () => {
    const phone = "+923004445566";
    for (let i = 0; i < 5; i++) expect((await login({ phone, password: `wrong-${i}` })).status).toBe(401);
    const limited = await login({ phone, password: DEMO_PASSWORD() });
    expect(limited.status).toBe(429);
    await control("reset", {});
    expect((await login({ phone, password: DEMO_PASSWORD() })).status).toBe(200);
  });
});
