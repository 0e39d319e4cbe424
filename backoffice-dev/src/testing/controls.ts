// Test controls under /__test/, offered only when the stand-in runs with HALVO_STANDIN_TEST=1.
// They change the server's state the way the shop's back office or an outage would, and read
// back what the server holds. Identifiers come from allow-lists; values are bound parameters.
import type { AuthService } from "../auth/service.ts";
import { isUuid, DEFAULT_ACCESS_TTL_SECONDS } from "../auth/service.ts";
import { parseSeedSize, readSecrets } from "../config.ts";
import { seed, type Db } from "../db.ts";
import { NAV_LOGO_CHOICES, type DesktopApi, type NavLogoChoice, type NavPatch } from "../desktop/api.ts";
import { HttpError, readJson, sendJson, type Req, type Res } from "../http.ts";
import { hashPassword } from "../passwords.ts";
import type { Catalog } from "../rest/handler.ts";
import type { Faults } from "./faults.ts";
import type { RequestLog } from "./requestLog.ts";
import { isPrefLinkName, type SitePages } from "../site/pages.ts";

/** Catalogue and shop tables whose rows a test may change, and the columns it may not. */
const EDITABLE_TABLES = ["orgs", "bill_formats", "products", "batches", "parties", "tax_rules"] as const;
const FIXED_COLUMNS = new Set(["id", "org_id", "updated_at"]);
const COOKIE_TOKEN = /^[A-Za-z0-9_.-]{1,64}$/;

export interface ControlDeps {
  db: Db;
  auth: AuthService;
  desktop: DesktopApi;
  faults: Faults;
  catalog: Catalog;
  requests: RequestLog;
  site: SitePages;
}

/** "demo", "second" or a shop id. */
async function orgId(db: Db, ref: unknown): Promise<string> {
  const text = ref === undefined ? "demo" : ref;
  if (typeof text !== "string") throw bad("org must be a text");
  if (isUuid(text)) return text;
  if (!/^[a-z0-9-]{1,40}$/.test(text)) throw bad("org must be a shop id or a seed name");
  const r = await db.admin.query("SELECT md5($1)::uuid AS id", [`org/${text}`]);
  return r.rows[0].id;
}

async function userId(db: Db, email: unknown): Promise<string> {
  if (typeof email !== "string") throw bad("email is required");
  const r = await db.admin.query("SELECT id FROM auth.users WHERE lower(email) = lower($1)", [email]);
  if (!r.rows[0]) throw new HttpError(404, { error: `no account ${email}` });
  return r.rows[0].id;
}

function bad(message: string): HttpError {
  return new HttpError(400, { error: message });
}

/** A patch of the navigation model: { counter?: "native"|"web", hide?: [view, ...], logo?: choice }. */
function navPatch(input: unknown): NavPatch {
  if (typeof input !== "object" || input === null || Array.isArray(input)) throw bad("patch must be an object");
  const p = input as Record<string, unknown>;
  const patch: NavPatch = {};
  if (p.counter !== undefined) {
    if (p.counter !== "native" && p.counter !== "web") throw bad('patch.counter must be "native" or "web"');
    patch.counter = p.counter;
  }
  if (p.hide !== undefined) {
    if (!Array.isArray(p.hide) || !p.hide.every((v) => typeof v === "string")) throw bad("patch.hide must be a list of views");
    patch.hide = p.hide as string[];
  }
  if (p.logo !== undefined) {
    if (!(NAV_LOGO_CHOICES as readonly unknown[]).includes(p.logo)) throw bad(`patch.logo must be one of ${NAV_LOGO_CHOICES.join(", ")}`);
    patch.logo = p.logo as NavLogoChoice;
  }
  return patch;
}

function int(v: unknown, name: string, min: number, max: number): number {
  if (!Number.isSafeInteger(v) || (v as number) < min || (v as number) > max) throw bad(`${name} must be a whole number from ${min} to ${max}`);
  return v as number;
}

