// The navigation refresh against the running stand-in: its real /api/desktop/nav and logo
// endpoints, with the model changed through the stand-in's test controls (HALVO_STANDIN_TEST=1).
// The changes are keyed to one account and cleared after each test, so other suites are untouched.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { SETTINGS } from "../config";
import { BACK_OFFICE_ORIGIN, BACKEND_PROXY_URL, logoUrl } from "../data/backoffice";
import { currentLogo, readStoredNav } from "./navModel";
import { LOGO_RETRY_AFTER_MS, newLogoFailureMemory, refreshNav, type NavMeta, type RefreshNavDeps } from "./refreshNav";
import { control } from "../../tests/e2e/standin.ts";

const repoRoot = resolve(import.meta.dirname, "../..");
const OWNER = "owner@demo.halvo.test";
const NO_MEMBER = "nomember@demo.halvo.test";

async function accessTokenOf(email: string): Promise<string> {
  const { demoPassword } = JSON.parse(readFileSync(resolve(repoRoot, ".local/dev/standin.json"), "utf8")) as { demoPassword: string };
  const response = await fetch(`${BACKEND_PROXY_URL}/auth/v1/token?grant_type=password`, {
    method: "POST",
    headers: { "Content-Type": "application/json", apikey: SETTINGS.backendPublicKey },
    body: JSON.stringify({ email, password: demoPassword }),
  });
  if (!response.ok) throw new Error(`sign-in of ${email}: ${response.status}`);
  return ((await response.json()) as { access_token: string }).access_token;
}

let ownerToken: string;
let demoShop: string;
let secondShop: string;

beforeAll(async () => {
  const ping = await fetch(`${BACK_OFFICE_ORIGIN}/__test/ping`);
  if (ping.status !== 200) throw new Error("start the stand-in with HALVO_STANDIN_TEST=1");
  ownerToken = await accessTokenOf(OWNER);
  ({ demo: demoShop, second: secondShop } = (await control<{ orgs: { demo: string; second: string } }>("ids")).orgs);
});

afterEach(async () => {
  await control("nav", { email: OWNER, clear: true });
});

/** A counter screen's view of refreshNav: its local_meta, its reloads, a clock and the requests. */
function screenOf(token: string, stored: Record<string, string>) {
  const values = new Map(Object.entries(stored));
  const meta: NavMeta = {
    get: async (key) => values.get(key) ?? null,
    set: async (key, value) => {
      values.set(key, value);
    },
  };
  const logoRequests: string[] = [];
  let clock = Date.now();
  let reloads = 0;
  const deps: RefreshNavDeps = {
    reload: () => {
      reloads++;
    },
    logoMemory: newLogoFailureMemory(),
    accessToken: async () => token,
    meta,
    fetch: (input, init) => {
      if (String(input).includes("/api/desktop/logo/")) logoRequests.push(String(input));
      return fetch(input, init);
    },
    now: () => clock,
  };
  return {
    deps,
    values,
    logoRequests,
    reloads: () => reloads,
    advance: (ms: number) => {
      clock += ms;
    },
    shown: () => ({ nav: readStoredNav(values.get("nav")), logo: currentLogo(values.get("nav_logo"), values.get("org_id")) }),
  };
}

describe("refreshNav against the stand-in", () => {
  it("stores the site's model and its own logo, and shows a changed model after the next refresh", async () => {
    const screen = screenOf(ownerToken, { org_id: demoShop });
    expect(await refreshNav(screen.deps)).toBeUndefined();
    const first = screen.shown();
    expect(first.nav.edition).toBe("Pro");
    expect(first.nav.items.map((i) => i.view)).toEqual(expect.arrayContaining(["", "counter", "inventory"]));
    expect(first.logo).toMatch(/^data:image\/png;base64,iVBORw0KGgo/);
    expect(screen.reloads()).toBe(2);

    await control("nav", { email: OWNER, patch: { counter: "web", hide: ["inventory"] } });
    await refreshNav(screen.deps);
    const second = screen.shown();
    expect(second.nav.counter).toBe("web");
    expect(second.nav.items.map((i) => i.view)).not.toContain("inventory");
    expect(second.logo).toBe(first.logo);
    expect(screen.logoRequests).toHaveLength(1); // the same logo id is not fetched again
    expect(screen.reloads()).toBe(3);
  });

  it('reports "no-membership" for an account without a shop and stores nothing', async () => {
    const screen = screenOf(await accessTokenOf(NO_MEMBER), { org_id: demoShop });
    expect(await refreshNav(screen.deps)).toBe("no-membership");
    expect(screen.values.has("nav")).toBe(false);
  });

  it("fetches a failing logo once per 600 s", async () => {
    await control("nav", { email: OWNER, patch: { logo: "failing" } });
    const screen = screenOf(ownerToken, { org_id: demoShop });
    await refreshNav(screen.deps);
    await refreshNav(screen.deps);
    expect(screen.logoRequests).toHaveLength(1);
    expect(screen.shown().logo).toBeNull();

    screen.advance(LOGO_RETRY_AFTER_MS);
    await refreshNav(screen.deps);
    expect(screen.logoRequests).toHaveLength(2);
    expect(screen.values.has("nav_logo")).toBe(false);
  });

  it("never shows a logo of another shop", async () => {
    // The site names the second shop's logo: the demo shop's member cannot fetch it.
    await control("nav", { email: OWNER, patch: { logo: "other-shop" } });
    const screen = screenOf(ownerToken, { org_id: demoShop });
    await refreshNav(screen.deps);
    expect(screen.logoRequests).toHaveLength(1);
    expect(screen.shown().logo).toBeNull();

    // A logo stored while the device served the second shop is not shown for the demo shop,
    // and the demo shop's own logo is fetched in its place.
    await control("nav", { email: OWNER, clear: true });
    const model = (await (await fetch(`${BACK_OFFICE_ORIGIN}/api/desktop/nav`, { headers: { Authorization: `Bearer ${ownerToken}` } })).json()) as { logoId: string };
    const stale = JSON.stringify({ id: model.logoId, dataUrl: "data:image/png;base64,AAAA", orgId: secondShop });
    const switched = screenOf(ownerToken, { org_id: demoShop, nav_logo: stale });
    expect(switched.shown().logo).toBeNull();
    await refreshNav(switched.deps);
    expect(switched.logoRequests).toEqual([logoUrl(model.logoId)]);
    expect(JSON.parse(switched.values.get("nav_logo")!)).toMatchObject({ id: model.logoId, orgId: demoShop });
    expect(switched.shown().logo).toMatch(/^data:image\/png;base64,/);
  });

  it("a logo id of null clears the stored logo", async () => {
    const screen = screenOf(ownerToken, { org_id: demoShop });
    await refreshNav(screen.deps);
    expect(screen.shown().logo).not.toBeNull();
    await control("nav", { email: OWNER, patch: { logo: "none" } });
    await refreshNav(screen.deps);
    expect(screen.values.get("nav_logo")).toBe("");
    expect(screen.shown().logo).toBeNull();
  });
});
