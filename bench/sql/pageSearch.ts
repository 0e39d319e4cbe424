// Measuring the product search from page script in the real window: the counter pane sends
// the counter's own search statement over the real IPC wire (script message handler ->
// shell -> SQL bridge) and times each round trip. Use with WebDriver, e.g.
//   const times = await browser.execute(searchTimingsInPage, texts, rounds, PRODUCT_SEARCH_SQL, LOCAL_DB_NAME);
//   const figures = percentiles(times);
// with `texts` from `halvo_sql_bench --print-search-texts` and a catalogue made by
// `halvo_sql_bench --make-catalogue DIR` placed as the counter's tavrinos.db.

export { LOCAL_DB_NAME, PRODUCT_SEARCH_SQL } from "../../ui/data/store";

/**
 * Runs in the page (serialised by WebDriver, so it uses nothing from outside its body): loads
 * the database, then for each round and text sends the search and records milliseconds. The
 * first round warms the caches and is not recorded.
 */
export async function searchTimingsInPage(texts: string[], rounds: number, query: string, db: string): Promise<number[]> {
  const handler = (window as unknown as { webkit: { messageHandlers: { halvo: { postMessage(m: unknown): Promise<unknown> } } } })
    .webkit.messageHandlers.halvo;
  const call = (cmd: string, args: Record<string, unknown>) => handler.postMessage({ cmd, args });
  await call("sql|load", { db });
  const times: number[] = [];
  for (let round = 0; round <= rounds; round += 1) {
    for (const text of texts) {
      const pattern = `%${text.replace(/[\\%_]/g, (ch) => `\\${ch}`)}%`;
      // The substring index's phrase, for the counter's statement (a statement without "$3" ignores it).
      const values = query.includes("$3") ? [pattern, text, `"${text.replace(/"/g, '""')}"`] : [pattern, text];
      const start = performance.now();
      await call("sql|select", { db, query, values });
      if (round > 0) times.push(performance.now() - start);
    }
  }
  return times;
}

export function percentiles(ms: readonly number[]): { p50: number; p95: number; max: number } {
  const sorted = [...ms].sort((a, b) => a - b);
  const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];
  return { p50: at(0.5), p95: at(0.95), max: sorted[sorted.length - 1] };
}
