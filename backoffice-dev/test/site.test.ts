// The back-office site as the counter and its shell meet it: CORS for the counter page, the
// desktop endpoints (nav, logo, bill-problem), the bridge's cookie session, the pages with
// in-place navigation, print and preference links, and the injected faults.
import { randomUUID } from "node:crypto";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { ACCOUNTS, authHeader, control, mintToken, ORIGIN, signedIn, standin } from "./harness.ts";

let cashier: Awaited<ReturnType<typeof signedIn>>;

beforeAll(async () => {
  await standin();
  cashier = await signedIn(ACCOUNTS.cashier);
});

afterEach(async () => {
  await control("reset", {});
});

const ITEM_VIEW = /^(?:[a-z0-9-]+(?:\/[a-z0-9-]+)*)?$/;

describe("CORS for the counter page", () => {
  it.each(["/sb/rest/v1/products", "/sb/auth/v1/token", "/api/desktop/nav", "/api/auth/phone-login"])("answers the preflight of %s", async (path) => {
    const res = await fetch(`${ORIGIN}${path}`, {
      method: "OPTIONS",
      headers: { Origin: "halvo://localhost", "Access-Control-Request-Method": "POST", "Access-Control-Request-Headers": "authorization, apikey, content-type" },
    });
    expect(res.status).toBe(204);
    expect(res.headers.get("access-control-allow-origin")).toBe("halvo://localhost");
    const allowed = res.headers.get("access-control-allow-headers") ?? "";
    for (const h of ["authorization", "apikey", "content-type", "range", "prefer"]) expect(allowed).toContain(h);
  });

  it("marks real replies for the counter page and exposes Content-Range", async () => {
    const res = await fetch(`${ORIGIN}/api/desktop/nav`, { headers: { Origin: "halvo://localhost", ...authHeader(cashier.accessToken) } });
    expect(res.headers.get("access-control-allow-origin")).toBe("halvo://localhost");
    expect(res.headers.get("access-control-expose-headers")).toContain("Content-Range");
  });
});

describe("/api/desktop/nav", () => {
  const nav = (token: string | null) => fetch(`${ORIGIN}/api/desktop/nav`, { headers: token ? authHeader(token) : {} });

  it("sends a grouped model whose entries the sidebar accepts", async () => {
    const res = await nav(cashier.accessToken);
    expect(res.status).toBe(200);
    const model = await res.json();
    expect(model).toMatchObject({ tradeLabel: "Pharmacy", counter: "native", edition: "Pro", logOut: "Log out", account: { path: "account" } });
    expect(model.logoId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    for (const item of model.items) {
      expect(item.path).toMatch(ITEM_VIEW);
      expect(item.label.length).toBeGreaterThan(0);
      expect(item.label.length).toBeLessThanOrEqual(40);
      expect(typeof item.group === "string" && typeof item.groupLabel === "string").toBe(true);
    }
    expect(model.items.map((i: { path: string }) => i.path)).toEqual(expect.arrayContaining(["", "counter", "inventory", "expiry", "settings"]));
    for (const row of model.alerts.rows) {
      expect(row.count).toBeGreaterThan(0);
      expect(["loss", "warn", "ink"]).toContain(row.tone);
      expect(row.path).toMatch(ITEM_VIEW);
    }
    expect(model.alerts.rows.map((r: { key: string }) => r.key)).toContain("expired");
  });

  it("gives a viewer a read-only notice and no counter entry", async () => {
    const model = await (await nav((await signedIn(ACCOUNTS.viewer)).accessToken)).json();
    expect(typeof model.readOnly).toBe("string");
    expect(model.items.map((i: { path: string }) => i.path)).not.toContain("counter");
  });

  it("answers 403 no-membership for an account without a shop, and after the membership is removed", async () => {
    const none = await nav((await signedIn(ACCOUNTS.noMember)).accessToken);
    expect(none.status).toBe(403);
    expect(await none.json()).toEqual({ error: "no-membership" });
    await control("membership", { email: ACCOUNTS.cashier, active: false });
    try {
      const lost = await nav(cashier.accessToken);
      expect(lost.status).toBe(403);
      expect(await lost.json()).toEqual({ error: "no-membership" });
    } finally {
      await control("membership", { email: ACCOUNTS.cashier, active: true });
    }
    expect((await nav(cashier.accessToken)).status).toBe(200);
  });

  it.each([
    ["no token", null],
    ["an expired token", "expired"],
  ])("answers 401 for %s", async (_case, kind) => {
    const token = kind ? mintToken({ sub: cashier.userId, role: "authenticated", exp: Math.floor(Date.now() / 1000) - 5 }) : null;
    expect((await nav(token)).status).toBe(401);
  });

  it("serves a model set through the test controls", async () => {
    const body = { tradeLabel: "X", items: [{ path: "repairs", label: "Repairs", children: [{ path: "repairs?tab=ready", label: "Ready", count: 2, tone: "profit" }] }] };
    await control("nav", { email: ACCOUNTS.cashier, body });
    expect(await (await nav(cashier.accessToken)).json()).toEqual(body);
  });

  it("patches the built model through the test controls", async () => {
    const own = await (await nav(cashier.accessToken)).json();
    await control("nav", { email: ACCOUNTS.cashier, patch: { counter: "web", hide: ["", "inventory"], logo: "none" } });
    const patched = await (await nav(cashier.accessToken)).json();
    expect(patched).toMatchObject({ counter: "web", logoId: null, tradeLabel: own.tradeLabel });
    const paths = patched.items.map((i: { path: string }) => i.path);
    expect(paths).not.toContain("");
    expect(paths).not.toContain("inventory");
    expect(paths).toContain("expiry");
    await control("nav", { email: ACCOUNTS.cashier, patch: { logo: "absent" } });
    expect(await (await nav(cashier.accessToken)).json()).not.toHaveProperty("logoId");
  });

  it.each([
    ["other-shop", 404],
    ["failing", 500],
  ])("a %s logo cannot be fetched by the demo shop's member", async (logo, status) => {
    await control("nav", { email: ACCOUNTS.cashier, patch: { logo } });
    const { logoId } = await (await nav(cashier.accessToken)).json();
    expect(logoId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    const res = await fetch(`${ORIGIN}/api/desktop/logo/${logoId}`, { headers: authHeader(cashier.accessToken) });
    expect(res.status).toBe(status);
  });

  it.each([
    [{ counter: "counter" }],
    [{ hide: "inventory" }],
    [{ logo: "mine" }],
    ["web"],
  ])("refuses a malformed patch %j", async (patch) => {
    const res = await fetch(`${ORIGIN}/__test/nav`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ patch }) });
    expect(res.status).toBe(400);
  });
});

