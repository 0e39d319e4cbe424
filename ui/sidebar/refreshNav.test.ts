import { describe, expect, it, vi } from "vitest";
import { DESKTOP_API_TIMEOUT_MS, logoUrl, NAV_URL } from "../data/backoffice";
import { navStorageText, validateNavModel } from "./navModel";
import { decideLogo, LOGO_RETRY_AFTER_MS, newLogoFailureMemory, refreshNav, type NavMeta } from "./refreshNav";

const SHOP = "11111111-2222-4333-8444-555555555555";
const OTHER_SHOP = "99999999-2222-4333-8444-555555555555";
const LOGO = "0f3b2c1a-9d8e-4f70-a1b2-c3d4e5f60718";
const LOGO2 = "1f3b2c1a-9d8e-4f70-a1b2-c3d4e5f60718";
const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0xff, 0x00]);
const PNG_DATA_URL = `data:image/png;base64,${Buffer.from(PNG).toString("base64")}`;

const navBody = (extra: Record<string, unknown> = {}) => ({ tradeLabel: "Pharmacy", items: [{ path: "inventory", label: "Inventory" }], ...extra });

type Reply = { status: number; body: BodyInit | null; type?: string } | "network";

/** A site answering the nav and logo addresses; records every request. */
function fakeSite(nav: Reply, logos: Record<string, Reply> = {}) {
  const requests: { url: string; auth: string | null }[] = [];
  const fetchFn = (async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = String(input);
    requests.push({ url, auth: new Headers(init?.headers).get("Authorization") });
    const reply = url === NAV_URL ? nav : (Object.entries(logos).find(([id]) => url === logoUrl(id))?.[1] ?? { status: 404, body: "{}" });
    if (reply === "network") throw new TypeError("fetch failed");
    return new Response(reply.body, { status: reply.status, headers: { "Content-Type": reply.type ?? "application/json" } });
  }) as typeof fetch;
  return { fetchFn, requests, logoRequests: () => requests.filter((r) => r.url !== NAV_URL).length };
}

const json = (body: unknown, status = 200): Reply => ({ status, body: JSON.stringify(body) });
const png: Reply = { status: 200, body: PNG, type: "image/png" };

function fakeMeta(initial: Partial<Record<"nav" | "nav_logo" | "org_id", string>> = {}) {
  const values = new Map(Object.entries(initial));
  const meta: NavMeta = {
    get: async (key) => values.get(key) ?? null,
    set: async (key, value) => {
      values.set(key, value);
    },
  };
  return { meta, values };
}

function harness(nav: Reply, logos: Record<string, Reply> = {}, stored: Parameters<typeof fakeMeta>[0] = { org_id: SHOP }) {
  const site = fakeSite(nav, logos);
  const { meta, values } = fakeMeta(stored);
  let reloads = 0;
  let clock = 1_000_000;
  const deps = {
    reload: () => {
      reloads++;
    },
    logoMemory: newLogoFailureMemory(),
    accessToken: async () => "access-1" as string | null,
    meta,
    fetch: site.fetchFn,
    now: () => clock,
  };
  return {
    deps,
    site,
    values,
    reloads: () => reloads,
    advance: (ms: number) => {
      clock += ms;
    },
  };
}

const storedLogo = (id: string, orgId = SHOP) => JSON.stringify({ id, dataUrl: "data:image/png;base64,AAAA", orgId });

