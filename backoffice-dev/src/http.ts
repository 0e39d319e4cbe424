// Small helpers over node:http: bodies with a size limit, JSON and HTML replies, cookies, CORS.
import type { IncomingMessage, ServerResponse } from "node:http";
import { COUNTER_PAGE_ORIGIN, TEST_MODE } from "./config.ts";

export type Req = IncomingMessage;
export type Res = ServerResponse;

/** Largest request body accepted; a counter bill of 500 lines is far below it. */
export const MAX_BODY_BYTES = 1024 * 1024;

export class HttpError extends Error {
  constructor(readonly status: number, readonly body: unknown, readonly headers: Record<string, string> = {}) {
    super(typeof body === "object" && body && "message" in body ? String((body as { message: unknown }).message) : `HTTP ${status}`);
  }
}

export async function readBody(req: Req): Promise<Buffer> {
  const declared = Number(req.headers["content-length"] ?? 0);
  if (declared > MAX_BODY_BYTES) throw new HttpError(413, { message: "request body too large" });
  const chunks: Buffer[] = [];
  let size = 0;
  for await (const chunk of req) {
    size += (chunk as Buffer).length;
    if (size > MAX_BODY_BYTES) throw new HttpError(413, { message: "request body too large" });
    chunks.push(chunk as Buffer);
  }
  return Buffer.concat(chunks);
}

/** The body as JSON; `undefined` for an empty body; throws `invalid` for text that is not JSON. */
export async function readJson(req: Req, invalid: () => HttpError): Promise<unknown> {
  const raw = await readBody(req);
  if (raw.length === 0) return undefined;
  try {
    return JSON.parse(raw.toString("utf8"));
  } catch {
    throw invalid();
  }
}

export async function readForm(req: Req): Promise<URLSearchParams> {
  return new URLSearchParams((await readBody(req)).toString("utf8"));
}

export function sendJson(res: Res, status: number, body: unknown, headers: Record<string, string> = {}): void {
  sendText(res, status, JSON.stringify(body), "application/json; charset=utf-8", headers);
}

export function sendText(res: Res, status: number, text: string, type: string, headers: Record<string, string> = {}): void {
  if (res.headersSent) return;
  const buf = Buffer.from(text, "utf8");
  res.writeHead(status, { "Content-Type": type, "Content-Length": String(buf.length), "X-Content-Type-Options": "nosniff", ...headers });
  res.end(res.req?.method === "HEAD" ? undefined : buf);
}

export function sendHtml(res: Res, status: number, html: string, headers: Record<string, string> = {}): void {
  sendText(res, status, html, "text/html; charset=utf-8", { "Cache-Control": "no-store", ...headers });
}

export function redirect(res: Res, location: string, headers: Record<string, string | string[]> = {}): void {
  res.writeHead(302, { Location: location, "Content-Length": "0", ...headers });
  res.end();
}

export function parseCookies(req: Req): Map<string, string> {
  const jar = new Map<string, string>();
  for (const part of (req.headers.cookie ?? "").split(";")) {
    const eq = part.indexOf("=");
    if (eq < 0) continue;
    const name = part.slice(0, eq).trim();
    if (!name || jar.has(name)) continue;
    try {
      jar.set(name, decodeURIComponent(part.slice(eq + 1).trim()));
    } catch {
      // a cookie we did not write; ignore it
    }
  }
  return jar;
}

/** The token of an "Authorization: Bearer <token>" header, or null. */
export function bearerToken(req: Req): string | null {
  const h = req.headers.authorization;
  if (!h) return null;
  const m = /^Bearer\s+(\S+)\s*$/i.exec(h);
  return m ? m[1] : null;
}

/** Origins allowed to call /sb and /api from a page: the counter page (and any origin in tests). */
export function allowedOrigin(origin: string | undefined): string | null {
  if (!origin) return null;
  if (origin === COUNTER_PAGE_ORIGIN) return origin;
  return TEST_MODE ? origin : null;
}

const CORS_ALLOW_HEADERS = [
  "authorization", "apikey", "content-type", "prefer", "range", "range-unit", "accept", "accept-profile",
  "content-profile", "x-client-info", "x-supabase-api-version", "x-retry-count",
].join(", ");

/**
 * Adds the CORS headers for an allowed origin. Returns true when the request was a preflight
 * and has been answered.
 */
export function applyCors(req: Req, res: Res): boolean {
  const origin = allowedOrigin(req.headers.origin);
  if (origin) {
    res.setHeader("Access-Control-Allow-Origin", origin);
    res.setHeader("Vary", "Origin");
    res.setHeader("Access-Control-Expose-Headers", "Content-Range, Content-Location, X-Supabase-Api-Version, Retry-After");
  }
  if (req.method !== "OPTIONS" || !req.headers["access-control-request-method"]) return false;
  if (!origin) {
    res.writeHead(403, { "Content-Length": "0" });
    res.end();
    return true;
  }
  res.writeHead(204, {
    "Access-Control-Allow-Methods": "GET, HEAD, POST, PATCH, PUT, DELETE, OPTIONS",
    "Access-Control-Allow-Headers": CORS_ALLOW_HEADERS,
    "Access-Control-Max-Age": "600",
    "Content-Length": "0",
  });
  res.end();
  return true;
}

export function escapeHtml(text: unknown): string {
  return String(text ?? "")
    .replaceAll("&", "&amp;")
    .replaceAll("<", "&lt;")
    .replaceAll(">", "&gt;")
    .replaceAll('"', "&quot;")
    .replaceAll("'", "&#39;");
}

/** A JSON value safe to put inside an inline <script>. */
export function scriptJson(value: unknown): string {
  return JSON.stringify(value).replaceAll("<", "\\u003c").replaceAll("\u2028", "\\u2028").replaceAll("\u2029", "\\u2029");
}