describe("the request log of the test controls", () => {
  it("lists the site pages served since the reset, with status and in-place flag", async () => {
    await control("reset", {});
    await fetch(`${ORIGIN}/en/dashboard/inventory?x=1`, { redirect: "manual" });
    await fetch(`${ORIGIN}/en/dashboard/expiry`, { redirect: "manual", headers: { "X-Halvo-Partial": "1" } });
    await fetch(`${ORIGIN}/api/desktop/nav`, { headers: authHeader(cashier.accessToken) });
    const log = (await control("requests")) as { method: string; target: string; status: number; inPlace: boolean }[];
    expect(log.map(({ method, target, status, inPlace }) => ({ method, target, status, inPlace }))).toEqual([
      { method: "GET", target: "/en/dashboard/inventory?x=1", status: 302, inPlace: false },
      { method: "GET", target: "/en/dashboard/expiry", status: 401, inPlace: true },
    ]);
    const res = await fetch(`${ORIGIN}/__test/requests?prefix=${encodeURIComponent("/en/dashboard/exp")}`);
    expect((await res.json()).map((e: { target: string }) => e.target)).toEqual(["/en/dashboard/expiry"]);
  });
});

describe("/api/desktop/logo/", () => {
  it("sends the shop's logo as a PNG to its members only", async () => {
    const { logoId } = await (await fetch(`${ORIGIN}/api/desktop/nav`, { headers: authHeader(cashier.accessToken) })).json();
    const res = await fetch(`${ORIGIN}/api/desktop/logo/${logoId}`, { headers: authHeader(cashier.accessToken) });
    expect(res.status).toBe(200);
    expect(res.headers.get("content-type")).toBe("image/png");
    expect([...new Uint8Array(await res.arrayBuffer()).slice(0, 4)]).toEqual([0x89, 0x50, 0x4e, 0x47]);
    const other = await signedIn(ACCOUNTS.secondCashier);
    expect((await fetch(`${ORIGIN}/api/desktop/logo/${logoId}`, { headers: authHeader(other.accessToken) })).status).toBe(404);
    expect((await fetch(`${ORIGIN}/api/desktop/logo/${logoId}`)).status).toBe(401);
  });
});

