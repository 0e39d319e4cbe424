// Benchmark: saveOfflineBill of a 10-line bill, the counter's own code, timed per save.
// Goal: p95 at most 15 ms.
//
//   npx tsx bench/outbox/saveBill.bench.ts [--via shell|pipe|double] [--saves N] [--db-dir DIR]
//
// --via shell: the real path. The save runs inside the counter pane of the real executable
//   (build/halvo-counter, under WebKit's WebDriver), through WebKit's script message, the shell's
//   IPC dispatch and permission check, and the SQL bridge, on a database in a throwaway
//   configuration directory. Needs a display (run.sh runs under Xvfb).
// --via pipe: the shell's SQL bridge (platform/sql, the same library and migrations the shell
//   registers) in the helper halvo_bench_bridge_pipe, on a database file, reached over a pipe with
//   one JSON line per call; only WebKit's page-to-shell hop is left out. The harness also reports
//   a trivial statement's round trip so the pipe's share can be set apart.
// --db-dir picks where the database file lives for pipe and shell (default: the system's
//   temporary directory, on disk here); a directory on /dev/shm leaves out the disk's flushes,
//   which every commit waits for (the bridge runs SQLite with synchronous=FULL so that a saved
//   bill survives a power cut).
// --via double: the better-sqlite3 double of the UI tests, in memory (a lower bound).
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { loadSettings, repoRoot } from "../../ui/settings-define.ts";
import type { PageBenchOptions, PageBenchResult } from "./pageSave.ts";
import { argument, buildPageScript, openCounter } from "../lib/harness.ts";

// ui/config.ts reads the build settings from a constant the UI build defines; give it the same.
(globalThis as Record<string, unknown>).__HALVO_SETTINGS__ = loadSettings();
// The backend client is built when the outbox module loads; Node 20 has no WebSocket for its
// realtime part, which a save never uses.
(globalThis as Record<string, unknown>).WebSocket ??= class NoWebSocket {};

const SHOP = "11111111-1111-4111-8111-111111111111";
const OPTIONS: PageBenchOptions = { shop: SHOP, saves: 1000, warmUp: 50, lines: 10 };
const P95_GOAL_MS = 15;
const SAVE_CALLS = 15; // shop, pos_seq read and write, lines, bill, 10 decrements

function buildDirs(): string[] {
  return [process.env.HALVO_BUILD_DIR, resolve(repoRoot, "build")].filter(Boolean) as string[];
}

function builtFile(name: string): string | null {
  for (const dir of buildDirs()) {
    const candidate = join(dir, name);
    if (existsSync(candidate)) return candidate;
  }
  return null;
}

// ---- the three ways in -----------------------------------------------------------------------

interface Run {
  label: string;
  result: PageBenchResult;
}

/** In this process, with the counter's modules talking to the given transport. */
async function runInNode(label: string, install: () => Promise<() => Promise<void>>): Promise<Run> {
  const close = await install();
  try {
    const { runSaveBench } = await import("./pageSave.ts");
    return { label, result: await runSaveBench(OPTIONS) };
  } finally {
    await close();
  }
}

async function viaPipe(executable: string, parentDir: string): Promise<Run> {
  const configDir = mkdtempSync(join(parentDir, "halvo-bench-outbox-"));
  const { setIpcTransport } = await import("../../ui/ipc.ts");
  return runInNode(`the shell's SQL bridge (platform/sql) over a pipe, database file in ${configDir}`, async () => {
    const child: ChildProcessWithoutNullStreams = spawn(executable, [configDir], { stdio: ["pipe", "pipe", "pipe"] });
    const waiting = new Map<number, { resolve(v: unknown): void; reject(e: unknown): void }>();
    let nextId = 1;
    child.stderr.on("data", (chunk) => process.stderr.write(chunk));
    createInterface({ input: child.stdout }).on("line", (line) => {
      const reply = JSON.parse(line) as { id: number; ok: boolean; result?: unknown; error?: string };
      const call = waiting.get(reply.id);
      waiting.delete(reply.id);
      if (reply.ok) call?.resolve(reply.result ?? null);
      else call?.reject(reply.error ?? "bridge error");
    });
    const restore = setIpcTransport(
      (cmd, args) =>
        new Promise((resolvePromise, reject) => {
          const id = nextId++;
          waiting.set(id, { resolve: resolvePromise, reject });
          child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
        }),
    );
    return async () => {
      restore();
      child.stdin.end();
      await new Promise((done) => child.once("exit", done));
      rmSync(configDir, { recursive: true, force: true });
    };
  });
}

