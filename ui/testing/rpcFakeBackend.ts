// An in-memory stand-in for the backend's two remote procedures the outbox and the balance
// snapshot call (`ingest_offline_bill`, `get_debtors`), for unit tests that need exact control of
// each reply. A real supabase-js client sits in front of it, so the requests under test are the
// client's own (path, body, range parameters); anything else fails loudly.
import { createClient } from "@supabase/supabase-js";
import type { IngestOfflineBillArgs } from "../data/backendSchema";
import type { DataBackend } from "../data/deps";

export const FAKE_RPC_BACKEND_URL = "https://rpc-backend.test/sb";

/** A reply the fake gives instead of its normal answer. */
export type RpcFault =
  /** This call is answered normally (to place a later fault). */
  | { kind: "pass" }
  | { kind: "status"; status: number; message: string; code?: string }
  /** The request never gets an answer (the client sees a network failure, status 0). */
  | { kind: "network" }
  /** The backend handles the call, then the answer is lost on the way back. */
  | { kind: "lost-answer" }
  /** The backend handles the call and answers with this body instead of its usual one. */
  | { kind: "answer"; body: unknown };

export interface DebtorRow {
  party_id: string;
  balance_minor: number | string;
}

export interface RpcCall {
  fn: string;
  body: Record<string, unknown>;
  params: URLSearchParams;
  authorization: string | null;
}

let fakeCount = 0;

export class RpcFakeBackend {
  readonly calls: RpcCall[] = [];
  /** Bills the backend holds, by client id, with the invoice number it gave. */
  readonly bills = new Map<string, { args: IngestOfflineBillArgs; invoiceNo: string }>();
  debtors: DebtorRow[] = [];
  accessToken: string | null = "access-token";
  /** Runs when the backend has handled a call, before its answer leaves (for interleaving tests). */
  afterHandled: ((call: RpcCall) => void | Promise<void>) | null = null;
  private faults = new Map<string, RpcFault[]>();
  private nextInvoice = 1;
  private readonly client = createClient(FAKE_RPC_BACKEND_URL, "fake-public-key", {
    // A storage key of its own per fake: the client library warns about several clients on one key.
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false, storageKey: `rpc-fake-${++fakeCount}` },
    global: { fetch: (input, init) => this.fetch(input, init) },
  });

  /**
   * The backend as the data layer sees it: a real client's procedure calls answered by this
   * fake, and a session carrying this fake's access token. Table reads are not served here.
   */
  get backend(): DataBackend {
    return {
      rpc: this.client.rpc.bind(this.client),
      from: (() => {
        throw new Error("rpc fake: table reads are not served here");
      }) as DataBackend["from"],
      auth: {
        getSession: (async () => {
          const token = this.accessToken;
          return { data: { session: token ? { access_token: token } : null }, error: null };
        }) as unknown as DataBackend["auth"]["getSession"],
      },
    };
  }

  /** Queues faults for the next calls of `fn`, one per call, in order. */
  fail(fn: string, ...faults: RpcFault[]): void {
    this.faults.set(fn, [...(this.faults.get(fn) ?? []), ...faults]);
  }

  callsTo(fn: string): RpcCall[] {
    return this.calls.filter((call) => call.fn === fn);
  }

  /** The fake's answer to one request of the client. */
  async fetch(input: string | URL | Request, init?: RequestInit): Promise<Response> {
    const url = new URL(typeof input === "string" ? input : input instanceof URL ? input.href : input.url);
    const prefix = `${new URL(FAKE_RPC_BACKEND_URL).pathname}/rest/v1/rpc/`;
    if ((init?.method ?? "GET").toUpperCase() !== "POST" || !url.pathname.startsWith(prefix)) {
      throw new Error(`rpc fake: unexpected request ${init?.method ?? "GET"} ${url.href}`);
    }
    const fn = url.pathname.slice(prefix.length);
    const body = JSON.parse(String(init?.body ?? "{}")) as Record<string, unknown>;
    const headers = new Headers(init?.headers);
    this.calls.push({ fn, body, params: url.searchParams, authorization: headers.get("authorization") });

    const fault = this.faults.get(fn)?.shift();
    if (fault?.kind === "network") throw new TypeError("fetch failed");
    if (fault?.kind === "status") {
      return json(fault.status, { code: fault.code ?? "", message: fault.message, details: null, hint: null });
    }

    let reply: Response;
    if (fn === "ingest_offline_bill") reply = this.ingest(body as unknown as IngestOfflineBillArgs);
    else if (fn === "get_debtors") reply = this.getDebtors(url.searchParams);
    else throw new Error(`rpc fake: unknown procedure ${fn}`);

    if (this.afterHandled) await this.afterHandled(this.calls[this.calls.length - 1]);
    if (fault?.kind === "lost-answer") throw new TypeError("fetch failed");
    if (fault?.kind === "answer") return json(200, fault.body);
    return reply;
  }

  private ingest(args: IngestOfflineBillArgs): Response {
    // A repeated client id is the same bill: the same invoice number comes back.
    let held = this.bills.get(args.p_client_uuid);
    if (!held) {
      held = { args, invoiceNo: `INV-${this.nextInvoice++}` };
      this.bills.set(args.p_client_uuid, held);
    }
    return json(200, { invoice_no: held.invoiceNo });
  }

  private getDebtors(params: URLSearchParams): Response {
    if (params.get("select") !== "party_id,balance_minor" || params.get("order") !== "party_id.asc") {
      throw new Error(`rpc fake: unexpected get_debtors parameters ${params.toString()}`);
    }
    const offset = Number(params.get("offset") ?? 0);
    const limit = Number(params.get("limit") ?? Infinity);
    const sorted = [...this.debtors].sort((a, b) => (a.party_id < b.party_id ? -1 : a.party_id > b.party_id ? 1 : 0));
    return json(200, sorted.slice(offset, offset + limit));
  }
}

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
}
