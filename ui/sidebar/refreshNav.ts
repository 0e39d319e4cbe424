// Downloads the sidebar's navigation model from the back-office site, stores it when it changed,
// and keeps the shop logo in step with the model's logo id. Every failure leaves what is stored
// as it was and shows nothing: the sidebar simply keeps its last good model.
import { membershipFromStatus } from "../data/auth";
import { backendClient } from "../data/backend";
import { DESKTOP_API_TIMEOUT_MS, logoUrl, NAV_URL } from "../data/backoffice";
import { getMeta, openLocalStore, setMeta, type Store } from "../data/store";
import { navStorageText, storedLogo, validateNavModel, type NavModel } from "./navModel";

/**
 * A logo download that failed is not tried again for the same logo id within this time, so a
 * shop whose logo is broken does not cost a download on every sync run and window focus.
 */
export const LOGO_RETRY_AFTER_MS = 600_000;

/** The last failed logo download; lives as long as the mounted counter screen. */
export interface LogoFailureMemory {
  last: { id: string; at: number } | null;
}

export function newLogoFailureMemory(): LogoFailureMemory {
  return { last: null };
}

/** The local_meta keys refreshNav reads and writes. */
type NavMetaKey = "nav" | "nav_logo" | "org_id";

export interface NavMeta {
  get(key: NavMetaKey): Promise<string | null>;
  set(key: "nav" | "nav_logo", value: string): Promise<void>;
}

export interface RefreshNavDeps {
  /** Reloads the counter screen's state from the local database (called after a stored change). */
  reload(): void | Promise<void>;
  /** The failed-logo memory of the mounted counter screen. */
  logoMemory: LogoFailureMemory;
  /** The current backend session's access token, or null. Defaults to the shared client's. */
  accessToken?: () => Promise<string | null>;
  /** Defaults to the shared local store. */
  meta?: NavMeta;
  /** Defaults to the global fetch. */
  fetch?: typeof fetch;
  /** Milliseconds since the epoch; defaults to Date.now. */
  now?: () => number;
}

async function sessionAccessToken(): Promise<string | null> {
  try {
    const { data } = await backendClient.auth.getSession();
    return data.session?.access_token ?? null;
  } catch {
    return null;
  }
}

export function storeNavMeta(store: Promise<Store> = openLocalStore()): NavMeta {
  return {
    get: async (key) => getMeta(await store, key),
    set: async (key, value) => setMeta(await store, key, value),
  };
}

export type NavDownload = { kind: "model"; model: NavModel } | { kind: "no-membership" } | { kind: "none" };

/**
 * GET /api/desktop/nav with the bearer token, judged and validated. The whole download (answer and
 * body) has the logo's time limit: a site that hangs gives no model, and the sync run that waits
 * for the refresh ends.
 */
export async function downloadNav(accessToken: string, fetchFn: typeof fetch = fetch): Promise<NavDownload> {
  let response: Response;
  let body: unknown;
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), DESKTOP_API_TIMEOUT_MS);
  try {
    response = await fetchFn(NAV_URL, {
      headers: { Authorization: `Bearer ${accessToken}` },
      cache: "no-store",
      signal: abort.signal,
    });
    const text = await response.text();
    body = JSON.parse(text);
  } catch {
    return { kind: "none" };
  } finally {
    clearTimeout(timer);
  }
  const membership = membershipFromStatus(response.status, body);
  if (membership === "no-membership") return { kind: "no-membership" };
  if (membership !== "ok") return { kind: "none" };
  const model = validateNavModel(body);
  return model ? { kind: "model", model } : { kind: "none" };
}

/** What to do with the stored logo, given the one stored for this shop and the model's id. */
export type LogoDecision = { action: "keep" } | { action: "clear" } | { action: "fetch"; id: string };

export function decideLogo(current: { id: string } | null, logoId: string | null | undefined): LogoDecision {
  if (logoId === undefined) return { action: "keep" };
  if (logoId === null) return current ? { action: "clear" } : { action: "keep" };
  if (current && current.id === logoId) return { action: "keep" };
  return { action: "fetch", id: logoId };
}

/** An image body as an RFC 2397 data address: its media type, base64. */
async function imageDataUrl(response: Response, mediaType: string): Promise<string> {
  const bytes = new Uint8Array(await response.arrayBuffer());
  let binary = "";
  const CHUNK = 0x8000; // keeps String.fromCharCode's argument list short
  for (let i = 0; i < bytes.length; i += CHUNK) binary += String.fromCharCode(...bytes.subarray(i, i + CHUNK));
  return `data:${mediaType};base64,${btoa(binary)}`;
}

/** The logo as a data address, or null on any failure (status, type, network, time-out). */
export async function fetchLogo(id: string, accessToken: string, fetchFn: typeof fetch = fetch): Promise<string | null> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), DESKTOP_API_TIMEOUT_MS);
  try {
    const response = await fetchFn(logoUrl(id), { headers: { Authorization: `Bearer ${accessToken}` }, signal: abort.signal });
    if (response.status < 200 || response.status > 299) return null;
    const contentType = response.headers.get("content-type") ?? "";
    if (!contentType.toLowerCase().startsWith("image/")) return null;
    // The media type without parameters, so the data address stays well-formed.
    const mediaType = contentType.split(";")[0].trim().toLowerCase();
    return await imageDataUrl(response, mediaType);
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

/**
 * Refreshes the navigation model and the logo. Gives "no-membership" when the site says the
 * account has lost its shop (the counter then runs a sync, which deals with it).
 */
export async function refreshNav(deps: RefreshNavDeps): Promise<"no-membership" | undefined> {
  try {
    return await refreshNavOnce(deps);
  } catch (error) {
    // A local store or reload failure: what is stored stays as it was; nothing to show.
    console.error("navigation refresh failed:", error);
    return undefined;
  }
}

async function refreshNavOnce(deps: RefreshNavDeps): Promise<"no-membership" | undefined> {
  const fetchFn = deps.fetch ?? fetch;
  const now = deps.now ?? Date.now;
  const meta = deps.meta ?? storeNavMeta();
  const token = await (deps.accessToken ?? sessionAccessToken)();
  if (!token) return undefined;

  const download = await downloadNav(token, fetchFn);
  if (download.kind === "no-membership") return "no-membership";
  if (download.kind === "none") return undefined;
  const { model } = download;

  const text = navStorageText(model);
  if (text !== (await meta.get("nav"))) {
    await meta.set("nav", text);
    await deps.reload();
  }

  const orgId = await meta.get("org_id");
  const current = storedLogo(await meta.get("nav_logo"), orgId);
  const decision = decideLogo(current, model.logoId);
  if (decision.action === "clear") {
    await meta.set("nav_logo", "");
    await deps.reload();
    return undefined;
  }
  if (decision.action !== "fetch" || !orgId) return undefined;

  const failed = deps.logoMemory.last;
  if (failed && failed.id === decision.id && now() - failed.at < LOGO_RETRY_AFTER_MS) return undefined;
  const dataUrl = await fetchLogo(decision.id, token, fetchFn);
  if (dataUrl === null) {
    deps.logoMemory.last = { id: decision.id, at: now() };
    return undefined;
  }
  deps.logoMemory.last = null;
  await meta.set("nav_logo", JSON.stringify({ id: decision.id, dataUrl, orgId }));
  await deps.reload();
  return undefined;
}
