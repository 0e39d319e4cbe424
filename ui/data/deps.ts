// The data layer's collaborators, passed in as one object: the store handle, the backend client,
// the clock, the source of bill ids, the network and the shell's application version. Production
// callers leave it out and get the real ones; tests pass fakes, so no test has to replace a
// module or reach into one.
import type { SupabaseClient } from "@supabase/supabase-js";
import { app } from "../ipc";
import { backendClient } from "./backend";
import { openLocalStore, type Store } from "./store";

/** What the data layer needs of the backend client: the stored session, table reads, procedures. */
export interface DataBackend {
  auth: { getSession: SupabaseClient["auth"]["getSession"] };
  // Queries are built with the client's own query builders.
  from: SupabaseClient<any, any, any>["from"];
  rpc: SupabaseClient<any, any, any>["rpc"];
}

export interface DataDeps {
  /** The shared store handle (opened once per run of the counter UI). */
  openStore: () => Promise<Store>;
  backend: DataBackend;
  /** The current time. */
  now: () => Date;
  /** A random version-4 UUID (bill and line ids). */
  uuid: () => string;
  /** Requests to the back office outside the backend client (the parked-bill report). */
  fetch: typeof fetch;
  /** The shell's application version; rejects when the shell cannot tell it. */
  appVersion: () => Promise<string>;
}

/** The real collaborators: the shared store, the signed-in backend client, the platform clock. */
export function defaultDataDeps(): DataDeps {
  return {
    openStore: openLocalStore,
    backend: backendClient as unknown as DataBackend,
    now: () => new Date(),
    uuid: () => crypto.randomUUID(),
    fetch: (input, init) => fetch(input, init),
    appVersion: () => app.version(),
  };
}
