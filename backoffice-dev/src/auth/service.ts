// Accounts, sessions and tokens: the part of the backend's Auth that the counter and the site use.
// Access tokens are HS256 JWTs; refresh tokens rotate on every use and are stored only as hashes.
import { createHash, randomBytes, randomUUID } from "node:crypto";
import { PUBLIC_ORIGIN } from "../config.ts";
import type { Db } from "../db.ts";
import { signJwt, verifyJwt, type JwtClaims } from "../jwt.ts";
import { verifyPassword } from "../passwords.ts";

/** Default life of an access token, as a hosted project issues them. */
export const DEFAULT_ACCESS_TTL_SECONDS = 3600;
/** A refresh token used again within this window (two tabs refreshing at once) answers its child. */
export const REFRESH_REUSE_INTERVAL_MS = 10_000;

export interface UserRecord {
  id: string;
  email: string | null;
  phone: string | null;
  full_name: string;
  created_at: Date;
  last_sign_in_at: Date | null;
}

export interface SessionReply {
  access_token: string;
  token_type: "bearer";
  expires_in: number;
  expires_at: number;
  refresh_token: string;
  user: Record<string, unknown>;
}

/** An Auth refusal: status, machine code and message, as the client library reads them. */
export class AuthError extends Error {
  constructor(readonly status: number, readonly code: string, message: string) {
    super(message);
  }
}

export type AccessCheck =
  | { ok: true; claims: JwtClaims & { sub: string; session_id?: string } }
  | { ok: false; reason: "missing" | "malformed" | "bad-signature" | "expired" | "not-a-user" };

const hashToken = (token: string) => createHash("sha256").update(token).digest("hex");

export class AuthService {
  accessTtlSeconds = DEFAULT_ACCESS_TTL_SECONDS;

  constructor(private readonly db: Db, private readonly jwtSecret: string) {}

  /** Checks an access token of a signed-in user (role authenticated, with a subject). */
  checkAccessToken(token: string | null): AccessCheck {
    if (!token) return { ok: false, reason: "missing" };
    const r = verifyJwt(token, this.jwtSecret);
    if (!r.ok) return r;
    if (r.claims.role !== "authenticated" || typeof r.claims.sub !== "string" || !isUuid(r.claims.sub)) {
      return { ok: false, reason: "not-a-user" };
    }
    return { ok: true, claims: r.claims as JwtClaims & { sub: string; session_id?: string } };
  }

  async findUserByEmail(email: string): Promise<(UserRecord & { password_hash: string }) | null> {
    const r = await this.db.admin.query(
      "SELECT id, email, phone, full_name, created_at, last_sign_in_at, password_hash FROM auth.users WHERE lower(email) = lower($1)",
      [email],
    );
    return r.rows[0] ?? null;
  }

  async findUserByPhone(phone: string): Promise<(UserRecord & { password_hash: string }) | null> {
    const r = await this.db.admin.query(
      "SELECT id, email, phone, full_name, created_at, last_sign_in_at, password_hash FROM auth.users WHERE phone = $1",
      [phone],
    );
    return r.rows[0] ?? null;
  }

  async findUser(id: string): Promise<UserRecord | null> {
    const r = await this.db.admin.query(
      "SELECT id, email, phone, full_name, created_at, last_sign_in_at FROM auth.users WHERE id = $1",
      [id],
    );
    return r.rows[0] ?? null;
  }

  /** Password sign-in; null when the account or the password is wrong. */
  async signInWithPassword(lookup: { email?: string; phone?: string }, password: string): Promise<SessionReply | null> {
    const user = lookup.email !== undefined ? await this.findUserByEmail(lookup.email) : await this.findUserByPhone(lookup.phone ?? "");
    if (!user || !(await verifyPassword(password, user.password_hash))) return null;
    await this.db.admin.query("UPDATE auth.users SET last_sign_in_at = now() WHERE id = $1", [user.id]);
    return this.startSession(user, lookup.email !== undefined ? "password" : "phone");
  }

  private async startSession(user: UserRecord, method: string): Promise<SessionReply> {
    const sessionId = randomUUID();
    const refresh = newRefreshToken();
    const client = await this.db.admin.connect();
    try {
      await client.query("BEGIN");
      await client.query("INSERT INTO auth.sessions (id, user_id) VALUES ($1, $2)", [sessionId, user.id]);
      await client.query("INSERT INTO auth.refresh_tokens (token_hash, session_id) VALUES ($1, $2)", [hashToken(refresh), sessionId]);
      await client.query("COMMIT");
    } catch (e) {
      await client.query("ROLLBACK").catch(() => undefined);
      throw e;
    } finally {
      client.release();
    }
    return this.reply(user, sessionId, refresh, method);
  }

