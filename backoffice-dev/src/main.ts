// The stand-in's server: the back-office site and, under /sb, the backend it proxies (Auth and
// REST), on https://localhost:5443 over loopback only. Started by backoffice-dev/ctl.sh.
import { createReadStream, existsSync, statSync } from "node:fs";
import { createServer, type Server } from "node:https";
import { join } from "node:path";
import { AuthService } from "./auth/service.ts";
import { handleAuth } from "./auth/routes.ts";
import { HTTPS_PORT, LISTEN_HOSTS, LOCAL, parseSeedSize, readDbPassword, readSecrets, readTls, TEST_MODE } from "./config.ts";
import { connect, prepareDatabase, seed, seededSize, sizeKey } from "./db.ts";
import { DesktopApi } from "./desktop/api.ts";
import { applyCors, sendJson, type Req, type Res } from "./http.ts";
import { verifyJwt } from "./jwt.ts";
import { hashPassword } from "./passwords.ts";
import { loadCatalog, RestHandler } from "./rest/handler.ts";
import { SitePages } from "./site/pages.ts";
import { SiteSessions } from "./site/sessions.ts";
import { handleTestControl } from "./testing/controls.ts";
import { Faults } from "./testing/faults.ts";
import { isBackendPreflight, isSitePage, RequestLog } from "./testing/requestLog.ts";

const log = (line: string) => console.error(`[standin] ${line}`);
const ACCESS_LOG = process.env.HALVO_STANDIN_LOG === "1";

