// HTTP face of the Auth service under /sb/auth/v1, shaped like the hosted Auth server's replies
// so that @supabase/supabase-js handles them as it would in production.
import { AuthError, type AuthService } from "./service.ts";
import { bearerToken, HttpError, readJson, sendJson, type Req, type Res } from "../http.ts";

/** Replies carry this API version, so the client reads error codes from `code`. */
const API_VERSION_HEADERS = { "X-Supabase-Api-Version": "2024-01-01" };

function authError(res: Res, status: number, code: string, message: string): void {
  sendJson(res, status, { code, message }, API_VERSION_HEADERS);
}

export async function handleAuth(auth: AuthService, req: Req, res: Res, path: string, url: URL): Promise<void> {
  try {
    if (path === "/token" && req.method === "POST") return await token(auth, req, res, url.searchParams.get("grant_type"));
    if (path === "/user" && req.method === "GET") return await user(auth, req, res);
    if (path === "/logout" && req.method === "POST") return await logout(auth, req, res, url.searchParams.get("scope") ?? "global");
    if (path === "/health" && req.method === "GET") return sendJson(res, 200, { name: "auth", description: "local stand-in" });
    return authError(res, 404, "not_found", "This Auth endpoint is not offered by the stand-in");
  } catch (e) {
    if (e instanceof AuthError) return authError(res, e.status, e.code, e.message);
    if (e instanceof HttpError) return authError(res, e.status, "validation_failed", e.message);
    throw e;
  }
}

async function token(auth: AuthService, req: Req, res: Res, grant: string | null): Promise<void> {
  const body = await readJson(req, () => new HttpError(400, { message: "Could not parse request body as JSON" }));
  const fields = typeof body === "object" && body !== null ? (body as Record<string, unknown>) : {};
  if (grant === "password") {
    const password = fields.password;
    const email = fields.email;
    const phone = fields.phone;
    if (typeof password !== "string" || (typeof email !== "string" && typeof phone !== "string")) {
      return authError(res, 400, "validation_failed", "A password and an email or phone are required");
    }
    const lookup = typeof email === "string" ? { email: email.trim() } : { phone: normalisePhone(String(phone)) ?? "" };
    const session = await auth.signInWithPassword(lookup, password);
    if (!session) return authError(res, 400, "invalid_credentials", "Invalid login credentials");
    return sendJson(res, 200, session, API_VERSION_HEADERS);
  }
  if (grant === "refresh_token") {
    if (typeof fields.refresh_token !== "string" || fields.refresh_token === "") {
      return authError(res, 400, "validation_failed", "refresh_token is required");
    }
    return sendJson(res, 200, await auth.refresh(fields.refresh_token), API_VERSION_HEADERS);
  }
  return authError(res, 400, "validation_failed", "Unsupported grant_type");
}

async function user(auth: AuthService, req: Req, res: Res): Promise<void> {
  const check = auth.checkAccessToken(bearerToken(req));
  if (!check.ok) {
    if (check.reason === "missing") return authError(res, 401, "no_authorization", "This endpoint requires a valid Bearer token");
    const why = check.reason === "expired" ? "token is expired" : "unable to parse or verify signature";
    return authError(res, 403, "bad_jwt", `invalid JWT: ${why}`);
  }
  if (!(await auth.sessionIsLive(check.claims.session_id))) {
    return authError(res, 403, "session_not_found", "Session from session_id claim in JWT does not exist");
  }
  const u = await auth.findUser(check.claims.sub);
  if (!u) return authError(res, 403, "user_not_found", "User from sub claim in JWT does not exist");
  sendJson(res, 200, auth.userJson(u), API_VERSION_HEADERS);
}

async function logout(auth: AuthService, req: Req, res: Res, scope: string): Promise<void> {
  if (scope !== "local" && scope !== "global" && scope !== "others") {
    return authError(res, 400, "validation_failed", "scope must be global, local or others");
  }
  const check = auth.checkAccessToken(bearerToken(req));
  if (!check.ok) {
    if (check.reason === "missing") return authError(res, 401, "no_authorization", "This endpoint requires a valid Bearer token");
    return authError(res, 403, "bad_jwt", "invalid JWT: unable to parse or verify signature, or token is expired");
  }
  await auth.signOut(check.claims, scope);
  res.writeHead(204, API_VERSION_HEADERS);
  res.end();
}

/**
 * A phone number in the stored form "+92…": spaces and dashes dropped, a local "03…" or a
 * bare "92…" written with the country code. Null when it cannot be a phone number.
 */
export function normalisePhone(input: string): string | null {
  const compact = input.replace(/[\s\-()]/g, "");
  if (!/^\+?\d{7,15}$/.test(compact)) return null;
  if (compact.startsWith("+")) return compact;
  if (compact.startsWith("00")) return `+${compact.slice(2)}`;
  if (compact.startsWith("0")) return `+92${compact.slice(1)}`;
  if (compact.startsWith("92")) return `+${compact}`;
  return `+${compact}`;
}