export async function handleTestControl(deps: ControlDeps, req: Req, res: Res, url: URL): Promise<void> {
  const { db, auth, desktop, faults } = deps;
  const name = url.pathname.slice("/__test/".length);
  const q = url.searchParams;
  try {
    const body = req.method === "POST" ? await readJson(req, () => bad("the body must be JSON")) : undefined;
    const b = (typeof body === "object" && body !== null ? body : {}) as Record<string, unknown>;
    const reply = (value: unknown) => sendJson(res, 200, value);
    switch (`${req.method} ${name}`) {
      case "GET ping":
        return reply({ ok: true, testMode: true });
      case "POST reset":
        faults.clear();
        deps.requests.clear();
        deps.site.pendingPrefs.clear();
        desktop.phoneLimiter.reset();
        desktop.addressLimiter.reset();
        desktop.navOverrides.clear();
        auth.accessTtlSeconds = DEFAULT_ACCESS_TTL_SECONDS;
        return reply({ ok: true });
      case "POST reseed": {
        const size = parseSeedSize(typeof b.size === "string" ? b.size : undefined);
        await seed(db.admin, size, await hashPassword(readSecrets().demoPassword));
        faults.clear();
        desktop.phoneLimiter.reset();
        desktop.addressLimiter.reset();
        desktop.navOverrides.clear();
        auth.accessTtlSeconds = DEFAULT_ACCESS_TTL_SECONDS;
        return reply({ ok: true, size });
      }
      case "POST fail": {
        if (typeof b.path !== "string" || !b.path.startsWith("/")) throw bad("path must start with /");
        const drop = b.drop === true;
        const status = b.status === undefined ? 503 : int(b.status, "status", 100, 599);
        faults.addFail({
          path: b.path,
          method: typeof b.method === "string" ? b.method : undefined,
          remaining: b.count === undefined ? 1 : int(b.count, "count", 1, 10_000),
          status,
          body: b.body,
          drop,
        });
        return reply({ ok: true, faults: faults.snapshot() });
      }
      case "POST delay": {
        if (typeof b.path !== "string" || !b.path.startsWith("/")) throw bad("path must start with /");
        faults.addDelay({
          path: b.path,
          method: typeof b.method === "string" ? b.method : undefined,
          ms: int(b.ms, "ms", 0, 120_000),
          remaining: b.count === undefined ? undefined : int(b.count, "count", 1, 10_000),
        });
        return reply({ ok: true, faults: faults.snapshot() });
      }
      case "GET requests":
        return reply(deps.requests.list(q.get("prefix") ?? "/"));
      case "GET faults":
        return reply(faults.snapshot());
      case "POST membership": {
        const uid = await userId(db, b.email);
        const org = await orgId(db, b.org);
        if (typeof b.active !== "boolean") throw bad("active must be true or false");
        const role = b.role === undefined ? null : String(b.role);
        const r = await db.admin.query(
          `INSERT INTO public.org_members (user_id, org_id, role, is_active) VALUES ($1, $2, coalesce($3, 'cashier'), $4)
           ON CONFLICT (user_id, org_id) DO UPDATE SET is_active = EXCLUDED.is_active, role = coalesce($3, org_members.role)
           RETURNING user_id, org_id, role, is_active, can_discount`,
          [uid, org, role, b.active],
        );
        return reply(r.rows[0]);
      }
      case "POST data-reset": {
        const org = await orgId(db, b.org);
        const r = await db.admin.query(
          "UPDATE public.orgs SET data_reset_at = clock_timestamp() WHERE id = $1 RETURNING to_json(data_reset_at) AS stamp",
          [org],
        );
        if (!r.rows[0]) throw new HttpError(404, { error: "no such shop" });
        return reply({ data_reset_at: r.rows[0].stamp });
      }
      case "POST batch-price": {
        if (typeof b.batchId !== "string" || !isUuid(b.batchId)) throw bad("batchId must be a UUID");
        const price = int(b.priceMinor, "priceMinor", 0, Number.MAX_SAFE_INTEGER);
        const r = await db.admin.query(
          "UPDATE public.batches SET sale_price_minor = $1 WHERE id = $2 RETURNING row_to_json(batches.*) AS row",
          [price, b.batchId],
        );
        if (!r.rows[0]) throw new HttpError(404, { error: "no such batch" });
        return reply(r.rows[0].row);
      }
      case "POST update-row": {
        const table = String(b.table);
        if (!(EDITABLE_TABLES as readonly string[]).includes(table)) throw bad(`table must be one of ${EDITABLE_TABLES.join(", ")}`);
        if (typeof b.id !== "string" || !isUuid(b.id)) throw bad("id must be a UUID");
        const set = b.set;
        if (typeof set !== "object" || set === null || Array.isArray(set) || Object.keys(set).length === 0) throw bad("set must be an object of columns");
        const columns = deps.catalog.tables.get(table)!;
        const params: unknown[] = [];
        const assignments = Object.entries(set as Record<string, unknown>).map(([col, value]) => {
          if (!columns.has(col) || FIXED_COLUMNS.has(col)) throw bad(`column ${col} cannot be set`);
          params.push(value !== null && typeof value === "object" ? JSON.stringify(value) : value);
          return `"${col}" = $${params.length}`;
        });
        params.push(b.id);
        const r = await db.admin.query(
          `UPDATE public."${table}" SET ${assignments.join(", ")} WHERE id = $${params.length} RETURNING row_to_json("${table}".*) AS row`,
          params,
        );
        if (!r.rows[0]) throw new HttpError(404, { error: "no such row" });
        return reply(r.rows[0].row);
      }
      case "POST auth-config":
        auth.accessTtlSeconds = int(b.accessTokenTtlSeconds, "accessTokenTtlSeconds", -86_400, 86_400);
        return reply({ accessTokenTtlSeconds: auth.accessTtlSeconds });
      case "POST end-sessions": {
        const uid = await userId(db, b.email);
        const r = await db.admin.query("UPDATE auth.sessions SET ended_at = now() WHERE user_id = $1 AND ended_at IS NULL", [uid]);
        return reply({ ended: r.rowCount });
      }
      case "POST nav": {
        const key = b.email === undefined ? "*" : await userId(db, b.email);
        if (b.clear === true) desktop.navOverrides.delete(key);
        else if (b.patch !== undefined) desktop.navOverrides.set(key, { patch: navPatch(b.patch) });
        else desktop.navOverrides.set(key, { status: b.status === undefined ? 200 : int(b.status, "status", 100, 599), body: b.body ?? null });
        return reply({ ok: true });
      }
      case "POST pending-pref": {
        const uid = await userId(db, b.email);
        if (b.link === null) deps.site.pendingPrefs.delete(uid);
        else if (isPrefLinkName(b.link)) deps.site.pendingPrefs.set(uid, b.link);
        else throw bad("link must be hideOn, hideOff, width58, width80 or null");
        return reply({ ok: true });
      }
      case "GET ids": {
        const users = await db.admin.query("SELECT id, email, phone FROM auth.users ORDER BY email");
        return reply({
          orgs: { demo: await orgId(db, "demo"), second: await orgId(db, "second") },
          users: Object.fromEntries(users.rows.map((u) => [u.email, { id: u.id, phone: u.phone }])),
        });
      }
      case "GET bills": {
        const org = await orgId(db, q.get("org") ?? undefined);
        const client = q.get("clientUuid");
        if (client !== null && !isUuid(client)) throw bad("clientUuid must be a UUID");
        const r = await db.admin.query(
          `SELECT coalesce(json_agg(x ORDER BY x.received_at), '[]') AS bills FROM (
             SELECT b.*, (SELECT coalesce(json_agg(l ORDER BY l.line_no), '[]') FROM public.bill_lines l WHERE l.bill_id = b.id) AS lines
               FROM public.bills b WHERE b.org_id = $1 AND ($2::uuid IS NULL OR b.client_uuid = $2::uuid)) x`,
          [org, client],
        );
        return reply(r.rows[0].bills);
      }
      case "GET bill-problems": {
        const org = await orgId(db, q.get("org") ?? undefined);
        const r = await db.admin.query("SELECT coalesce(json_agg(r ORDER BY r.id), '[]') AS rows FROM public.bill_problem_reports r WHERE r.org_id = $1", [org]);
        return reply(r.rows[0].rows);
      }
      case "GET ledger": {
        const org = await orgId(db, q.get("org") ?? undefined);
        const party = q.get("party");
        if (party !== null && !isUuid(party)) throw bad("party must be a UUID");
        const r = await db.admin.query(
          "SELECT coalesce(json_agg(l ORDER BY l.id), '[]') AS rows FROM public.customer_ledger l WHERE l.org_id = $1 AND ($2::uuid IS NULL OR l.party_id = $2::uuid)",
          [org, party],
        );
        return reply(r.rows[0].rows);
      }
      case "GET row": {
        const table = q.get("table") ?? "";
        const id = q.get("id") ?? "";
        if (!(EDITABLE_TABLES as readonly string[]).includes(table)) throw bad(`table must be one of ${EDITABLE_TABLES.join(", ")}`);
        if (!isUuid(id)) throw bad("id must be a UUID");
        const r = await db.admin.query(`SELECT row_to_json(t.*) AS row FROM public."${table}" t WHERE t.id = $1`, [id]);
        if (!r.rows[0]) throw new HttpError(404, { error: "no such row" });
        return reply(r.rows[0].row);
      }
      case "GET set-cookie": {
        // Plants a cookie of the back-office site, as its pages would, for sign-out clean-up tests.
        const cookieName = q.get("name") ?? "";
        const value = q.get("value") ?? "1";
        const domain = q.get("domain");
        if (!COOKIE_TOKEN.test(cookieName) || !COOKIE_TOKEN.test(value)) throw bad("name and value must be cookie tokens");
        if (domain !== null && !/^\.?[a-z0-9.-]{1,100}$/.test(domain)) throw bad("domain must be a host name");
        const cookie = `${cookieName}=${value}; Path=/; Secure; SameSite=Lax; Max-Age=3600${domain ? `; Domain=${domain}` : ""}`;
        return sendJson(res, 200, { ok: true }, { "Set-Cookie": cookie });
      }
      default:
        return sendJson(res, 404, { error: `no test control ${req.method} ${name}` });
    }
  } catch (e) {
    if (e instanceof HttpError) return sendJson(res, e.status, e.body);
    const pgErr = e as { code?: string; message?: string };
    if (typeof pgErr.code === "string") return sendJson(res, 400, { error: pgErr.message, code: pgErr.code });
    throw e;
  }
}