async function viaDouble(): Promise<Run> {
  return runInNode("the better-sqlite3 bridge double, in memory", async () => {
    const { installSqlBridgeDouble } = await import("../../ui/testing/sqlBridgeDouble.ts");
    const double = installSqlBridgeDouble();
    return async () => double.close();
  });
}

async function viaShell(executable: string, parentDir: string): Promise<Run> {
  const script = await buildPageScript("bench/outbox/vite.page.config.ts", "pageSave.js");
  // The shell's database and the page's storage go to throwaway directories, never the user's.
  const session = await openCounter({ binary: executable, homeParent: parentDir, driverOutput: "ignore" });
  const { home, browser } = session;
  try {
    await browser.setTimeout({ script: 600_000 });
    await browser.waitUntil(async () => (await browser.execute(() => document.readyState)) === "complete");
    await browser.execute(script);
    const result = (await browser.executeAsync(
      (options: PageBenchOptions, done: (r: unknown) => void) => {
        const bench = (window as unknown as { __halvoSaveBench: (o: PageBenchOptions) => Promise<unknown> }).__halvoSaveBench;
        bench(options).then(done, (error: unknown) => done({ error: String(error) }));
      },
      OPTIONS,
    )) as PageBenchResult | { error: string };
    if ("error" in result) throw new Error(`the save failed in the page: ${result.error}`);
    return {
      label: `the real shell (${executable}): WebKit script message, IPC dispatch, SQL bridge; database under ${home}`,
      result,
    };
  } finally {
    await session.close();
  }
}

// ---- figures -----------------------------------------------------------------------------------

function percentile(sorted: number[], p: number): number {
  const rank = Math.ceil((p / 100) * sorted.length) - 1;
  return sorted[Math.min(sorted.length - 1, Math.max(0, rank))];
}

function summary(samples: number[]): string {
  const sorted = [...samples].sort((a, b) => a - b);
  const mean = samples.reduce((sum, v) => sum + v, 0) / samples.length;
  const f = (v: number) => v.toFixed(2);
  return `p50 ${f(percentile(sorted, 50))} ms, p95 ${f(percentile(sorted, 95))} ms, p99 ${f(percentile(sorted, 99))} ms, mean ${f(mean)} ms, max ${f(sorted[sorted.length - 1])} ms`;
}

async function main(): Promise<void> {
  OPTIONS.saves = Number(argument("saves", String(OPTIONS.saves)));
  const via = argument("via", builtFile("halvo_bench_bridge_pipe") ? "pipe" : "double");
  const dbDir = argument("db-dir", tmpdir());
  let run: Run;
  if (via === "shell") {
    const executable = builtFile("halvo-counter");
    if (!executable) throw new Error("halvo-counter is not built (make build)");
    run = await viaShell(executable, dbDir);
  } else if (via === "pipe") {
    const executable = builtFile("halvo_bench_bridge_pipe");
    if (!executable) throw new Error("halvo_bench_bridge_pipe is not built (make build)");
    run = await viaPipe(executable, dbDir);
  } else {
    run = await viaDouble();
  }

  const p95 = percentile([...run.result.samples].sort((a, b) => a - b), 95);
  console.log(`saveOfflineBill, ${OPTIONS.lines}-line bill, ${OPTIONS.saves} saves after ${OPTIONS.warmUp} warm-up saves`);
  console.log(`  through ${run.label}`);
  console.log(`  per save: ${summary(run.result.samples)}`);
  console.log(`  one trivial statement's round trip: ${summary(run.result.roundTrips)} (a save makes ${SAVE_CALLS} calls)`);
  console.log(`  goal p95 <= ${P95_GOAL_MS} ms: ${p95 <= P95_GOAL_MS ? "met" : "NOT met"}`);
}

await main().catch((error: unknown) => {
  console.log(`saveOfflineBill benchmark (${argument("via", "default")}): ${error instanceof Error ? error.message : String(error)}`);
  process.exitCode = 1;
});
