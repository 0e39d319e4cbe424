// Pieces every benchmark that drives the real counter shares: command-line options, finding
// built programs, starting the counter under WebKit's WebDriver, and building a page script with
// Vite.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { repoRoot } from "../../ui/settings-define.ts";

// The counter is started as the end-to-end tests start it (`openCounter`: its own user
// directories and single-instance socket), and driven with the same page helpers.
export { counterEnv, counterSocket, freePort, openCounter, waitForDriver } from "../../tests/e2e/driver.ts";
export { scanInPage, selectLocal, setOnline, submitSignIn } from "../../tests/e2e/page.ts";
export { demoPassword } from "../../tests/e2e/standin.ts";

/**
 * Whether the counter has the benchmark shop's whole catalogue (`sizes`) in its local database `db`
 * and no sync runs (the sync pill is gone); false while the page cannot answer.
 */
export async function benchCatalogueSynced(
  browser: WebdriverIO.Browser,
  db: string,
  sizes: { products: number; batches: number },
): Promise<boolean> {
  const counts = (await browser
    .execute(async (name) => {
      const handler = (window as unknown as { webkit: { messageHandlers: { halvo: { postMessage(m: unknown): Promise<unknown> } } } })
        .webkit.messageHandlers.halvo;
      const rows = (await handler.postMessage({
        cmd: "sql|select",
        args: { db: name, query: "SELECT (SELECT COUNT(*) FROM products) AS p, (SELECT COUNT(*) FROM batches) AS b", values: [] },
      })) as { p: number; b: number }[];
      return { ...rows[0], pill: document.querySelector("[data-testid=sync-pill]") !== null };
    }, db)
    .catch(() => ({ p: 0, b: 0, pill: true }))) as { p: number; b: number; pill: boolean };
  return counts.p >= sizes.products && counts.b >= sizes.batches && !counts.pill;
}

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
