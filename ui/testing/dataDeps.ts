// Dependencies objects for tests of the data layer: a store handle of the test's own on the SQL
// bridge double (installed first), fixed or real clocks, and a backend and network that fail
// loudly unless the test hands in fakes.
import { randomUUID } from "node:crypto";
import type { DataBackend, DataDeps } from "../data/deps";
import { sharedStoreOn } from "../data/store";

function unexpected(what: string): never {
  throw new Error(`this test gave the data layer no ${what}`);
}

const NO_BACKEND: DataBackend = {
  auth: { getSession: (() => unexpected("backend")) as DataBackend["auth"]["getSession"] },
  from: (() => unexpected("backend")) as DataBackend["from"],
  rpc: (() => unexpected("backend")) as DataBackend["rpc"],
};

/**
 * A dependencies object whose store is a fresh shared handle on the installed bridge (opened,
 * migrated and swept on first use, like the counter's), with the given parts replaced.
 */
export function testDataDeps(parts: Partial<DataDeps> = {}): DataDeps {
  return {
    openStore: sharedStoreOn(),
    backend: NO_BACKEND,
    now: () => new Date(),
    uuid: () => randomUUID(),
    fetch: (() => unexpected("network")) as typeof fetch,
    appVersion: async () => "0.0.0-test",
    ...parts,
  };
}
