// Benchmark: the counter's product search for typical 2-4 letter texts, sent from page script in
// the real window (WebKit's script message -> the shell's IPC dispatch and permission check -> the
// SQL bridge -> the answer back to the page), against the same statement run straight on SQLite
// on the same catalogue file in the same run, at 100,000 and at 300,000 products (three batches
// each). The page sends each search in both answer forms, one right after the other: rows as
// objects (the form every select had before) and the compact form the counter's search uses
// (column names once, rows as arrays, rebuilt into objects in the page). Beside them, in the same
// run, the floor of each form: the query straight on SQLite plus what the bare WebKitGTK program
// (bench/bare) takes to carry and read a search's worth of rows in that form.
// Goals: p95 at most 5 ms; p95 at most 1.5 x direct and within 0.3 ms of the measured floor;
// p95 at 300,000 products at most 1.5 x the p95 at 100,000.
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

const { LOCAL_DB_NAME, PRODUCT_SEARCH_SQL, percentiles, rowsFromColumns, searchTimingsInPage } = await import(
  "../sql/pageSearch.ts"
);
type PageSearchTimes = import("../sql/pageSearch.ts").PageSearchTimes;

const P95_GOAL_MS = 5;
const RATIO_GOAL = 1.5;
const FLOOR_MARGIN_MS = 0.3;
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
// `__name` helper that the page does not have, so the script brings a no-op one along. The page's
// own rebuild of compact rows goes along as text too (its CSP allows no code made from text).
function pageScript(): string {
  return (
    "const __name = (target) => target;" +
    `const run = (${searchTimingsInPage.toString()});` +
    `const rebuild = (${rowsFromColumns.toString()});` +
    "const done = arguments[arguments.length - 1];" +
    "const [texts, rounds, query, db] = arguments;" +
    "run(texts, rounds, query, db, rebuild).then(done, (error) => done({ error: String(error) }));"
  );
}

async function inWindow(executable: string, home: string, texts: string[], rounds: number): Promise<PageSearchTimes> {
  // The home holds the prepared catalogue: it stays for the caller.
  const session = await openCounter({ binary: executable, home, driverOutput: "ignore" });
  const { browser } = session;
  try {
    await browser.setTimeout({ script: 600_000 });
    await browser.waitUntil(async () => (await browser.execute(() => document.readyState)) === "complete");
    const result = (await browser.executeAsync(pageScript(), texts, rounds, PRODUCT_SEARCH_SQL, LOCAL_DB_NAME)) as
      | PageSearchTimes
      | { error: string };
    if ("error" in result) throw new Error(`the search failed in the page: ${result.error}`);
    return result;
  } finally {
    await session.close();
  }
}

const mean = (ms: readonly number[]) => ms.reduce((sum, v) => sum + v, 0) / ms.length;

function line(label: string, ms: number[]): string {
  const { p50, p95, max } = percentiles(ms);
  return `  ${label}: p50 ${p50.toFixed(2)} ms, p95 ${p95.toFixed(2)} ms, max ${max.toFixed(2)} ms, mean ${mean(ms).toFixed(3)} ms`;
}

interface SizeFigures {
  products: number;
  page: PageSearchTimes;
  direct: number[];
}