describe("/api/desktop/bill-problem", () => {
  const report = (over: Record<string, unknown> = {}) => ({
    clientUuid: randomUUID(), provisionalNo: "P-7", error: "PRICE_MISMATCH:Paramol 500mg Tablet", attempts: 1,
    totalMinor: 3500, currency: "PKR", appVersion: "0.3.23", ...over,
  });
  const post = (token: string, body: unknown) =>
    fetch(`${ORIGIN}/api/desktop/bill-problem`, { method: "POST", headers: { ...authHeader(token), "Content-Type": "application/json" }, body: JSON.stringify(body) });

  it("stores a report and answers 2xx", async () => {
    const r = report();
    const res = await post(cashier.accessToken, r);
    expect(res.status).toBe(201);
    const stored = (await control("bill-problems?org=demo")) as any[];
    expect(stored.find((s) => s.client_uuid === r.clientUuid)).toMatchObject({ provisional_no: "P-7", error: r.error, attempts: 1, app_version: "0.3.23" });
  });

  it.each([
    ["a missing client id", { clientUuid: undefined }],
    ["attempts that are not a whole number", { attempts: "1" }],
    ["a total that is not a whole number", { totalMinor: 1.5 }],
    ["an empty app version", { appVersion: "" }],
  ])("refuses %s with 400", async (_case, over) => {
    expect((await post(cashier.accessToken, report(over))).status).toBe(400);
  });

  it("answers 403 no-membership without a shop", async () => {
    const res = await post((await signedIn(ACCOUNTS.noMember)).accessToken, report());
    expect(res.status).toBe(403);
  });
});

describe("desktop bridge and site pages", () => {
  async function bridgeCookie(access: string, refresh: string): Promise<Response> {
    return fetch(`${ORIGIN}/api/site/session`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Halvo-Bridge": "1", Origin: ORIGIN },
      body: JSON.stringify({ access_token: access, refresh_token: refresh }),
    });
  }
  const cookieOf = (res: Response) => (res.headers.get("set-cookie") ?? "").split(";")[0];

  it("serves the bridge page, which reads the fragment and prefers window.__halvoNext", async () => {
    const html = await (await fetch(`${ORIGIN}/en/desktop-bridge`)).text();
    expect(html).toContain("location.hash");
    expect(html).toContain("window.__halvoNext || next");
  });

  it("turns the token pair into the site's cookie session, and the dashboard then opens", async () => {
    const res = await bridgeCookie(cashier.accessToken, cashier.refreshToken);
    expect(res.status).toBe(200);
    const cookie = cookieOf(res);
    expect(cookie).toMatch(/^halvo_site=/);
    expect(res.headers.get("set-cookie")).toMatch(/HttpOnly; Secure/);
    const page = await fetch(`${ORIGIN}/en/dashboard`, { headers: { Cookie: cookie } });
    expect(page.status).toBe(200);
    const html = await page.text();
    expect(html).toContain("window.__halvoNavigate");
    expect(html).toContain("Al-Noor Pharmacy");
  });

  it("accepts an expired access token with a live refresh token without spending it", async () => {
    const s = await signedIn(ACCOUNTS.owner);
    const payload = JSON.parse(Buffer.from(s.accessToken.split(".")[1], "base64url").toString());
    const expired = mintToken({ ...payload, exp: Math.floor(Date.now() / 1000) - 1 });
    expect((await bridgeCookie(expired, s.refreshToken)).status).toBe(200);
    // The counter's own renewal still works with the same refresh token.
    const { error } = await s.client.auth.refreshSession();
    expect(error).toBeNull();
  });

  it.each([
    ["made-up tokens", "a.b.c", "nope", { "X-Halvo-Bridge": "1" }, 401],
    ["a request without the bridge header", "", "", {}, 403],
    ["a request from another origin", "", "", { "X-Halvo-Bridge": "1", Origin: "https://evil.example" }, 403],
  ])("refuses %s", async (_case, access, refresh, headers, status) => {
    const res = await fetch(`${ORIGIN}/api/site/session`, {
      method: "POST",
      headers: { "Content-Type": "application/json", ...headers },
      body: JSON.stringify({ access_token: access || cashier.accessToken, refresh_token: refresh || cashier.refreshToken }),
    });
    expect(res.status).toBe(status);
  });

  it("sends a visitor without the cookie to sign in, keeping the page asked for", async () => {
    const res = await fetch(`${ORIGIN}/en/dashboard/inventory`, { redirect: "manual" });
    expect(res.status).toBe(302);
    expect(res.headers.get("location")).toBe("/en/login?next=%2Fen%2Fdashboard%2Finventory");
  });

  it("changes page in place: a partial request answers the view's content as JSON", async () => {
    const cookie = cookieOf(await bridgeCookie(cashier.accessToken, cashier.refreshToken));
    const res = await fetch(`${ORIGIN}/en/dashboard/settings`, { headers: { Cookie: cookie, "X-Halvo-Partial": "1" } });
    expect(res.status).toBe(200);
    const page = await res.json();
    expect(page.view).toBe("settings");
    for (const link of ["halvo-pref://thermal-width?w=58", "halvo-pref://thermal-width?w=80", "halvo-pref://hide-dashboard?on=1", "halvo-pref://hide-dashboard?on=0"]) {
      expect(page.html).toContain(`href="${link}"`);
    }
    expect(page.html).toContain('data-hide-dashboard="1"');
  });

  it("offers page printing and print documents in a new window", async () => {
    const cookie = cookieOf(await bridgeCookie(cashier.accessToken, cashier.refreshToken));
    const html = await (await fetch(`${ORIGIN}/en/dashboard/sales`, { headers: { Cookie: cookie } })).text();
    expect(html).toContain('onclick="window.print()"');
    expect(html).toMatch(/href="\/en\/print\/sample" target="_blank"/);
    const doc = await fetch(`${ORIGIN}/en/print/sample`, { headers: { Cookie: cookie } });
    expect(doc.status).toBe(200);
    expect(await doc.text()).toContain("window.print()");
  });

  it.each([
    ["hideOn", 'data-hide-dashboard="1" href="halvo-pref://hide-dashboard?on=1"'],
    ["hideOff", 'data-hide-dashboard="0" href="halvo-pref://hide-dashboard?on=0"'],
    ["width58", 'data-apply-pref href="halvo-pref://thermal-width?w=58"'],
  ])("settings?apply=%s carries the preference link the page follows at once", async (apply, link) => {
    const cookie = cookieOf(await bridgeCookie(cashier.accessToken, cashier.refreshToken));
    const html = await (await fetch(`${ORIGIN}/en/dashboard/settings?apply=${apply}`, { headers: { Cookie: cookie } })).text();
    expect(html).toMatch(/<a id="pref-apply" data-apply-pref/);
    expect(html).toContain(link);
  });

  it("a pending preference of the account is followed by its next settings page only", async () => {
    await control("pending-pref", { email: ACCOUNTS.cashier, link: "hideOn" });
    const cookie = cookieOf(await bridgeCookie(cashier.accessToken, cashier.refreshToken));
    const settings = () => fetch(`${ORIGIN}/en/dashboard/settings`, { headers: { Cookie: cookie, "X-Halvo-Partial": "1" } }).then((r) => r.json());
    expect((await settings()).html).toContain('<a id="pref-apply" data-apply-pref data-hide-dashboard="1" href="halvo-pref://hide-dashboard?on=1"');
    expect((await settings()).html).not.toContain('id="pref-apply"');
  });

  it.each(["constructor", "javascript:alert(1)", ""])("settings?apply=%j carries nothing to follow", async (apply) => {
    const cookie = cookieOf(await bridgeCookie(cashier.accessToken, cashier.refreshToken));
    const html = await (await fetch(`${ORIGIN}/en/dashboard/settings?apply=${encodeURIComponent(apply)}`, { headers: { Cookie: cookie } })).text();
    expect(html).not.toContain('id="pref-apply"');
  });

  it("hides the dashboard's content when the site's own cookie says so", async () => {
    const cookie = cookieOf(await bridgeCookie(cashier.accessToken, cashier.refreshToken));
    const html = await (await fetch(`${ORIGIN}/en/dashboard`, { headers: { Cookie: `${cookie}; halvo_hide_dashboard=1` } })).text();
    expect(html).toContain("The dashboard is hidden on this device");
  });
});

