// Sign-in against the running stand-in of the back-office site and its backend, with the real
// backend client. The demo accounts and their shared password come from the stand-in's seed.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import type { SupabaseClient, SupportedStorage } from "@supabase/supabase-js";
import { SIGN_IN_TEXT } from "./signInTexts";
import { checkMembership, signIn, signOut, tokenSubject } from "./auth";
import { SESSION_STORAGE_KEY, createBackendClient, ephemeralClient } from "./backend";
import { BACK_OFFICE_ORIGIN } from "./backoffice";
import { control } from "../../tests/e2e/standin.ts";

const repoRoot = resolve(import.meta.dirname, "../..");
const CASHIER_EMAIL = "cashier@demo.halvo.test";
const CASHIER_PHONE = "+923001234567";
const NO_SHOP_EMAIL = "nomember@demo.halvo.test";
const FORMER_STAFF_EMAIL = "formerstaff@demo.halvo.test";
const TWO_SHOPS_EMAIL = "twoshops@demo.halvo.test";

/** Starts the stand-in (with its test controls) unless it already answers. */
async function ensureStandin(): Promise<void> {
  const ping = () => fetch(`${BACK_OFFICE_ORIGIN}/__test/ping`).then((r) => r.ok, () => false);
  if (await ping()) return;
  execFileSync(resolve(repoRoot, "backoffice-dev/ctl.sh"), ["start"], {
    env: { ...process.env, HALVO_STANDIN_TEST: "1" },
    stdio: "inherit",
  });
  if (!(await ping())) throw new Error("the stand-in runs without test controls (HALVO_STANDIN_TEST=1)");
}

/** Makes the next request of a path fail on the server (one use, so other suites are untouched). */
async function failNext(path: string, fault: { status?: number; body?: unknown; drop?: boolean }): Promise<void> {
  await control("fail", { path, count: 1, ...fault });
}

let password: string;
beforeAll(async () => {
  await ensureStandin();
  const secrets = JSON.parse(readFileSync(resolve(repoRoot, ".local/dev/standin.json"), "utf8")) as { demoPassword: string };
  password = secrets.demoPassword;
});

/** The counter pane's local storage, as a plain map that outlives the client (a page reload). */
function pageStorage(): SupportedStorage & { keys(): string[] } {
  const items = new Map<string, string>();
  return {
    getItem: (key) => items.get(key) ?? null,
    setItem: (key, value) => void items.set(key, value),
    removeItem: (key) => void items.delete(key),
    keys: () => [...items.keys()],
  };
}

function page() {
  const storage = pageStorage();
  return { storage, client: createBackendClient({ storage }) };
}

async function sessionOf(client: SupabaseClient) {
  return (await client.auth.getSession()).data.session;
}

describe("sign-in against the stand-in", () => {
  it.each([
    ["e-mail", `  ${CASHIER_EMAIL} `],
    ["phone", ` ${CASHIER_PHONE} `],
  ])("signs the demo cashier in by %s and stores the session", async (_route, identifier) => {
    const { storage, client } = page();
    expect(await signIn(identifier, password, client)).toEqual({ ok: true });
    const session = await sessionOf(client);
    expect(session?.user.email).toBe(CASHIER_EMAIL);
    expect(storage.keys()).toContain(SESSION_STORAGE_KEY);
    // The session works for the REST interface: the cashier sees their own active membership.
    expect(await checkMembership(client, session!.user.id)).toBe("member");
  });

  it.each([
    ["e-mail", CASHIER_EMAIL],
    ["phone", CASHIER_PHONE],
  ])("refuses a wrong password by %s with the failed text", async (_route, identifier) => {
    const { storage, client } = page();
    expect(await signIn(identifier, `${password}x`, client)).toEqual({ ok: false, error: SIGN_IN_TEXT.failed });
    expect(storage.keys()).toEqual([]);
  });

  it.each([
    ["without any membership", NO_SHOP_EMAIL],
    ["whose membership is inactive", FORMER_STAFF_EMAIL],
  ])("refuses an account %s with the no-shop text and stores no session", async (_case, email) => {
    const { storage, client } = page();
    expect(await signIn(email, password, client)).toEqual({ ok: false, error: SIGN_IN_TEXT.noShop });
    expect(storage.keys()).toEqual([]);
    expect(await sessionOf(client)).toBeNull();
  });

  it("lets the cashier in when the membership answer cannot be read (two shops)", async () => {
    const { client } = page();
    // The membership read itself gives no usable answer for this account...
    const { data } = await ephemeralClient().auth.signInWithPassword({ email: TWO_SHOPS_EMAIL, password });
    const token = data.session!.access_token;
    expect(await checkMembership(ephemeralClient(token), tokenSubject(token)!)).toBe("unknown");
    // ...and the sign-in goes through all the same.
    expect(await signIn(TWO_SHOPS_EMAIL, password, client)).toEqual({ ok: true });
    expect((await sessionOf(client))?.user.email).toBe(TWO_SHOPS_EMAIL);
  });

  it.each([
    ["an error reply", { status: 500 }],
    ["a 200 reply that holds no rows", { status: 200, body: "maintenance" }],
    ["a dropped connection", { drop: true }],
  ])("lets the cashier in when the membership read gets %s", async (_case, fault) => {
    const { client } = page();
    await failNext("/sb/rest/v1/org_members", fault);
    expect(await signIn(CASHIER_EMAIL, password, client)).toEqual({ ok: true });
    expect((await sessionOf(client))?.user.email).toBe(CASHIER_EMAIL);
    // the injected fault was used by the membership read of this sign-in
    const faults = await control<{ fails: { path: string }[] }>("faults");
    expect(faults.fails.filter((f) => f.path === "/sb/rest/v1/org_members")).toEqual([]);
  });

  it("keeps the session across a reload and drops it at sign-out", async () => {
    const { storage, client } = page();
    expect(await signIn(CASHIER_EMAIL, password, client)).toEqual({ ok: true });
    const before = await sessionOf(client);

    const reloaded = createBackendClient({ storage });
    const after = await sessionOf(reloaded);
    expect(after?.user.id).toBe(before?.user.id);
    expect(after?.refresh_token).toBe(before?.refresh_token);
    const { data, error } = await reloaded.auth.getUser();
    expect(error).toBeNull();
    expect(data.user?.email).toBe(CASHIER_EMAIL);

    await signOut(reloaded);
    expect(storage.keys()).not.toContain(SESSION_STORAGE_KEY);
    expect(await sessionOf(createBackendClient({ storage }))).toBeNull();
    // The local sign-out also ended the session on the server: its refresh token is spent.
    const { error: refreshError } = await ephemeralClient().auth.refreshSession({ refresh_token: before!.refresh_token });
    expect(refreshError).not.toBeNull();
  });
});
