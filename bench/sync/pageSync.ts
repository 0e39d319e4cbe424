// The full first sync, timed: the counter's own runSync on an empty store, with every SQL bridge
// call and every backend request timed at its door. Runs in Node (with a transport handed in) or
// inside the counter pane of the real shell, bundled by vite.page.config.ts and injected through
// WebDriver; there it installs `window.__halvoSyncBench` and talks to the shell's own IPC.
import { setIpcTransport, type IpcTransport } from "../../ui/ipc";
import { backendClient } from "../../ui/data/backend";
import { openLocalStore } from "../../ui/data/store";
import { runSync } from "../../ui/data/sync";

export interface SyncBenchOptions {
  email: string;
  password: string;
}

export interface SyncBenchResult {
  wallMs: number;
  pulled: number;
  counts: Record<string, number>;
  bridgeCalls: number;
  bridgeMs: number;
  /** The costliest kinds of bridge call: [kind, calls, ms]. */
  kinds: [string, number, number][];
  requests: number;
  requestMs: number;
  /** Time the run waited on the backend while the bridge was idle. */
  waitOnlyMs: number;
  /** Time neither the bridge nor the backend was busy: the counter's own work. */
  ownMs: number;
  /** A trivial statement's mean round trip, in ms. */
  roundTripMs: number;
}

type Span = [number, number];

const ROUND_TRIPS = 1000;

/** Total length of the union of the intervals. */
export function covered(spans: Span[]): number {
  const sorted = [...spans].sort((a, b) => a[0] - b[0]);
  let total = 0;
  let end = -Infinity;
  for (const [a, b] of sorted) {
    if (b <= end) continue;
    total += b - Math.max(a, end);
    end = b;
  }
  return total;
}

interface WebkitHandler {
  postMessage(message: unknown): Promise<unknown>;
}

/** The shell's own door, as ui/ipc.ts uses it (reached directly so that it can be timed). */
const shellTransport: IpcTransport = async (cmd, args) => {
  const handler = (window as unknown as { webkit: { messageHandlers: { halvo: WebkitHandler } } }).webkit.messageHandlers.halvo;
  try {
    return await handler.postMessage({ cmd, args });
  } catch (error) {
    throw error instanceof Error ? error.message : String(error);
  }
};

export async function runSyncBench(options: SyncBenchOptions, inner: IpcTransport = shellTransport): Promise<SyncBenchResult> {
  const bridgeSpans: Span[] = [];
  const requestSpans: Span[] = [];
  const kinds = new Map<string, [number, number]>();
  let timing = false;

  const restoreTransport = setIpcTransport(async (cmd, args) => {
    const t0 = performance.now();
    try {
      return await inner(cmd, args);
    } finally {
      if (timing) {
        const t1 = performance.now();
        bridgeSpans.push([t0, t1]);
        const query = typeof args.query === "string" ? args.query : "";
        const kind = `${cmd} ${query.split(" ").slice(0, 3).join(" ")}`.trim();
        const k = kinds.get(kind) ?? [0, 0];
        kinds.set(kind, [k[0] + 1, k[1] + (t1 - t0)]);
      }
    }
  });
  // Each request is timed to the last byte of its reply (the client reads the body later).
  const originalFetch = globalThis.fetch;
  globalThis.fetch = async (input, init) => {
    const t0 = performance.now();
    const response = await originalFetch(input, init);
    const body = await response.arrayBuffer();
    if (timing) requestSpans.push([t0, performance.now()]);
    return new Response(body, { status: response.status, statusText: response.statusText, headers: response.headers });
  };

  try {
    const { error } = await backendClient.auth.signInWithPassword({ email: options.email, password: options.password });
    if (error) throw new Error(`sign-in failed: ${error.message}`);
    // The store is opened (migrations, sweep) before the clock starts: the counter opens it at
    // start-up, long before its first sync.
    const store = await openLocalStore();
    // The page's clock has a coarse resolution (1 ms in WebKit), so the hop is timed over many calls.
    const roundTripStart = performance.now();
    for (let i = 0; i < ROUND_TRIPS; i++) await store.select("SELECT 1 AS one");
    const roundTripMs = (performance.now() - roundTripStart) / ROUND_TRIPS;

    timing = true;
    const t0 = performance.now();
    const result = await runSync();
    const wallMs = performance.now() - t0;
    timing = false;
    if (!result.ok) throw new Error(`the sync failed: ${result.error}`);

    const counts: Record<string, number> = {};
    for (const table of ["products", "batches", "parties", "tax_rules", "party_balances"]) {
      counts[table] = (await store.select<{ n: number }>(`SELECT COUNT(*) AS n FROM ${table}`))[0]?.n ?? 0;
    }
    const busy = covered([...bridgeSpans, ...requestSpans]);
    const bridgeMs = covered(bridgeSpans);
    return {
      wallMs,
      pulled: result.pulled,
      counts,
      bridgeCalls: bridgeSpans.length,
      bridgeMs,
      kinds: [...kinds.entries()].map(([kind, [calls, ms]]) => [kind, calls, ms] as [string, number, number]).sort((a, b) => b[2] - a[2]),
      requests: requestSpans.length,
      requestMs: requestSpans.reduce((sum, [a, b]) => sum + (b - a), 0),
      waitOnlyMs: busy - bridgeMs,
      ownMs: wallMs - busy,
      roundTripMs,
    };
  } finally {
    timing = false;
    globalThis.fetch = originalFetch;
    restoreTransport();
    await backendClient.auth.signOut({ scope: "local" });
  }
}

if (typeof window !== "undefined") {
  (window as unknown as { __halvoSyncBench?: typeof runSyncBench }).__halvoSyncBench = (options) => runSyncBench(options);
}
