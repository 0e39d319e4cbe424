import { afterEach, describe, expect, it, vi } from "vitest";
import { BACKEND_REQUEST_TIMEOUT_MS, fetchWithDeadline, sessionStorageKeyFor } from "./backend";

describe("sessionStorageKeyFor", () => {
  it.each([
    ["https://halvodev.supabase.localhost", "sb-halvodev-auth-token"],
    ["https://abcd1234.supabase.co/", "sb-abcd1234-auth-token"],
    ["not a url", "sb--auth-token"],
  ])("%s gives %s", (url, key) => {
    expect(sessionStorageKeyFor(url)).toBe(key);
  });
});

describe("fetchWithDeadline", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  // A fetch that never answers on its own, but rejects when its signal aborts.
  function hangingFetch() {
    return vi.fn((_input: unknown, init?: RequestInit) => {
      return new Promise<Response>((_resolve, reject) => {
        init?.signal?.addEventListener("abort", () => reject(init.signal!.reason));
      });
    });
  }

  it("gives up on a backend that never answers", async () => {
    vi.useFakeTimers();
    vi.stubGlobal("fetch", hangingFetch());
    const pending = fetchWithDeadline("https://localhost:5443/sb/rest/v1/products");
    const outcome = expect(pending).rejects.toThrow(/no answer from the backend/);
    await vi.advanceTimersByTimeAsync(BACKEND_REQUEST_TIMEOUT_MS);
    await outcome;
  });

  it("keeps the caller's own abort and passes answers through untouched", async () => {
    vi.stubGlobal("fetch", hangingFetch());
    const caller = new AbortController();
    const pending = fetchWithDeadline("https://localhost:5443/sb/auth/v1/user", { signal: caller.signal });
    caller.abort(new Error("caller gave up"));
    await expect(pending).rejects.toThrow("caller gave up");

    const answer = new Response("{}", { status: 200 });
    vi.stubGlobal("fetch", vi.fn(async () => answer));
    await expect(fetchWithDeadline("https://localhost:5443/sb/rest/v1/orgs")).resolves.toBe(answer);
  });

  it("asks for every answer from the backend itself, whatever cache mode the caller named", async () => {
    const seen = vi.fn(async (_input: unknown, _init?: RequestInit) => new Response("[]", { status: 200 }));
    vi.stubGlobal("fetch", seen);
    await fetchWithDeadline("https://localhost:5443/sb/rest/v1/products?updated_at=gt.2026-12-01", { headers: { a: "b" } });
    await fetchWithDeadline("https://localhost:5443/sb/rest/v1/batches", { cache: "force-cache" });
    expect(seen.mock.calls.map(([, init]) => init?.cache)).toEqual(["no-store", "no-store"]);
    expect(seen.mock.calls[0][1]?.headers).toEqual({ a: "b" });
  });
});
