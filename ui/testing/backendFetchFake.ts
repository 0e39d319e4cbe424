// Test support: a hand-written fake of `fetch` for the backend proxy and the phone sign-in
// endpoint, plus unsigned tokens and stored sessions in the backend client's format. Used by the
// unit tests of the sign-in and the root, where a real server would add nothing.
import { vi } from "vitest";

export interface FakeRequest {
  url: URL;
  method: string;
  headers: Headers;
  body: unknown;
}

/** Answers one request: a Response, or a thrown error to play a failed connection. */
export type FakeHandler = (request: FakeRequest) => Response | Promise<Response>;

export function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
}

/** Replaces the global fetch; every request is recorded in `requests`. Undo with vi.unstubAllGlobals. */
export function installFetchFake(handler: FakeHandler): { requests: FakeRequest[] } {
  const requests: FakeRequest[] = [];
  vi.stubGlobal("fetch", async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = new URL(input instanceof Request ? input.url : String(input));
    const text = typeof init.body === "string" ? init.body : undefined;
    let body: unknown = text;
    try {
      body = text === undefined ? undefined : JSON.parse(text);
    } catch {
      // not JSON: keep the text
    }
    const request: FakeRequest = {
      url,
      method: (init.method ?? "GET").toUpperCase(),
      headers: new Headers(init.headers),
      body,
    };
    requests.push(request);
    return handler(request);
  });
  return { requests };
}

function base64url(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let binary = "";
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

/** An unsigned token with the given payload (the fake server never checks signatures). */
export function makeToken(payload: Record<string, unknown>): string {
  return `${base64url(JSON.stringify({ alg: "HS256", typ: "JWT" }))}.${base64url(JSON.stringify(payload))}.c2ln`;
}

export const USER_ID = "6f1c2a9e-7d4b-4c1a-9e21-0b5f3c7d8a11";
const HOUR_S = 3600;

export function userRecord(id = USER_ID) {
  return { id, aud: "authenticated", role: "authenticated", email: "cashier@demo.halvo.test", app_metadata: {}, user_metadata: {}, created_at: "2024-01-01T00:00:00Z" };
}

/** A live token pair for the user (null: a token without `sub`), as the sign-in endpoints give it. */
export function tokenPair(sub: string | null = USER_ID) {
  const exp = Math.floor(Date.now() / 1000) + HOUR_S;
  const payload: Record<string, unknown> = { exp, role: "authenticated", aud: "authenticated" };
  if (sub !== null) payload.sub = sub;
  return { access_token: makeToken(payload), refresh_token: "refresh-1" };
}

/** A session as the backend client stores it under its storage key. */
export function storedSession(sub = USER_ID) {
  const pair = tokenPair(sub);
  const expiresAt = Math.floor(Date.now() / 1000) + HOUR_S;
  return { ...pair, token_type: "bearer", expires_in: HOUR_S, expires_at: expiresAt, user: userRecord(sub) };
}

/** The reply of the password grant. */
export function passwordGrantReply(sub = USER_ID) {
  return { ...tokenPair(sub), token_type: "bearer", expires_in: HOUR_S, user: userRecord(sub) };
}
