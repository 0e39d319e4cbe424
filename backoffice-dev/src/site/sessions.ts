// The back-office site's own sign-in: a cookie naming a server-side session. The desktop bridge
// makes one from the counter's token pair; the sign-in form makes one from a password.
import { createHash, randomBytes } from "node:crypto";
import type { Db } from "../db.ts";
import { parseCookies, type Req } from "../http.ts";

export const SITE_SESSION_COOKIE = "halvo_site";
/** The site's record of the hide-dashboard choice; the counter's sign-out clean-up spares it. */
export const HIDE_DASHBOARD_COOKIE = "halvo_hide_dashboard";
const SITE_SESSION_HOURS = 12;

const hash = (v: string) => createHash("sha256").update(v).digest("hex");

export class SiteSessions {
  constructor(private readonly db: Db) {}

  /** Starts a site session and gives the Set-Cookie header for it. */
  async start(userId: string, authSessionId: string | null): Promise<string> {
    const id = randomBytes(24).toString("base64url");
    await this.db.admin.query(
      `INSERT INTO auth.site_sessions (id_hash, user_id, auth_session_id, expires_at)
       VALUES ($1, $2, $3, now() + make_interval(hours => $4))`,
      [hash(id), userId, authSessionId, SITE_SESSION_HOURS],
    );
    return `${SITE_SESSION_COOKIE}=${id}; Path=/; HttpOnly; Secure; SameSite=Lax; Max-Age=${SITE_SESSION_HOURS * 3600}`;
  }

  /** The signed-in user of this request, or null. */
  async userOf(req: Req): Promise<{ userId: string; email: string | null; fullName: string } | null> {
    const id = parseCookies(req).get(SITE_SESSION_COOKIE);
    if (!id || id.length > 100) return null;
    const r = await this.db.admin.query(
      `SELECT s.user_id, u.email, u.full_name FROM auth.site_sessions s JOIN auth.users u ON u.id = s.user_id
        WHERE s.id_hash = $1 AND s.expires_at > now()`,
      [hash(id)],
    );
    const row = r.rows[0];
    return row ? { userId: row.user_id, email: row.email, fullName: row.full_name } : null;
  }

  async end(req: Req): Promise<string> {
    const id = parseCookies(req).get(SITE_SESSION_COOKIE);
    if (id) await this.db.admin.query("DELETE FROM auth.site_sessions WHERE id_hash = $1", [hash(id)]);
    return `${SITE_SESSION_COOKIE}=; Path=/; HttpOnly; Secure; SameSite=Lax; Max-Age=0`;
  }
}
