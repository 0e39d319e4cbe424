// Benchmark: the counter's product search for typical 2-4 letter texts, sent from page script in
// the real window (WebKit's script message -> the shell's IPC dispatch and permission check -> the
// SQL bridge -> the answer back to the page), against the same statement run straight on SQLite
// on the same catalogue file in the same run, at 100,000 and at 300,000 products (three batches
// each). Goals: p95 at most 5 ms and at most 1.3 x direct; p95 at 300,000 products at most
// 1.5 x the p95 at 100,000.
//
//   npx tsx bench/search/search.bench.ts [--rounds N] [--work-dir DIR] [--sizes 100000,300000]
//
// Each catalogue is made by `halvo_sql_bench --make-catalogue` (through the migrations, so the
// substring index is filled by its triggers) straight into the private configuration directory
// of the launched counter, so the page's "sql|load" opens it as the counter's own database.
// Figures only; nothing passes or fails.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { join, resolve } from "node:path";
import { loadSettings, repoRoot } from "../../ui/settings-define.ts";
import { argument, openCounter } from "../lib/harness.ts";

// ui/config.ts (reached through the store's statement texts) reads the build settings from a
// constant the UI build defines; give it the same.
(globalThis as Record<string, unknown>).__HALVO_SETTINGS__ = loadSettings();
(globalThis as Record<string, unknown>).WebSocket ??= class NoWebSocket {};

const { LOCAL_DB_NAME, PRODUCT_SEARCH_SQL, percentiles, searchTimingsInPage } = await import("../sql/pageSearch.ts");

const P95_GOAL_MS = 5;
const RATIO_GOAL = 1.3;
const SCALE_GOAL = 1.5;
/** The counter's per-user directory name (shell/app_context.h). */
const IDENTIFIER = "com.tavrinos.desktop";

function built(name: string): string {
  for (const dir of [process.env.HALVO_BUILD_DIR, resolve(repoRoot, "build")].filter(Boolean) as string[]) {
    const found = execFileSync("find", [dir, "-name", name, "-type", "f", "-perm", "-u+x", "-print", "-quit"], { encoding: "utf8" }).trim();
    if (found) return found;
  }
  throw new Error(`${name} is not built (make build)`);
}


// WebDriver sends the function's text to the page; the transpiler may wrap named functions in a
// `__name` helper that the page does not have, so the script brings a no-op one along.
function pageScript(): string {
  return (
    "const __name = (target) => target;" +
    `const run = (${searchTimingsInPage.toString()});` +
    "const done = arguments[arguments.length - 1];" +
    "const [texts, rounds, query, db] = arguments;" +
    "run(texts, rounds, query, db).then(done, (error) => done({ error: String(error) }));"
  );
}

async function inWindow(executable: string, home: string, texts: string[], rounds: number): Promise<number[]> {
  // The home holds the prepared catalogue: it stays for the caller.
  const session = await openCounter({ binary: executable, home, driverOutput: "ignore" });
  const { browser } = session;
  try {
    await browser.setTimeout({ script: 600_000 });
    await browser.waitUntil(async () => (await browser.execute(() => document.readyState)) === "complete");
    const result = (await browser.executeAsync(pageScript(), texts, rounds, PRODUCT_SEARCH_SQL, LOCAL_DB_NAME)) as
      | number[]
      | { error: string };
    if (!Array.isArray(result)) throw new Error(`the search failed in the page: ${result.error}`);
    return result;
  } finally {
    await session.close();
  }
}

function line(label: string, ms: number[]): string {
  const { p50, p95, max } = percentiles(ms);
  const mean = ms.reduce((sum, v) => sum + v, 0) / ms.length;
  return `  ${label}: p50 ${p50.toFixed(2)} ms, p95 ${p95.toFixed(2)} ms, max ${max.toFixed(2)} ms, mean ${mean.toFixed(3)} ms`;
}

interface SizeFigures {
  products: number;
  page: number[];
  direct: number[];
}

