// Measuring the product search from page script in the real window: the counter pane sends
// the counter's own search statement over the real IPC wire (script message handler ->
// shell -> SQL bridge) and times each round trip. Use with WebDriver, e.g.
//   run(texts, rounds, PRODUCT_SEARCH_SQL, LOCAL_DB_NAME, rowsFromColumns) in a script that holds
//   both functions' texts (search.bench.ts), then percentiles(figures.objects), percentiles(figures.compact)
// with `texts` from `halvo_sql_bench --print-search-texts`, a catalogue made by
// `halvo_sql_bench --make-catalogue DIR` placed as the counter's tavrinos.db, and rowsFromColumns
// ui/ipc.ts's own rebuild of compact rows (the page's CSP allows no code made from text).

export { LOCAL_DB_NAME, PRODUCT_SEARCH_SQL } from "../../ui/data/store";
export { rowsFromColumns } from "../../ui/ipc";

/** Each answer form's per-call times, and where one call's time goes (means, in ms). */
export interface PageSearchTimes {
  /** Rows as objects (the bridge's answer before the compact form). */
  objects: number[];
  /** Rows in the compact form, rebuilt into the same objects in the page. */
  compact: number[];
  /** Means over the last round, each measured apart: the call with its answer left as text, and
   *  the page's reading of that text (JSON.parse, and for the compact form the rebuild). */
  parts: {
    objects: { carried: number; parse: number; bytes: number };
    compact: { carried: number; parse: number; rebuild: number; bytes: number };
  };
}

/**
 * Runs in the page (serialised by WebDriver, so it uses nothing from outside its body but the
 * rebuild it is given): loads the database, then for each round and text sends the search
 * in both answer forms, one right after the other (the order alternating), and records
 * milliseconds. The first round warms the caches and is not recorded.
 */
export async function searchTimingsInPage(
  texts: string[],
  rounds: number,
  query: string,
  db: string,
  rebuild: (answer: never) => unknown[],
): Promise<PageSearchTimes> {
  const handler = (window as unknown as { webkit: { messageHandlers: { halvo: { postMessage(m: unknown): Promise<unknown> } } } })
    .webkit.messageHandlers.halvo;
  const call = (cmd: string, args: Record<string, unknown>) => handler.postMessage({ cmd, args });
  // The same call with its answer handed over as the JSON text, not read.
  const callAsText = (cmd: string, args: Record<string, unknown>) =>
    handler.postMessage({ cmd, args, halvoReplyAsText: true }) as Promise<string>;
  await call("sql|load", { db });
  const valuesOf = (text: string) => {
    const pattern = `%${text.replace(/[\\%_]/g, (ch) => `\\${ch}`)}%`;
    // The substring index's phrase, for the counter's statement (a statement without "$3" ignores it).
    return query.includes("$3") ? [pattern, text, `"${text.replace(/"/g, '""')}"`] : [pattern, text];
  };
  const objects: number[] = [];
  const compact: number[] = [];
  let flip = false;
  for (let round = 0; round <= rounds; round += 1) {
    for (const text of texts) {
      const values = valuesOf(text);
      const asObjects = async () => {
        const start = performance.now();
        const rows = (await call("sql|select", { db, query, values })) as unknown[];
        if (round > 0) objects.push(performance.now() - start);
        return rows.length;
      };
      const asCompact = async () => {
        const start = performance.now();
        const rows = rebuild((await call("sql|select", { db, query, values, compact: true })) as never);
        if (round > 0) compact.push(performance.now() - start);
        return rows.length;
      };
      flip = !flip;
      const [a, b] = flip ? [await asObjects(), await asCompact()] : [await asCompact(), await asObjects()];
      if (a !== b) throw new Error(`the two forms differ for ${text}: ${a} and ${b} rows`);
    }
  }

  // Where the time goes: the calls with the answer left as text (summed over a round, since the
  // page's clock ticks in whole milliseconds), then reading those texts, many times over.
  const carriedMean = async (compactForm: boolean) => {
    const answers: string[] = [];
    const start = performance.now();
    for (const text of texts) {
      answers.push(await callAsText("sql|select", { db, query, values: valuesOf(text), ...(compactForm ? { compact: true } : {}) }));
    }
    return { carried: (performance.now() - start) / texts.length, answers };
  };
  const meanOf = (answers: string[], work: (text: string) => unknown) => {
    const repeat = 20;
    const start = performance.now();
    for (let i = 0; i < repeat; i += 1) for (const text of answers) work(text);
    return (performance.now() - start) / (repeat * answers.length);
  };
  const bytes = (answers: string[]) => answers.reduce((sum, text) => sum + text.length, 0) / answers.length;
  const plain = await carriedMean(false);
  const packed = await carriedMean(true);
  const parsed = packed.answers.map((text) => JSON.parse(text) as never);
  let at = 0;
  const rebuildMean = meanOf(packed.answers, () => rebuild(parsed[at++ % parsed.length]));
  return {
    objects,
    compact,
    parts: {
      objects: { carried: plain.carried, parse: meanOf(plain.answers, (text) => JSON.parse(text)), bytes: bytes(plain.answers) },
      compact: {
        carried: packed.carried,
        parse: meanOf(packed.answers, (text) => JSON.parse(text)),
        rebuild: rebuildMean,
        bytes: bytes(packed.answers),
      },
    },
  };
}

export function percentiles(ms: readonly number[]): { p50: number; p95: number; max: number } {
  const sorted = [...ms].sort((a, b) => a - b);
  const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];
  return { p50: at(0.5), p95: at(0.95), max: sorted[sorted.length - 1] };
}
