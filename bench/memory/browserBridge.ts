// The counter page for a plain browser: a small local HTTP server that serves the built counter
// UI (ui/dist, the same files the shell compiles in) and answers the shell's bridge calls, so
// that Chromium can show the same signed-in counter screen as the shell.
//
// The page reaches the shell only through window.webkit.messageHandlers.halvo.postMessage (see
// ui/ipc.ts). The server puts a shim of that handler at the top of the page, which carries each
// call as JSON over HTTP to POST /__halvo_bridge:
// - "sql|…" calls go to the shell's own SQL bridge (halvo_bench_bridge_pipe: the same code and
//   migrations the shell registers) on a database of the server's, one request line at a time;
// - the calls that need a window or the program itself (back-office pane commands, printing,
//   events, updates, restart) are answered as the shell answers a counter without them: pane
//   commands and event listening succeed and do nothing, there is no update, and printing and
//   restarting are refused, which the page already handles.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { readFileSync, statSync } from "node:fs";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { extname, join, normalize, resolve, sep } from "node:path";
import { createInterface } from "node:readline";

export const BRIDGE_PATH = "/__halvo_bridge";
const SHIM_PATH = "/__halvo_shim.js";

/** The shell's handler, as the page sees it, over HTTP. Rejects with the error text, as WebKit does. */
const SHIM = `(() => {
  const postMessage = async (message) => {
    const response = await fetch(${JSON.stringify(BRIDGE_PATH)}, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(message),
    });
    const reply = await response.json();
    if (reply.ok) return reply.result;
    throw new Error(reply.error);
  };
  window.webkit = { messageHandlers: { halvo: { postMessage } } };
})();
`;

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".woff2": "font/woff2",
  ".txt": "text/plain; charset=utf-8",
};

/** Replies of calls that need no SQL: what the shell gives a counter without a pane or an update. */
const FIXED: Record<string, { ok: true; result: unknown } | { ok: false; error: string }> = {
  "event|listen": { ok: true, result: null },
  "event|unlisten": { ok: true, result: null },
  prepare_back_office: { ok: true, result: null },
  show_back_office: { ok: true, result: null },
  hide_back_office: { ok: true, result: null },
  close_back_office: { ok: true, result: null },
  "updater|check": { ok: true, result: null },
  print_page: { ok: false, error: "printing is not part of the browser comparison" },
  "process|restart": { ok: false, error: "restarting is not part of the browser comparison" },
};

interface PipeReply {
  id: number;
  ok: boolean;
  result?: unknown;
  error?: string;
}

/** The SQL bridge over a pipe; replies come back in request order. */
class SqlPipe {
  readonly child: ChildProcessWithoutNullStreams;
  private nextId = 1;
  private waiting = new Map<number, (reply: PipeReply) => void>();

  constructor(executable: string, configDir: string) {
    this.child = spawn(executable, [configDir], { stdio: ["pipe", "pipe", "pipe"] });
    this.child.stderr.on("data", (chunk: Buffer) => process.stderr.write(`[bridge_pipe] ${chunk}`));
    createInterface({ input: this.child.stdout }).on("line", (line) => {
      const reply = JSON.parse(line) as PipeReply;
      const done = this.waiting.get(reply.id);
      this.waiting.delete(reply.id);
      done?.(reply);
    });
  }

  call(cmd: string, args: unknown): Promise<PipeReply> {
    const id = this.nextId++;
    return new Promise((done) => {
      this.waiting.set(id, done);
      this.child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });
  }

  close(): void {
    this.child.stdin.end();
  }
}

export interface BrowserBridge {
  url: string;
  /** the SQL bridge's process, counted beside the browser's tree */
  bridgePid: number;
  close(): Promise<void>;
}

function readBody(req: IncomingMessage): Promise<string> {
  return new Promise((done, fail) => {
    const chunks: Buffer[] = [];
    req.on("data", (chunk: Buffer) => chunks.push(chunk));
    req.on("end", () => done(Buffer.concat(chunks).toString("utf8")));
    req.on("error", fail);
  });
}

/**
 * Serves `distDir` on a loopback port, the SQL bridge on the database in `configDir`.
 * `identity` answers the page's "app|name" and "app|version".
 */
export async function startBrowserBridge(options: {
  distDir: string;
  configDir: string;
  bridgeExecutable: string;
  identity: { name: string; version: string };
}): Promise<BrowserBridge> {
  const root = resolve(options.distDir);
  const pipe = new SqlPipe(options.bridgeExecutable, options.configDir);
  const index = readFileSync(join(root, "index.html"), "utf8").replace("<head>", `<head><script src="${SHIM_PATH}"></script>`);

  async function answer(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://localhost").pathname);
    if (req.method === "POST" && path === BRIDGE_PATH) {
      let reply: unknown;
      try {
        const { cmd, args } = JSON.parse(await readBody(req)) as { cmd: string; args: unknown };
        if (cmd.startsWith("sql|")) reply = await pipe.call(cmd, args);
        else if (cmd === "app|name") reply = { ok: true, result: options.identity.name };
        else if (cmd === "app|version") reply = { ok: true, result: options.identity.version };
        else reply = FIXED[cmd] ?? { ok: false, error: `"${cmd}" is not allowed` };
      } catch (error) {
        reply = { ok: false, error: `bad request: ${String(error)}` };
      }
      res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(reply));
      return;
    }
    if (req.method !== "GET") {
      res.writeHead(405).end();
      return;
    }
    if (path === SHIM_PATH) {
      res.writeHead(200, { "content-type": TYPES[".js"] }).end(SHIM);
      return;
    }
    if (path === "/" || path === "/index.html") {
      res.writeHead(200, { "content-type": TYPES[".html"], "cache-control": "no-store" }).end(index);
      return;
    }
    const file = normalize(join(root, path));
    if (!file.startsWith(root + sep) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" }).end(readFileSync(file));
  }

  const server: Server = createServer((req, res) => {
    answer(req, res).catch(() => res.writeHead(500).end());
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const address = server.address();
  if (!address || typeof address !== "object") throw new Error("the page server has no port");
  return {
    url: `http://127.0.0.1:${address.port}/`,
    bridgePid: pipe.child.pid ?? -1,
    close: async () => {
      pipe.close();
      server.closeAllConnections();
      await new Promise<void>((done) => server.close(() => done()));
    },
  };
}
