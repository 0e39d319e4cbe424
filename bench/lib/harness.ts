// Pieces every benchmark that drives the real counter shares: command-line options, finding
// built programs, a free port for WebKit's WebDriver, waiting for the driver, and building a
// page script with Vite.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { repoRoot } from "../../ui/settings-define.ts";

/** The value after `--name` on the command line, or `fallback`. */
export function argument(name: string, fallback: string): string {
  const at = process.argv.indexOf(`--${name}`);
  return at !== -1 && process.argv[at + 1] ? process.argv[at + 1] : fallback;
}

/** A file of the build ($HALVO_BUILD_DIR first, then build/), or null when it is not built. */
export function builtFile(name: string): string | null {
  for (const dir of [process.env.HALVO_BUILD_DIR, resolve(repoRoot, "build")].filter(Boolean) as string[]) {
    const candidate = join(dir, name);
    if (existsSync(candidate)) return candidate;
  }
  return null;
}

/** A TCP port on loopback that nothing listens on right now. */
export function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address() as { port: number };
      server.close(() => done(port));
    });
  });
}

/** Waits until WebKitWebDriver answers on `port` (20 s at most), or fails when it ended. */
export async function waitForDriver(port: number, driver: ChildProcess): Promise<void> {
  const deadline = Date.now() + 20_000;
  while (Date.now() < deadline) {
    if (driver.exitCode !== null) throw new Error(`WebKitWebDriver ended with status ${driver.exitCode}`);
    try {
      if ((await fetch(`http://127.0.0.1:${port}/status`)).ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((wait) => setTimeout(wait, 100));
  }
  throw new Error("WebKitWebDriver did not start listening");
}

/**
 * Builds a page script (an entry and the counter modules it imports) into one file with the Vite
 * configuration `config`, and gives its text; `output` names the built file.
 */
export async function buildPageScript(config: string, output: string): Promise<string> {
  const out = mkdtempSync(join(tmpdir(), "halvo-bench-page-"));
  try {
    await new Promise<void>((done, fail) => {
      const vite = spawn("npx", ["vite", "build", "--config", config], {
        cwd: repoRoot,
        env: { ...process.env, HALVO_BENCH_OUT: out },
        stdio: ["ignore", "inherit", "inherit"],
      });
      vite.once("exit", (code) => (code === 0 ? done() : fail(new Error(`page script build failed (${code})`))));
    });
    return readFileSync(join(out, output), "utf8");
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}