describe("refreshNav: the model", () => {
  it("stores a new model in its storage form, reloads once, and sends the bearer token", async () => {
    const h = harness(json(navBody()));
    expect(await refreshNav(h.deps)).toBeUndefined();
    expect(h.values.get("nav")).toBe(navStorageText(validateNavModel(navBody())!));
    expect(h.reloads()).toBe(1);
    expect(h.site.requests[0]).toEqual({ url: NAV_URL, auth: "Bearer access-1" });

    // The same model again changes nothing.
    await refreshNav(h.deps);
    expect(h.reloads()).toBe(1);
  });

  it.each<[string, Reply]>([
    ["a network failure", "network"],
    ["a body that is not JSON", { status: 200, body: "<html>" }],
    ["a rejected model", json({ tradeLabel: "x", items: [{ path: "/inventory", label: "Inventory" }] })],
    ["a body that is not an object", json([navBody()])],
    ["a server error", json(navBody(), 500)],
    ["a 403 for another reason", json({ error: "forbidden" }, 403)],
    ["a 401", json({ error: "unauthorized" }, 401)],
  ])("%s leaves the stored model as it was", async (_name, reply) => {
    const before = navStorageText(validateNavModel(navBody({ edition: "Old" }))!);
    const h = harness(reply, {}, { org_id: SHOP, nav: before, nav_logo: storedLogo(LOGO) });
    expect(await refreshNav(h.deps)).toBeUndefined();
    expect(h.values.get("nav")).toBe(before);
    expect(h.values.get("nav_logo")).toBe(storedLogo(LOGO));
    expect(h.reloads()).toBe(0);
  });

  it('reports "no-membership" at once and stores nothing', async () => {
    const h = harness(json({ error: "no-membership" }, 403));
    expect(await refreshNav(h.deps)).toBe("no-membership");
    expect(h.values.has("nav")).toBe(false);
  });

  it.each<[string, "headers" | "body"]>([
    ["a site that never answers", "headers"],
    ["a body that never ends", "body"],
  ])("gives up on %s after the time limit and keeps the stored model", async (_name, hang) => {
    vi.useFakeTimers();
    try {
      const before = navStorageText(validateNavModel(navBody({ edition: "Old" }))!);
      const h = harness(json(navBody()), {}, { org_id: SHOP, nav: before });
      let aborted = false;
      h.deps.fetch = ((_input: RequestInfo | URL, init?: RequestInit) =>
        new Promise<Response>((resolve, reject) => {
          const signal = init?.signal;
          const fail = () => {
            aborted = true;
            reject(new DOMException("The operation was aborted.", "AbortError"));
          };
          signal?.addEventListener("abort", fail);
          if (hang === "body") {
            const stream = new ReadableStream({
              start(controller) {
                controller.enqueue(new TextEncoder().encode('{"tradeLabel":'));
                signal?.addEventListener("abort", () => controller.error(new DOMException("aborted", "AbortError")));
              },
            });
            resolve(new Response(stream, { status: 200 }));
          }
        })) as typeof fetch;
      const outcome = refreshNav(h.deps);
      await vi.advanceTimersByTimeAsync(DESKTOP_API_TIMEOUT_MS - 1);
      let settled = false;
      void outcome.then(() => (settled = true));
      await Promise.resolve();
      expect(settled).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(await outcome).toBeUndefined();
      if (hang === "headers") expect(aborted).toBe(true);
      expect(h.values.get("nav")).toBe(before);
      expect(h.reloads()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it("does nothing without a session", async () => {
    const h = harness(json(navBody()));
    h.deps.accessToken = async () => null;
    expect(await refreshNav(h.deps)).toBeUndefined();
    expect(h.site.requests).toEqual([]);
  });
});

describe("decideLogo", () => {
  it.each<[string, { id: string } | null, string | null | undefined, string]>([
    ["absent keeps", { id: LOGO }, undefined, "keep"],
    ["null clears a current logo", { id: LOGO }, null, "clear"],
    ["null without one keeps", null, null, "keep"],
    ["the same id keeps", { id: LOGO }, LOGO, "keep"],
    ["another id fetches", { id: LOGO }, LOGO2, "fetch"],
    ["an id with none current fetches", null, LOGO, "fetch"],
  ])("%s", (_name, current, logoId, action) => {
    expect(decideLogo(current, logoId).action).toBe(action);
  });
});

describe("refreshNav: the logo", () => {
  it("fetches a new logo, stores it as a data address for this shop and reloads", async () => {
    const h = harness(json(navBody({ logoId: LOGO })), { [LOGO]: png });
    await refreshNav(h.deps);
    expect(JSON.parse(h.values.get("nav_logo")!)).toEqual({ id: LOGO, dataUrl: PNG_DATA_URL, orgId: SHOP });
    expect(h.site.requests[1]).toEqual({ url: logoUrl(LOGO), auth: "Bearer access-1" });
    expect(h.reloads()).toBe(2); // the model, then the logo
  });

  it.each<[string, Partial<Record<"nav_logo" | "org_id", string>>, Record<string, unknown>, string | undefined, number]>([
    ["logoId null clears a stored logo", { org_id: SHOP, nav_logo: storedLogo(LOGO) }, { logoId: null }, "", 0],
    ["logoId absent keeps a stored logo", { org_id: SHOP, nav_logo: storedLogo(LOGO) }, {}, storedLogo(LOGO), 0],
    ["the same logo id is not fetched again", { org_id: SHOP, nav_logo: storedLogo(LOGO) }, { logoId: LOGO }, storedLogo(LOGO), 0],
    ["a logo stored for another shop is fetched again", { org_id: SHOP, nav_logo: storedLogo(LOGO, OTHER_SHOP) }, { logoId: LOGO }, "fetched", 1],
    ["no shop stored: no fetch", {}, { logoId: LOGO }, undefined, 0],
  ])("%s", async (_name, stored, extra, expected, fetches) => {
    const h = harness(json(navBody(extra)), { [LOGO]: png }, stored);
    await refreshNav(h.deps);
    const logo = h.values.get("nav_logo");
    if (expected === "fetched") expect(JSON.parse(logo!)).toEqual({ id: LOGO, dataUrl: PNG_DATA_URL, orgId: SHOP });
    else expect(logo).toBe(expected);
    expect(h.site.logoRequests()).toBe(fetches);
  });

  it.each<[string, Reply]>([
    ["a 404", json({ error: "not-found" }, 404)],
    ["a body that is not an image", { status: 200, body: "<svg/>", type: "text/html" }],
    ["a network failure", "network"],
  ])("after %s the same id waits 600 s, another id is fetched at once", async (_name, failure) => {
    const h = harness(json(navBody({ logoId: LOGO })), { [LOGO]: failure, [LOGO2]: png });
    await refreshNav(h.deps);
    expect(h.site.logoRequests()).toBe(1);
    expect(h.values.has("nav_logo")).toBe(false);

    h.advance(LOGO_RETRY_AFTER_MS - 1);
    await refreshNav(h.deps);
    expect(h.site.logoRequests()).toBe(1);

    h.advance(1);
    await refreshNav(h.deps);
    expect(h.site.logoRequests()).toBe(2);

    h.site.requests.length = 0;
    const other = harness(json(navBody({ logoId: LOGO2 })), { [LOGO2]: png });
    other.deps.logoMemory = h.deps.logoMemory; // the same screen's memory, a different id
    await refreshNav(other.deps);
    expect(other.site.logoRequests()).toBe(1);
    expect(JSON.parse(other.values.get("nav_logo")!).id).toBe(LOGO2);
    expect(other.deps.logoMemory.last).toBeNull();
  });

  it("keeps only the media type of the logo's content type", async () => {
    const h = harness(json(navBody({ logoId: LOGO })), { [LOGO]: { status: 200, body: PNG, type: "image/SVG+xml; charset=utf-8" } });
    await refreshNav(h.deps);
    expect(JSON.parse(h.values.get("nav_logo")!).dataUrl).toMatch(/^data:image\/svg\+xml;base64,/);
  });
});
