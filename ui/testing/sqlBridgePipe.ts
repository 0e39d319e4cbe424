// The shell's real SQL bridge (platform/sql, with the compiled-in migrations) on a database file,
// reached over a pipe through the helper `halvo_bench_bridge_pipe`, behind the same interface as
// the in-memory double: tests that pass through it run the counter's statements on the native
// bridge and its SQLite, so the double and the bridge cannot disagree unseen.
//
// `db` is a second connection on the same file (the bridge keeps it in write-ahead-log mode), for
// seeding and checking rows directly, as with the double.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import Database from "better-sqlite3";
import { setIpcTransport } from "../ipc";
import { faultInjection, LOCAL_DB_NAME, type SqlBridgeDouble } from "./sqlBridgeDouble";

const HELPER = "halvo_bench_bridge_pipe";

/** The built helper, or null when the native side has not been built. */
export function bridgePipeExecutable(): string | null {
  const repoRoot = resolve(import.meta.dirname, "../..");
  for (const dir of [process.env.HALVO_BUILD_DIR, resolve(repoRoot, "build")]) {
    if (!dir) continue;
    try {
      const found = execFileSync("find", [dir, "-name", HELPER, "-type", "f", "-perm", "-u+x", "-print", "-quit"], {
        encoding: "utf8",
      }).trim();
      if (found) return found;
    } catch {
      // no such directory
    }
  }
  return null;
}

/** Starts the helper on a fresh directory, loads the database (applying the migrations) and plugs it in. */
export async function installSqlBridgePipe(executable: string): Promise<SqlBridgeDouble> {
  const dir = mkdtempSync(join(tmpdir(), "halvo-bridge-pipe-"));
  const child: ChildProcessWithoutNullStreams = spawn(executable, [dir], { stdio: ["pipe", "pipe", "pipe"] });
  const waiting = new Map<number, { resolve: (value: unknown) => void; reject: (error: unknown) => void }>();
  let nextId = 1;
  let buffered = "";
  let stderr = "";
  child.stderr.on("data", (chunk: Buffer) => {
    stderr += chunk.toString("utf8");
  });
  child.stdout.on("data", (chunk: Buffer) => {
    buffered += chunk.toString("utf8");
    for (let end = buffered.indexOf("\n"); end !== -1; end = buffered.indexOf("\n")) {
      const reply = JSON.parse(buffered.slice(0, end)) as { id: number; ok: boolean; result?: unknown; error?: string };
      buffered = buffered.slice(end + 1);
      const pending = waiting.get(reply.id);
      waiting.delete(reply.id);
      if (reply.ok) pending?.resolve(reply.result ?? null);
      else pending?.reject(reply.error ?? "");
    }
  });
  child.on("exit", (code) => {
    for (const pending of waiting.values()) pending.reject(`${HELPER} ended (${code}): ${stderr}`);
    waiting.clear();
  });

  const call = (operation: string, args: Record<string, unknown>) =>
    new Promise<unknown>((resolvePromise, reject) => {
      const id = nextId++;
      waiting.set(id, { resolve: resolvePromise, reject });
      child.stdin.write(`${JSON.stringify({ id, cmd: `sql|${operation}`, args })}\n`);
    });

  await call("load", { db: LOCAL_DB_NAME });
  const db = new Database(join(dir, "tavrinos.db"));
  db.pragma("busy_timeout = 5000");
  const faults = faultInjection(call);
  const restore = setIpcTransport(faults.transport);
  return {
    db,
    ...faults.controls,
    close() {
      restore();
      db.close();
      child.stdin.end();
      child.kill("SIGTERM");
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
