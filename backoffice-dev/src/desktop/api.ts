// The site's endpoints under /api that the counter calls directly: phone sign-in, the sidebar's
// navigation model, the shop logo and the parked-bill report. Also the bridge's session call.
import { asCaller, SECOND_LOGO_SEED, type Db } from "../db.ts";
import { normalisePhone } from "../auth/routes.ts";
import { isUuid, type AuthService } from "../auth/service.ts";
import { bearerToken, HttpError, readJson, sendJson, type Req, type Res } from "../http.ts";
import { PUBLIC_ORIGIN } from "../config.ts";
import type { SiteSessions } from "../site/sessions.ts";
import { activeMemberships, buildNavModel, type Membership } from "./nav.ts";

/** Failed phone sign-ins allowed per number (and ten times that per address) in the window. */
export const PHONE_FAILURES_ALLOWED = 5;
export const PHONE_WINDOW_MS = 10 * 60 * 1000;

export class RateLimiter {
  private failures = new Map<string, number[]>();
  constructor(private readonly allowed: number, private readonly windowMs: number) {}
  private recent(key: string, now: number): number[] {
    const kept = (this.failures.get(key) ?? []).filter((t) => now - t < this.windowMs);
    if (kept.length) this.failures.set(key, kept);
    else this.failures.delete(key);
    return kept;
  }
  blocked(key: string, now = Date.now()): boolean {
    return this.recent(key, now).length >= this.allowed;
  }
  fail(key: string, now = Date.now()): void {
    this.failures.set(key, [...this.recent(key, now), now]);
  }
  reset(): void {
    this.failures.clear();
  }
}

/**
 * Test-only changes of the navigation model, by user id or "*" for everyone: either a whole
 * reply (status and body) or a patch of the model the site would send.
 */
export type NavOverride = { status: number; body: unknown } | { patch: NavPatch };

/** Which logo a patched model names: the shop's own, none, another shop's, one that fails. */
export const NAV_LOGO_CHOICES = ["own", "none", "absent", "other-shop", "failing"] as const;
export type NavLogoChoice = (typeof NAV_LOGO_CHOICES)[number];

export interface NavPatch {
  /** "web": the Counter entry opens the site's counter page. */
  counter?: "native" | "web";
  /** Views whose entries the model leaves out. */
  hide?: string[];
  logo?: NavLogoChoice;
}

/** A logo id the logo endpoint always answers with a server error. */
export const FAILING_LOGO_ID = "fa11ed00-0000-4000-8000-000000000000";

async function seededId(db: Db, name: string): Promise<string> {
  return (await db.admin.query("SELECT md5($1)::uuid AS id", [name])).rows[0].id;
}

/** The model with a test's patch applied. */
export async function applyNavPatch(db: Db, model: Record<string, unknown>, patch: NavPatch): Promise<Record<string, unknown>> {
  const out = { ...model };
  if (patch.counter) out.counter = patch.counter;
  if (patch.hide?.length) {
    const hidden = new Set(patch.hide);
    out.items = (out.items as { path: string }[]).filter((item) => !hidden.has(item.path));
  }
  switch (patch.logo) {
    case undefined:
    case "own":
      break;
    case "none":
      out.logoId = null;
      break;
    case "absent":
      delete out.logoId;
      break;
    case "other-shop":
      out.logoId = await seededId(db, SECOND_LOGO_SEED);
      break;
    case "failing":
      out.logoId = FAILING_LOGO_ID;
      break;
  }
  return out;
}

export class DesktopApi {
  readonly phoneLimiter = new RateLimiter(PHONE_FAILURES_ALLOWED, PHONE_WINDOW_MS);
  readonly addressLimiter = new RateLimiter(PHONE_FAILURES_ALLOWED * 10, PHONE_WINDOW_MS);
  readonly navOverrides = new Map<string, NavOverride>();

  constructor(private readonly db: Db, private readonly auth: AuthService, private readonly sessions: SiteSessions) {}