describe("injected faults", () => {
  const nav = () => fetch(`${ORIGIN}/api/desktop/nav`, { headers: authHeader(cashier.accessToken) });

  it("fails the next N requests of a path with the given status, then recovers", async () => {
    await control("fail", { path: "/api/desktop/nav", count: 2, status: 502 });
    expect((await nav()).status).toBe(502);
    expect((await nav()).status).toBe(502);
    expect((await nav()).status).toBe(200);
  });

  it("leaves a page's preflight alone, so the fault meets the request itself", async () => {
    await control("fail", { path: "/api/desktop/nav", status: 500 });
    const preflight = await fetch(`${ORIGIN}/api/desktop/nav`, {
      method: "OPTIONS",
      headers: { Origin: "halvo://localhost", "Access-Control-Request-Method": "GET", "Access-Control-Request-Headers": "authorization" },
    });
    expect(preflight.status).toBe(204);
    const res = await fetch(`${ORIGIN}/api/desktop/nav`, { headers: { Origin: "halvo://localhost", ...authHeader(cashier.accessToken) } });
    expect(res.status).toBe(500);
    expect(res.headers.get("access-control-allow-origin")).toBe("halvo://localhost");
  });

  it("drops the connection", async () => {
    await control("fail", { path: "/sb/rest/v1/*", drop: true });
    await expect(fetch(`${ORIGIN}/sb/rest/v1/products`)).rejects.toThrow();
    expect((await nav()).status).toBe(200);
  });

  it("delays replies", async () => {
    await control("delay", { path: "/api/desktop/nav", ms: 300, count: 1 });
    const started = Date.now();
    expect((await nav()).status).toBe(200);
    expect(Date.now() - started).toBeGreaterThanOrEqual(290);
  });

  it("has no update feed until one is published", async () => {
    expect((await fetch(`${ORIGIN}/updates/latest.json`)).status).toBe(404);
  });
});