/** One catalogue size: made, searched from the page, then straight on SQLite. */
async function measure(products: number, rounds: number, workParent: string): Promise<SizeFigures> {
  const sqlBench = built("halvo_sql_bench");
  const directBench = built("halvo_search_direct_bench");
  const executable = built("halvo-counter");
  // On the build's disk like the other SQL figures; the search reads only, so the disk matters
  // only for the first, unrecorded round.
  const home = mkdtempSync(join(workParent, "halvo-bench-search-"));
  try {
    const configDir = join(home, "config", IDENTIFIER);
    const catalogue = execFileSync(sqlBench, ["--products", String(products), "--make-catalogue", configDir], {
      encoding: "utf8",
    }).trim();
    const texts = JSON.parse(execFileSync(sqlBench, ["--print-search-texts"], { encoding: "utf8" })) as string[];
    const queryFile = join(home, "search.sql");
    writeFileSync(queryFile, PRODUCT_SEARCH_SQL);

    const page = await inWindow(executable, home, texts, rounds);
    // Straight on SQLite afterwards, on the same file, so the two never share the machine's cores.
    const direct = JSON.parse(
      execFileSync(
        directBench,
        ["--db", catalogue, "--rounds", String(rounds), "--texts", String(texts.length), "--query-file", queryFile],
        { encoding: "utf8" },
      ),
    ) as { samples: number[]; rows: number };

    console.log(
      `searchProducts statement, ${products.toLocaleString("en")} products, ${texts.length} texts of 2-4 letters x ` +
        `${rounds} rounds (after a warm-up round), ${direct.rows.toFixed(1)} joined rows per query on average`,
    );
    console.log(line("page script in the real window, through the bridge", page));
    console.log(line("straight on SQLite, same file", direct.samples));
    const pageP95 = percentiles(page).p95;
    const directP95 = percentiles(direct.samples).p95;
    const mean = (ms: number[]) => ms.reduce((sum, v) => sum + v, 0) / ms.length;
    console.log(
      `  goal p95 <= ${P95_GOAL_MS} ms: ${pageP95 <= P95_GOAL_MS ? "met" : "NOT met"}; ` +
        `p95 window/direct = ${(pageP95 / directP95).toFixed(2)} (goal <= ${RATIO_GOAL}: ${pageP95 <= RATIO_GOAL * directP95 ? "met" : "NOT met"}); ` +
        // The page's whole-millisecond clock rounds each call up or down; the mean is not rounded.
        `mean window/direct = ${(mean(page) / mean(direct.samples)).toFixed(2)}`,
    );
    return { products, page, direct: direct.samples };
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

async function main(): Promise<void> {
  const rounds = Number(argument("rounds", "10"));
  const sizes = argument("sizes", "100000,300000").split(",").map(Number);
  const workParent = argument("work-dir", resolve(process.env.HALVO_BUILD_DIR ?? resolve(repoRoot, "build")));
  mkdirSync(workParent, { recursive: true });
  console.log("  (the page's clock ticks in whole milliseconds in WebKit; the mean is over all calls)");
  console.log(`  load average at the start: ${loadAverage()}`);
  const figures: SizeFigures[] = [];
  for (const products of sizes) figures.push(await measure(products, rounds, workParent));
  if (figures.length >= 2) {
    const [small, large] = [figures[0], figures[figures.length - 1]];
    const scale = (ms: number[], other: number[]) => percentiles(ms).p95 / percentiles(other).p95;
    const pageScale = scale(large.page, small.page);
    console.log(
      `  p95 at ${large.products.toLocaleString("en")} / at ${small.products.toLocaleString("en")} products: ` +
        `page ${pageScale.toFixed(2)}, direct ${scale(large.direct, small.direct).toFixed(2)} ` +
        `(goal <= ${SCALE_GOAL} for the page: ${pageScale <= SCALE_GOAL ? "met" : "NOT met"})`,
    );
  }
  floor(figures[0]);
  console.log(`  load average at the end: ${loadAverage()} (other work on the machine moves every figure above)`);
}

/**
 * What the stack itself costs a search from the page: the bare WebKitGTK program (bench/bare)
 * answers search-shaped calls at once with a search's worth of rows that the page parses, with
 * no query and none of the counter's code. Beside the query straight on SQLite, that is the
 * least a search from the page can take in this stack.
 */
function floor(figures: SizeFigures | undefined): void {
  if (!figures) return;
  const bare = execFileSync(built("halvo_bare_webkit"), ["answer", resolve(repoRoot, "ui/dist"), "2000"], { encoding: "utf8" }).trim();
  console.log(`  ${bare}`);
  const carry = /p95 ([0-9.]+) ms/.exec(bare);
  if (!carry) return;
  const directP95 = percentiles(figures.direct).p95;
  const least = directP95 + Number(carry[1]);
  console.log(
    `  the stack's least for a search from the page at ${figures.products.toLocaleString("en")} products: ` +
      `direct p95 ${directP95.toFixed(2)} + bare carry p95 ${Number(carry[1]).toFixed(2)} = ${least.toFixed(2)} ms ` +
      `(${(least / directP95).toFixed(2)} x direct, against the goal's ${RATIO_GOAL} x = ${(RATIO_GOAL * directP95).toFixed(2)} ms); ` +
      `the page's p95 ${percentiles(figures.page).p95.toFixed(2)} ms`,
  );
}

function loadAverage(): string {
  return loadavg()
    .map((value) => value.toFixed(2))
    .join(" ");
}

await main().catch((error: unknown) => {
  console.log(`product search benchmark: ${error instanceof Error ? error.message : String(error)}`);
  process.exitCode = 1;
});