async function main(): Promise<void> {
  const secrets = readSecrets();
  const dbPassword = readDbPassword();
  const { rebuilt } = await prepareDatabase(dbPassword, log);
  const db = connect(dbPassword);

  const wanted = process.env.HALVO_STANDIN_SIZE ? parseSeedSize(process.env.HALVO_STANDIN_SIZE) : null;
  const current = await seededSize(db.admin);
  if (rebuilt || current === null || (wanted && sizeKey(wanted) !== current)) {
    const size = wanted ?? parseSeedSize(undefined);
    log(`seeding ${sizeKey(size)} (products/batches/customers)`);
    await seed(db.admin, size, await hashPassword(secrets.demoPassword));
  }

  const catalog = await loadCatalog(db.admin);
  const auth = new AuthService(db, secrets.jwtSecret);
  const sessions = new SiteSessions(db);
  const desktop = new DesktopApi(db, auth, sessions);
  const rest = new RestHandler(db, catalog, secrets.jwtSecret);
  const site = new SitePages(db, auth, sessions);
  const faults = new Faults();
  const requests = new RequestLog();

  /** The gateway's key check in front of Auth and REST: a JWT of ours with role anon. */
  const apiKeyRefusal = (req: Req, url: URL): object | null => {
    const key = (req.headers.apikey as string | undefined) ?? url.searchParams.get("apikey");
    if (!key) return { message: "No API key found in request", hint: "No `apikey` request header or url param was found." };
    const r = verifyJwt(key, secrets.jwtSecret);
    if (!r.ok || (r.claims.role !== "anon" && r.claims.role !== "service_role")) {
      return { message: "Invalid API key", hint: "Double check your Supabase `anon` or `service_role` API key." };
    }
    return null;
  };

  async function route(req: Req, res: Res): Promise<void> {
    const url = new URL(req.url ?? "/", `https://localhost:${HTTPS_PORT}`);
    const path = url.pathname;
    if (path === "/__health") return sendJson(res, 200, { ok: true, testMode: TEST_MODE });
    if (path.startsWith("/__test/")) {
      if (!TEST_MODE) return sendJson(res, 404, { error: "not-found" });
      return handleTestControl({ db, auth, desktop, faults, catalog, requests, site }, req, res, url);
    }

    // CORS first: a page's preflight must neither use up nor meet an injected fault, which is
    // meant for the request itself.
    const crossOrigin = path.startsWith("/sb/") || path.startsWith("/api/");
    if (crossOrigin && applyCors(req, res)) return;

    const fault = faults.take(req.method ?? "GET", path);
    if (fault.delayMs > 0) await new Promise((r) => setTimeout(r, fault.delayMs));
    if (fault.kind === "drop") {
      req.socket.destroy();
      return;
    }
    if (fault.kind === "fail") return sendJson(res, fault.status, fault.body);

    if (path.startsWith("/sb/auth/v1/") || path.startsWith("/sb/rest/v1/")) {
      const refusal = apiKeyRefusal(req, url);
      if (refusal) return sendJson(res, 401, refusal);
      if (path.startsWith("/sb/auth/v1/")) return handleAuth(auth, req, res, path.slice("/sb/auth/v1".length), url);
      return rest.handle(req, res, path.slice("/sb/rest/v1".length), url);
    }
    if (path.startsWith("/sb/")) return sendJson(res, 404, { message: "no route matched with those values" });
    if (path.startsWith("/api/")) return desktop.handle(req, res, path);
    if (path.startsWith("/updates/")) return serveUpdate(res, path.slice("/updates/".length));
    if (await site.handle(req, res, url)) return;
    sendJson(res, 404, { error: "not-found" });
  }

  const handler = (req: Req, res: Res) => {
    const started = process.hrtime.bigint();
    if (TEST_MODE) {
      const target = req.url ?? "/";
      if (isSitePage(target) || isBackendPreflight(req.method ?? "GET", target)) {
        res.on("finish", () =>
          requests.add({
            method: req.method ?? "GET",
            target,
            status: res.statusCode,
            inPlace: req.headers["x-halvo-partial"] === "1",
            at: new Date().toISOString(),
          }),
        );
      }
    }
    if (ACCESS_LOG) {
      res.on("finish", () => {
        const ms = Number(process.hrtime.bigint() - started) / 1e6;
        log(`${req.method} ${(req.url ?? "").split("?")[0]} ${res.statusCode} ${ms.toFixed(1)}ms`);
      });
    }
    route(req, res).catch((e: unknown) => {
      const err = e as { code?: string; message?: string; stack?: string };
      const unavailable = err.code === "ECONNREFUSED" || err.code === "57P01" || err.code === "57P03";
      if (!unavailable) log(`error on ${req.method} ${(req.url ?? "").split("?")[0]}: ${err.stack ?? err.message}`);
      if (!res.headersSent) sendJson(res, unavailable ? 503 : 500, { error: unavailable ? "database-unavailable" : "internal-error" });
      else res.destroy();
    });
  };

  const tls = readTls();
  const servers: Server[] = [];
  for (const host of LISTEN_HOSTS) {
    const server = createServer({ ...tls, keepAliveTimeout: 30_000 }, handler);
    try {
      await new Promise<void>((resolve, reject) => {
        server.once("error", reject);
        server.listen(HTTPS_PORT, host, () => resolve());
      });
      servers.push(server);
    } catch (e) {
      const err = e as { code?: string; message?: string };
      // ::1 is missing where IPv6 is off; 127.0.0.1 alone still serves "localhost".
      if (host === "::1" && (err.code === "EADDRNOTAVAIL" || err.code === "EAFNOSUPPORT")) {
        log("IPv6 loopback not available; listening on 127.0.0.1 only");
        continue;
      }
      throw e;
    }
  }
  log(`listening on https://localhost:${HTTPS_PORT}${TEST_MODE ? " with test controls" : ""}`);

  let stopping = false;
  const stop = () => {
    if (stopping) return;
    stopping = true;
    log("stopping");
    for (const s of servers) {
      s.close();
      s.closeAllConnections();
    }
    db.close().finally(() => process.exit(0));
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}

/** Update feed files placed by the release scripts under .local/dev/updates/ (404 until then). */
function serveUpdate(res: Res, name: string): void {
  if (!/^[A-Za-z0-9][A-Za-z0-9._-]{0,100}$/.test(name)) return sendJson(res, 404, { error: "not-found" });
  const file = join(LOCAL, "dev", "updates", name);
  if (!existsSync(file) || !statSync(file).isFile()) return sendJson(res, 404, { error: "not-found" });
  res.writeHead(200, {
    "Content-Type": name.endsWith(".json") ? "application/json" : "application/octet-stream",
    "Content-Length": String(statSync(file).size),
    "Cache-Control": "no-store",
  });
  createReadStream(file).pipe(res);
}

main().catch((e: unknown) => {
  log(`failed to start: ${e instanceof Error ? e.stack : String(e)}`);
  process.exit(1);
});
