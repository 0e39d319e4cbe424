// Pieces every benchmark that drives the real counter shares: command-line options, finding
// built programs, a free port for WebKit's WebDriver, waiting for the driver, and building a
// page script with Vite.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { repoRoot } from "../../ui/settings-define.ts";

// The same port, driver and user-directory helpers the end-to-end tests use: `counterEnv(home)`
// gives each launched counter its own directories and single-instance socket.
export { counterEnv, counterSocket, freePort, waitForDriver } from "../../tests/e2e/driver.ts";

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
