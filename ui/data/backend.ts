// The counter's two kinds of backend client. Both talk to the backend project only through the
// back-office site's "/sb" proxy, with the build's public key.
//
// - `backendClient`: the one shared client. It keeps the signed-in session in local storage under
//   the project's usual key, renews it before expiry and announces every change; the UI root
//   switches screens on those announcements.
// - `ephemeralClient(token)`: a throwaway client per use (password sign-in, the membership test at
//   sign-in). It keeps no session, renews nothing and sends `token` as its bearer when given.
import { createClient, type SupabaseClient, type SupportedStorage } from "@supabase/supabase-js";
import { SETTINGS } from "../config";
import { BACKEND_PROXY_URL } from "./backoffice";

/** True when the build carries a backend public key; without one no sign-in can start. */
export const BACKEND_CONFIGURED: boolean = SETTINGS.backendPublicKey.trim() !== "";

// The client library refuses an empty key at construction. An unconfigured build still has to
// load and show the sign-in screen (with its warning), so it gets a stand-in key that is never
// sent: the sign-in button stays disabled and no stored session can exist in such a build.
const UNCONFIGURED_KEY = "unconfigured";
const PUBLIC_KEY = BACKEND_CONFIGURED ? SETTINGS.backendPublicKey : UNCONFIGURED_KEY;

/** "sb-" + the first label of the backend project's host name + "-auth-token". */
export function sessionStorageKeyFor(projectUrl: string): string {
  let label = "";
  try {
    label = new URL(projectUrl).hostname.split(".")[0] ?? "";
  } catch {
    // An unusable project address only spoils the key's middle part; the key stays stable.
  }
  return `sb-${label}-auth-token`;
}

/** Where `backendClient` keeps its session in the counter pane's local storage. */
export const SESSION_STORAGE_KEY = sessionStorageKeyFor(SETTINGS.backendProjectUrl);

/** Storage key of the per-use clients; they hold their (unused) state in memory only. */
export const EPHEMERAL_STORAGE_KEY = "halvo-ephemeral";

/** Schema of every REST read and procedure call. */
const DB_SCHEMA = "public";

/**
 * Longest wait for a backend answer. A proxy that accepts a request and never answers would
 * otherwise hold a sync run, and every run that joins it, for ever; after this the request fails
 * like a dropped connection and the next run tries again.
 */
export const BACKEND_REQUEST_TIMEOUT_MS = 30_000;

/**
 * `fetch` with a deadline on the answer's arrival; the caller's own abort signal still works.
 * Nothing the backend answers is kept in, or served from, WebKit's HTTP cache: a pull must come
 * from the backend itself, and each pull's address (its cursor) is new, so a day of syncs only
 * filled the cache (some 3 records and 28 kB a bill) with answers never read again.
 */
export const fetchWithDeadline: typeof fetch = (input, init) => {
  const controller = new AbortController();
  const callerSignal = init?.signal;
  const abortFromCaller = () => controller.abort(callerSignal?.reason);
  if (callerSignal?.aborted) abortFromCaller();
  else callerSignal?.addEventListener("abort", abortFromCaller, { once: true });
  const timer = setTimeout(
    () => controller.abort(new Error(`no answer from the backend within ${BACKEND_REQUEST_TIMEOUT_MS / 1000} s`)),
    BACKEND_REQUEST_TIMEOUT_MS,
  );
  // Read globalThis.fetch at call time, so that a fetch replaced later (tests) is the one used.
  return globalThis.fetch(input, { ...init, cache: "no-store", signal: controller.signal }).finally(() => {
    clearTimeout(timer);
    callerSignal?.removeEventListener("abort", abortFromCaller);
  });
};

export interface BackendClientOptions {
  /**
   * Storage for the session; the page's local storage when omitted. Tests pass a storage of
   * their own to play a reload: a second client over the same storage is the page after restart.
   */
  storage?: SupportedStorage;
}

/** Builds a client with the shared client's settings. The page uses the one `backendClient`. */
export function createBackendClient(options: BackendClientOptions = {}): SupabaseClient {
  return createClient(BACKEND_PROXY_URL, PUBLIC_KEY, {
    auth: {
      storageKey: SESSION_STORAGE_KEY,
      persistSession: true,
      autoRefreshToken: true,
      // detectSessionInUrl keeps the library's default.
      ...(options.storage ? { storage: options.storage } : {}),
    },
    db: { schema: DB_SCHEMA },
    global: { fetch: fetchWithDeadline },
  });
}

/** The one shared backend client of the counter UI. */
export const backendClient: SupabaseClient = createBackendClient();

/** A fresh client that keeps no session; with `token`, requests carry it as their bearer. */
export function ephemeralClient(token?: string): SupabaseClient {
  return createClient(BACKEND_PROXY_URL, PUBLIC_KEY, {
    auth: {
      storageKey: EPHEMERAL_STORAGE_KEY,
      persistSession: false,
      autoRefreshToken: false,
      detectSessionInUrl: false,
    },
    db: { schema: DB_SCHEMA },
    global: { fetch: fetchWithDeadline, ...(token ? { headers: { Authorization: `Bearer ${token}` } } : {}) },
  });
}