  async handle(req: Req, res: Res, path: string): Promise<void> {
    try {
      if (path === "/api/auth/phone-login" && req.method === "POST") return await this.phoneLogin(req, res);
      if (path === "/api/desktop/nav" && req.method === "GET") return await this.nav(req, res);
      if (path.startsWith("/api/desktop/logo/") && req.method === "GET") return await this.logo(req, res, path.slice("/api/desktop/logo/".length));
      if (path === "/api/desktop/bill-problem" && req.method === "POST") return await this.billProblem(req, res);
      if (path === "/api/site/session" && req.method === "POST") return await this.bridgeSession(req, res);
      sendJson(res, 404, { error: "not-found" });
    } catch (e) {
      if (e instanceof HttpError) return sendJson(res, e.status, e.body, e.headers);
      throw e;
    }
  }

  private async phoneLogin(req: Req, res: Res): Promise<void> {
    const body = await readJson(req, () => new HttpError(400, { error: "invalid-request", message: "The body must be JSON" }));
    const fields = typeof body === "object" && body !== null ? (body as Record<string, unknown>) : {};
    const address = req.socket.remoteAddress ?? "?";
    if (typeof fields.phone !== "string" || typeof fields.password !== "string" || fields.password === "") {
      return sendJson(res, 400, { error: "invalid-request", message: "phone and password are required" });
    }
    const phone = normalisePhone(fields.phone);
    const phoneKey = `phone:${phone ?? fields.phone.slice(0, 40)}`;
    const addressKey = `addr:${address}`;
    if (this.phoneLimiter.blocked(phoneKey) || this.addressLimiter.blocked(addressKey)) {
      return sendJson(res, 429, { error: "rate-limited", message: "Too many sign-in attempts" }, { "Retry-After": String(PHONE_WINDOW_MS / 1000) });
    }
    const session = phone ? await this.auth.signInWithPassword({ phone }, fields.password) : null;
    if (!session) {
      this.phoneLimiter.fail(phoneKey);
      this.addressLimiter.fail(addressKey);
      return phone
        ? sendJson(res, 401, { error: "invalid-credentials", message: "Wrong phone number or password" })
        : sendJson(res, 400, { error: "invalid-phone", message: "That is not a phone number" });
    }
    sendJson(res, 200, session);
  }

  /** The signed-in member behind a bearer token, or a reply saying why not. */
  private async member(req: Req): Promise<{ userId: string; membership: Membership }> {
    const check = this.auth.checkAccessToken(bearerToken(req));
    if (!check.ok) throw new HttpError(401, { error: "unauthorized" }, { "WWW-Authenticate": 'Bearer error="invalid_token"' });
    const memberships = await activeMemberships(this.db, check.claims.sub);
    if (memberships.length === 0) throw new HttpError(403, { error: "no-membership" });
    return { userId: check.claims.sub, membership: memberships[0] };
  }

  private async nav(req: Req, res: Res): Promise<void> {
    const check = this.auth.checkAccessToken(bearerToken(req));
    const override = (check.ok ? this.navOverrides.get(check.claims.sub) : undefined) ?? this.navOverrides.get("*");
    const { userId, membership } = await this.member(req);
    if (override && "status" in override) return sendJson(res, override.status, override.body, { "Cache-Control": "no-store" });
    let model = await buildNavModel(this.db, userId, membership);
    if (override) model = await applyNavPatch(this.db, model, override.patch);
    sendJson(res, 200, model, { "Cache-Control": "no-store" });
  }

  private async logo(req: Req, res: Res, id: string): Promise<void> {
    const { userId } = await this.member(req);
    if (!isUuid(id)) return sendJson(res, 404, { error: "not-found" });
    if (id === FAILING_LOGO_ID) return sendJson(res, 500, { error: "logo-unavailable" });
    const logo = await asCaller(this.db, "authenticated", { role: "authenticated", sub: userId }, async (c) => {
      const r = await c.query("SELECT content_type, data FROM public.logos WHERE id = $1", [id]);
      return r.rows[0] as { content_type: string; data: Buffer } | undefined;
    });
    if (!logo) return sendJson(res, 404, { error: "not-found" });
    res.writeHead(200, {
      "Content-Type": logo.content_type,
      "Content-Length": String(logo.data.length),
      "Cache-Control": "private, max-age=300",
      "X-Content-Type-Options": "nosniff",
    });
    res.end(logo.data);
  }

