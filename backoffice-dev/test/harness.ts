// Shared helpers of the stand-in's contract tests: starting it (with test controls) when it is
// not running, its secrets and ids, test controls, and backend clients configured as the counter
// configures its own.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import { signJwt } from "../src/jwt.ts";

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
export const ORIGIN = "https://localhost:5443";
export const BACKEND_URL = `${ORIGIN}/sb`;

const secrets = () => JSON.parse(readFileSync(join(ROOT, ".local", "dev", "standin.json"), "utf8")) as { jwtSecret: string; demoPassword: string };
export const DEMO_PASSWORD = (): string => secrets().demoPassword;
export const ANON_KEY = (): string =>
  (JSON.parse(readFileSync(join(ROOT, ".local", "dev", "settings.json"), "utf8")) as { backend_public_key: string }).backend_public_key;

/** Mints a token with the stand-in's secret, for cases a real server would never issue. */
export function mintToken(claims: Record<string, unknown>): string {
  return signJwt(claims, secrets().jwtSecret);
}

export const ACCOUNTS = {
  owner: "owner@demo.halvo.test",
  cashier: "cashier@demo.halvo.test",
  viewer: "viewer@demo.halvo.test",
  noDiscount: "nodiscount@demo.halvo.test",
  formerStaff: "formerstaff@demo.halvo.test",
  noMember: "nomember@demo.halvo.test",
  twoShops: "twoshops@demo.halvo.test",
  secondOwner: "owner@second.halvo.test",
  secondCashier: "cashier@second.halvo.test",
} as const;
export const CASHIER_PHONE = "+923001234567";

let ready: Promise<Ids> | null = null;

export interface Ids {
  orgs: { demo: string; second: string };
  users: Record<string, { id: string; phone: string | null }>;
}

/** Starts the stand-in when it does not answer, and checks that its test controls are on. */
export function standin(): Promise<Ids> {
  ready ??= (async () => {
    let ping = await fetch(`${ORIGIN}/__test/ping`).catch(() => null);
    if (!ping) {
      execFileSync(join(ROOT, "backoffice-dev", "ctl.sh"), ["start"], {
        env: { ...process.env, HALVO_STANDIN_TEST: "1" },
        stdio: "inherit",
      });
      ping = await fetch(`${ORIGIN}/__test/ping`);
    }
    if (ping.status !== 200) {
      throw new Error("the stand-in runs without test controls; restart it with: HALVO_STANDIN_TEST=1 backoffice-dev/ctl.sh restart");
    }
    await control("reset", {});
    return (await control("ids")) as Ids;
  })();
  return ready;
}

/** A test control: GET without a body, POST with one. */
export async function control(name: string, body?: unknown): Promise<any> {
  const method = body === undefined ? "GET" : "POST";
  const res = await fetch(`${ORIGIN}/__test/${name}`, {
    method,
    headers: method === "POST" ? { "Content-Type": "application/json" } : undefined,
    body: method === "POST" ? JSON.stringify(body ?? {}) : undefined,
  });
  const json = await res.json();
  if (!res.ok) throw new Error(`test control ${name}: ${res.status} ${JSON.stringify(json)}`);
  return json;
}

function memoryStorage() {
  const m = new Map<string, string>();
  return {
    getItem: (k: string) => m.get(k) ?? null,
    setItem: (k: string, v: string) => void m.set(k, v),
    removeItem: (k: string) => void m.delete(k),
  };
}

/**
 * The counter never opens the realtime channel. Node 20 lacks the WebSocket the client library
 * wants to find at construction, so it gets a constructor that refuses to connect.
 */
class NoRealtime {
  constructor() {
    throw new Error("realtime is not used by the counter");
  }
}
const realtime = { transport: NoRealtime as unknown as typeof WebSocket };

/** A client like the counter's shared one (session kept, renewal on), over memory storage. */
export function counterClient(): SupabaseClient {
  return createClient(BACKEND_URL, ANON_KEY(), {
    auth: { persistSession: true, autoRefreshToken: true, detectSessionInUrl: false, storage: memoryStorage(), storageKey: "sb-halvodev-auth-token" },
    realtime,
  });
}

/** A client like the counter's ephemeral one (nothing kept), optionally with a bearer token. */
export function ephemeralClient(token?: string): SupabaseClient {
  return createClient(BACKEND_URL, ANON_KEY(), {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false, storageKey: "halvo-ephemeral" },
    global: token ? { headers: { Authorization: `Bearer ${token}` } } : undefined,
    realtime,
  });
}

/** A signed-in counter client for one of the seeded accounts. */
export async function signedIn(email: string): Promise<{ client: SupabaseClient; accessToken: string; refreshToken: string; userId: string }> {
  const client = counterClient();
  const { data, error } = await client.auth.signInWithPassword({ email, password: DEMO_PASSWORD() });
  if (error || !data.session) throw new Error(`sign-in of ${email} failed: ${error?.message}`);
  // The tests drive renewal themselves; a background ticker would only race them.
  await client.auth.stopAutoRefresh();
  return { client, accessToken: data.session.access_token, refreshToken: data.session.refresh_token, userId: data.session.user.id };
}

export function authHeader(token: string): Record<string, string> {
  return { Authorization: `Bearer ${token}` };
}

/** Seeded ids are md5 of a fixed name, as in the seed script. */
export async function seedId(name: string): Promise<string> {
  const { createHash } = await import("node:crypto");
  const hex = createHash("md5").update(name).digest("hex");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
