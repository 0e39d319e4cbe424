// A small in-memory stand-in for the backend's REST interface, for unit tests of the sync run
// that need exact control over each reply. It answers only the request shapes the run makes
// (eq filters, the keyset "or" filter, order, offset, limit) and fails loudly on anything else, so a
// change in the run's requests shows up as a failing test rather than a silently wrong answer.
// A real supabase-js client is put in front of it, so the queries under test are the client's own.
import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import type { SyncBackend } from "../data/sync";

export const FAKE_BACKEND_URL = "https://backend.test/sb";

type Row = Record<string, unknown>;

export interface FakeFailure {
  status: number;
  message: string;
  code?: string;
}

export interface RecordedRequest {
  table: string;
  params: URLSearchParams;
  url: string;
}

const KEYSET = /^\(updated_at\.gt\."([^"]*)",and\(updated_at\.eq\."([^"]*)",id\.gt\."([^"]*)"\)\)$/;

let fakeCount = 0;

export class FakeBackend {
  readonly tables = new Map<string, Row[]>();
  readonly requests: RecordedRequest[] = [];
  session: { access_token: string; user: { id: string } } | null = null;
  /** Failures keyed by table, consumed on the request number given (1 = the next request). */
  private failures = new Map<string, { onCall: number; failure: FakeFailure }[]>();
  private calls = new Map<string, number>();
  private changes: { table: string; onCall: number; change: () => void }[] = [];
  readonly client: SupabaseClient;

  /** `rpc`: where remote procedure calls go (the procedures' own fake); without it they fail. */
  constructor(private readonly rpc?: (input: string | URL | Request, init?: RequestInit) => Promise<Response>) {
    this.client = createClient(FAKE_BACKEND_URL, "fake-public-key", {
      // A key of its own: clients sharing one key warn that they share the session's storage.
      auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false, storageKey: `sync-fake-${++fakeCount}` },
      global: { fetch: (input, init) => this.fetch(input, init) },
    });
  }

  /** The port the sync run uses: this fake's session and its REST reads. */
  get port(): SyncBackend {
    return {
      auth: {
        getSession: (async () => ({ data: { session: this.session }, error: null })) as SyncBackend["auth"]["getSession"],
      },
      from: this.client.from.bind(this.client),
    };
  }

  signIn(userId: string): void {
    this.session = { access_token: "token", user: { id: userId } };
  }

  rows(table: string): Row[] {
    let rows = this.tables.get(table);
    if (!rows) {
      rows = [];
      this.tables.set(table, rows);
    }
    return rows;
  }

  /** Makes request number `onCall` (counted from now, 1 = next) to `table` fail. */
  failOn(table: string, failure: FakeFailure, onCall = 1): void {
    const list = this.failures.get(table) ?? [];
    list.push({ onCall: (this.calls.get(table) ?? 0) + onCall, failure });
    this.failures.set(table, list);
  }

  /** Runs `change` just before request number `onCall` (counted from now) to `table` is answered. */
  changeBefore(table: string, change: () => void, onCall = 1): void {
    this.changes.push({ table, onCall: (this.calls.get(table) ?? 0) + onCall, change });
  }

  requestsTo(table: string): RecordedRequest[] {
    return this.requests.filter((r) => r.table === table);
  }

  private async fetch(input: string | URL | Request, init?: RequestInit): Promise<Response> {
    const url = new URL(typeof input === "string" ? input : input instanceof URL ? input.href : input.url);
    const method = (init?.method ?? "GET").toUpperCase();
    const prefix = new URL(FAKE_BACKEND_URL).pathname + "/rest/v1/";
    if (this.rpc && url.pathname.startsWith(`${prefix}rpc/`)) return this.rpc(input, init);
    if (!url.pathname.startsWith(prefix) || method !== "GET") {
      return json(404, { code: "PGRST000", message: `fake backend: no route for ${method} ${url.pathname}` });
    }
    const table = decodeURIComponent(url.pathname.slice(prefix.length));
    this.requests.push({ table, params: url.searchParams, url: url.href });
    const call = (this.calls.get(table) ?? 0) + 1;
    this.calls.set(table, call);
    for (const c of this.changes) if (c.table === table && c.onCall === call) c.change();
    const failure = this.failures.get(table)?.find((f) => f.onCall === call);
    if (failure) {
      const { status, message, code } = failure.failure;
      return json(status, { code: code ?? "XX000", message, details: null, hint: null });
    }
    try {
      return json(200, this.query(table, url.searchParams));
    } catch (error) {
      return json(400, { code: "PGRST100", message: (error as Error).message, details: null, hint: null });
    }
  }

  private query(table: string, params: URLSearchParams): Row[] {
    let rows = [...this.rows(table)];
    for (const [key, value] of params) {
      if (key === "select" || key === "order" || key === "limit" || key === "offset") continue;
      if (key === "or") {
        const m = KEYSET.exec(value);
        if (!m || m[1] !== m[2]) throw new Error(`fake backend: unsupported or filter ${value}`);
        const [, ts, , id] = m;
        rows = rows.filter((r) => {
          const rts = String(r.updated_at);
          return rts > ts || (rts === ts && String(r.id) > id);
        });
        continue;
      }
      if (!value.startsWith("eq.")) throw new Error(`fake backend: unsupported filter ${key}=${value}`);
      const wanted = value.slice(3);
      rows = rows.filter((r) => String(r[key]) === wanted);
    }
    const order = params.get("order");
    if (order !== null) {
      if (order !== "updated_at.asc,id.asc") throw new Error(`fake backend: unsupported order ${order}`);
      rows.sort((a, b) => compare(String(a.updated_at), String(b.updated_at)) || compare(String(a.id), String(b.id)));
    }
    const offset = params.get("offset");
    if (offset !== null) rows = rows.slice(Number(offset));
    const limit = params.get("limit");
    if (limit !== null) rows = rows.slice(0, Number(limit));
    const select = params.get("select");
    if (select === null) throw new Error("fake backend: every read names its columns");
    const columns = select.split(",");
    return rows.map((r) => Object.fromEntries(columns.map((c) => [c, r[c] ?? null])));
  }
}

function compare(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
}