  private async billProblem(req: Req, res: Res): Promise<void> {
    const { userId, membership } = await this.member(req);
    const body = await readJson(req, () => new HttpError(400, { error: "invalid-report", message: "The body must be JSON" }));
    const report = validateReport(body);
    if (typeof report === "string") return sendJson(res, 400, { error: "invalid-report", message: report });
    const r = await this.db.admin.query(
      `INSERT INTO public.bill_problem_reports (org_id, user_id, client_uuid, provisional_no, error, attempts, total_minor, currency, app_version)
       VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING id`,
      [membership.org_id, userId, report.clientUuid, report.provisionalNo, report.error, report.attempts, report.totalMinor, report.currency, report.appVersion],
    );
    sendJson(res, 201, { ok: true, id: Number(r.rows[0].id) });
  }

  /**
   * The bridge page posts the counter's token pair here to get the site's own cookie. A live
   * access token is enough; with an expired one the refresh token must belong to a live session
   * (it is checked, not spent, so the counter's own renewal keeps working).
   */
  private async bridgeSession(req: Req, res: Res): Promise<void> {
    const origin = req.headers.origin;
    if ((origin !== undefined && origin !== PUBLIC_ORIGIN) || req.headers["x-halvo-bridge"] !== "1") {
      return sendJson(res, 403, { error: "forbidden" });
    }
    const body = await readJson(req, () => new HttpError(400, { error: "invalid-request" }));
    const fields = typeof body === "object" && body !== null ? (body as Record<string, unknown>) : {};
    const access = typeof fields.access_token === "string" ? fields.access_token : null;
    const refresh = typeof fields.refresh_token === "string" ? fields.refresh_token : null;
    const check = this.auth.checkAccessToken(access);
    let userId: string | null = null;
    let sessionId: string | null = null;
    if (check.ok && (await this.auth.sessionIsLive(check.claims.session_id))) {
      userId = check.claims.sub;
      sessionId = check.claims.session_id ?? null;
    } else if (refresh && (!check.ok && check.reason === "expired")) {
      const live = await this.auth.peekRefreshToken(refresh);
      if (live) {
        userId = live.userId;
        sessionId = live.sessionId;
      }
    }
    if (!userId) return sendJson(res, 401, { error: "invalid-tokens" });
    const cookie = await this.sessions.start(userId, sessionId);
    sendJson(res, 200, { ok: true }, { "Set-Cookie": cookie, "Cache-Control": "no-store" });
  }
}

interface Report {
  clientUuid: string;
  provisionalNo: string | null;
  error: string;
  attempts: number;
  totalMinor: number;
  currency: string;
  appVersion: string;
}

/** The report, or the text of what is wrong with it. */
export function validateReport(body: unknown): Report | string {
  if (typeof body !== "object" || body === null || Array.isArray(body)) return "the report must be a JSON object";
  const b = body as Record<string, unknown>;
  const text = (k: string, max: number, allowEmpty = true): string | null =>
    typeof b[k] === "string" && (allowEmpty || b[k] !== "") && (b[k] as string).length <= max ? (b[k] as string) : null;
  const clientUuid = text("clientUuid", 64, false);
  if (clientUuid === null) return "clientUuid must be a text of 1 to 64 characters";
  const provisionalNo = b.provisionalNo === null ? null : text("provisionalNo", 40);
  if (provisionalNo === null && b.provisionalNo !== null) return "provisionalNo must be a text of at most 40 characters";
  const error = text("error", 4000);
  if (error === null) return "error must be a text of at most 4000 characters";
  if (!Number.isSafeInteger(b.attempts) || (b.attempts as number) < 0) return "attempts must be a whole number";
  if (!Number.isSafeInteger(b.totalMinor)) return "totalMinor must be a whole number of minor units";
  const currency = text("currency", 8, false);
  if (currency === null) return "currency must be a short text";
  const appVersion = text("appVersion", 64, false);
  if (appVersion === null) return "appVersion must be a text of 1 to 64 characters";
  return { clientUuid, provisionalNo, error, attempts: b.attempts as number, totalMinor: b.totalMinor as number, currency, appVersion };
}