  /** Rotates a refresh token: the old one is spent, a new pair is issued for the same session. */
  async refresh(refreshToken: string): Promise<SessionReply> {
    const hash = hashToken(refreshToken);
    const client = await this.db.admin.connect();
    try {
      await client.query("BEGIN");
      const found = await client.query(
        `SELECT t.token_hash, t.session_id, t.revoked_at, s.user_id, s.ended_at
           FROM auth.refresh_tokens t JOIN auth.sessions s ON s.id = t.session_id
          WHERE t.token_hash = $1 FOR UPDATE OF t, s`,
        [hash],
      );
      const row = found.rows[0];
      if (!row || row.ended_at) {
        await client.query("ROLLBACK");
        throw new AuthError(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
      }
      let next: string;
      if (row.revoked_at) {
        const child = await client.query(
          "SELECT token_hash FROM auth.refresh_tokens WHERE parent_hash = $1 AND revoked_at IS NULL",
          [hash],
        );
        const recent = Date.now() - new Date(row.revoked_at).getTime() < REFRESH_REUSE_INTERVAL_MS;
        if (!recent || child.rowCount === 0) {
          // A spent token used again later means it leaked: end the whole session.
          await client.query("UPDATE auth.sessions SET ended_at = now() WHERE id = $1", [row.session_id]);
          await client.query("COMMIT");
          throw new AuthError(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
        }
        // Children are stored only as hashes, so the racing caller gets a sibling of its own;
        // the child the first caller holds stays valid.
        next = newRefreshToken();
      } else {
        next = newRefreshToken();
        await client.query("UPDATE auth.refresh_tokens SET revoked_at = now() WHERE token_hash = $1", [hash]);
      }
      await client.query("INSERT INTO auth.refresh_tokens (token_hash, session_id, parent_hash) VALUES ($1, $2, $3)", [
        hashToken(next),
        row.session_id,
        hash,
      ]);
      await client.query("COMMIT");
      const user = await this.findUser(row.user_id);
      if (!user) throw new AuthError(400, "user_not_found", "User from the session no longer exists");
      return this.reply(user, row.session_id, next, "token_refresh");
    } finally {
      client.release();
    }
  }

  /** Whether a refresh token belongs to a live session, without spending it; gives the user id. */
  async peekRefreshToken(refreshToken: string): Promise<{ userId: string; sessionId: string } | null> {
    const r = await this.db.admin.query(
      `SELECT s.user_id, s.id FROM auth.refresh_tokens t JOIN auth.sessions s ON s.id = t.session_id
        WHERE t.token_hash = $1 AND t.revoked_at IS NULL AND s.ended_at IS NULL`,
      [hashToken(refreshToken)],
    );
    return r.rows[0] ? { userId: r.rows[0].user_id, sessionId: r.rows[0].id } : null;
  }

  async sessionIsLive(sessionId: string | undefined): Promise<boolean> {
    if (!sessionId || !isUuid(sessionId)) return false;
    const r = await this.db.admin.query("SELECT 1 FROM auth.sessions WHERE id = $1 AND ended_at IS NULL", [sessionId]);
    return (r.rowCount ?? 0) > 0;
  }

  async signOut(claims: { sub: string; session_id?: string }, scope: "local" | "global" | "others"): Promise<void> {
    const q: Record<typeof scope, [string, unknown[]]> = {
      local: ["UPDATE auth.sessions SET ended_at = now() WHERE id = $1 AND ended_at IS NULL", [claims.session_id]],
      global: ["UPDATE auth.sessions SET ended_at = now() WHERE user_id = $1 AND ended_at IS NULL", [claims.sub]],
      others: ["UPDATE auth.sessions SET ended_at = now() WHERE user_id = $1 AND id <> $2 AND ended_at IS NULL", [claims.sub, claims.session_id]],
    };
    if (scope !== "global" && (!claims.session_id || !isUuid(claims.session_id))) return;
    const [sql, params] = q[scope];
    await this.db.admin.query(sql, params);
  }

  userJson(user: UserRecord): Record<string, unknown> {
    const created = new Date(user.created_at).toISOString();
    const provider = user.email ? "email" : "phone";
    return {
      id: user.id,
      aud: "authenticated",
      role: "authenticated",
      email: user.email ?? "",
      phone: user.phone ? user.phone.replace(/^\+/, "") : "",
      email_confirmed_at: user.email ? created : undefined,
      phone_confirmed_at: user.phone ? created : undefined,
      confirmed_at: created,
      last_sign_in_at: user.last_sign_in_at ? new Date(user.last_sign_in_at).toISOString() : undefined,
      app_metadata: { provider, providers: [provider] },
      user_metadata: { full_name: user.full_name },
      identities: [],
      created_at: created,
      updated_at: created,
      is_anonymous: false,
    };
  }

  private reply(user: UserRecord, sessionId: string, refreshToken: string, method: string): SessionReply {
    const now = Math.floor(Date.now() / 1000);
    const exp = now + this.accessTtlSeconds;
    const claims: JwtClaims = {
      aud: "authenticated",
      exp,
      iat: now,
      iss: `${PUBLIC_ORIGIN}/sb/auth/v1`,
      sub: user.id,
      email: user.email ?? "",
      phone: user.phone ? user.phone.replace(/^\+/, "") : "",
      app_metadata: { provider: user.email ? "email" : "phone", providers: [user.email ? "email" : "phone"] },
      user_metadata: { full_name: user.full_name },
      role: "authenticated",
      aal: "aal1",
      amr: [{ method, timestamp: now }],
      session_id: sessionId,
      is_anonymous: false,
    };
    return {
      access_token: signJwt(claims, this.jwtSecret),
      token_type: "bearer",
      expires_in: this.accessTtlSeconds,
      expires_at: exp,
      refresh_token: refreshToken,
      user: this.userJson(user),
    };
  }
}

function newRefreshToken(): string {
  return randomBytes(24).toString("base64url");
}

export function isUuid(v: string): boolean {
  return /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/.test(v);
}