/** What carrying and reading a search's rows costs the bare program, p95 in ms, per answer form. */
interface Carry {
  objects: number | null;
  compact: number | null;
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
    console.log(line("straight on SQLite, same file", direct.samples));
    console.log(line("page script, rows as objects (the form before the compact one)", page.objects));
    console.log(line("page script, compact rows rebuilt into objects (the counter's search)", page.compact));
    const directP95 = percentiles(direct.samples).p95;
    const { objects: o, compact: c } = page.parts;
    console.log(
      `  one call's parts (means): as objects ${(o.bytes / 1000).toFixed(1)} kB, carried as text ${o.carried.toFixed(3)} ms ` +
        `(statement, bridge, way there and back), JSON.parse ${o.parse.toFixed(3)} ms; ` +
        `compact ${(c.bytes / 1000).toFixed(1)} kB, carried ${c.carried.toFixed(3)} ms, JSON.parse ${c.parse.toFixed(3)} ms, ` +
        `rebuild ${c.rebuild.toFixed(3)} ms; direct mean ${mean(direct.samples).toFixed(3)} ms`,
    );
    for (const [label, ms] of [
      ["objects", page.objects],
      ["compact", page.compact],
    ] as const) {
      const p95 = percentiles(ms).p95;
      console.log(
        `  ${label}: p95 goal <= ${P95_GOAL_MS} ms ${p95 <= P95_GOAL_MS ? "met" : "NOT met"}; ` +
          `p95 page/direct = ${(p95 / directP95).toFixed(2)} (goal <= ${RATIO_GOAL}: ${p95 <= RATIO_GOAL * directP95 ? "met" : "NOT met"}); ` +
          // The page's whole-millisecond clock rounds each call up or down; the mean is not rounded.
          `mean page/direct = ${(mean(ms) / mean(direct.samples)).toFixed(2)}`,
      );
    }
    return { products, page, direct: direct.samples };
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

/**
 * What the stack itself costs a search from the page: the bare WebKitGTK program (bench/bare)
 * answers search-shaped calls at once with a search's worth of rows that the page reads, with
 * no query and none of the counter's code, once per answer form. Beside the query straight on
 * SQLite, that is the least a search from the page can take in this stack.
 */
function bareCarry(): Carry {
  const run = (mode: string): number | null => {
    const bare = execFileSync(built("halvo_bare_webkit"), [mode, resolve(repoRoot, "ui/dist"), "2000"], { encoding: "utf8" }).trim();
    console.log(`  ${bare}`);
    const carried = /p95 ([0-9.]+) ms/.exec(bare);
    return carried ? Number(carried[1]) : null;
  };
  return { objects: run("answer"), compact: run("answer-compact") };
}

function floor(figures: SizeFigures, carry: Carry): void {
  const directP95 = percentiles(figures.direct).p95;
  for (const [label, carried, ms] of [
    ["objects", carry.objects, figures.page.objects],
    ["compact", carry.compact, figures.page.compact],
  ] as const) {
    if (carried === null) continue;
    const least = directP95 + carried;
    const pageP95 = percentiles(ms).p95;
    console.log(
      `  floor at ${figures.products.toLocaleString("en")} products, ${label}: direct p95 ${directP95.toFixed(2)} + bare carry p95 ` +
        `${carried.toFixed(2)} = ${least.toFixed(2)} ms (${(least / directP95).toFixed(2)} x direct); the page's p95 ` +
        `${pageP95.toFixed(2)} ms is ${Math.abs(pageP95 - least).toFixed(2)} ms ${pageP95 >= least ? "above" : "below"} it ` +
        `(goal <= ${FLOOR_MARGIN_MS}: ${pageP95 - least <= FLOOR_MARGIN_MS ? "met" : "NOT met"}) and ` +
        `${(pageP95 / directP95).toFixed(2)} x direct (goal <= ${RATIO_GOAL} x = ${(RATIO_GOAL * directP95).toFixed(2)} ms)`,
    );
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
    const pageScale = scale(large.page.compact, small.page.compact);
    console.log(
      `  p95 at ${large.products.toLocaleString("en")} / at ${small.products.toLocaleString("en")} products: ` +
        `page (compact) ${pageScale.toFixed(2)}, page (objects) ${scale(large.page.objects, small.page.objects).toFixed(2)}, ` +
        `direct ${scale(large.direct, small.direct).toFixed(2)} ` +
        `(goal <= ${SCALE_GOAL} for the page: ${pageScale <= SCALE_GOAL ? "met" : "NOT met"})`,
    );
  }
  const carry = bareCarry();
  for (const size of figures) floor(size, carry);
  console.log(`  load average at the end: ${loadAverage()} (other work on the machine moves every figure above)`);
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
