// Fault soak: many bills uploaded to the running stand-in while every upload call may meet a
// fault — a 500 or 503 answer, a refused token (401), a time-out after the request reached the
// server, a dropped connection, or a refused connection. The counter's data modules run in node
// against the real backend client and the real ingest procedure (the local store is the bridge
// double). Every bill must end synced exactly once on the backend, or parked with its reason;
// the figures are printed. SOAK_BILLS and SOAK_SEED change the size and replay a run.
// Needs the stand-in started with HALVO_STANDIN_TEST=1.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { installSqlBridgeDouble, type SqlBridgeDouble } from "../testing/sqlBridgeDouble";
import { testDataDeps } from "../testing/dataDeps";
import { backendClient } from "./backend";
import { BATCH_COLUMNS, type BatchRow } from "./backendSchema";
import type { DataBackend, DataDeps } from "./deps";
import { getRejectedBills, pushPendingBills, retryParkedBill, saveOfflineBill } from "./outbox";
import { upsertRows } from "./store";
import { seededRandom } from "../testing/seededRandom";
import { control, seedId } from "../../tests/e2e/standin.ts";

const repoRoot = resolve(import.meta.dirname, "../..");
const INGEST_PATH = "/sb/rest/v1/rpc/ingest_offline_bill";

interface ServerBill {
  client_uuid: string;
  invoice_no: string;
}
const BILLS = Number(process.env.SOAK_BILLS ?? 1000);
const SEED = Number(process.env.SOAK_SEED ?? Date.now() % 1_000_000);
const DEMO = seedId("org/demo");
/** Share of upload calls that meet a fault. */
const FAULT_RATE = 0.35;
/** How long the client waits in a time-out, and how long the stand-in holds the answer. */
const CLIENT_WAIT_MS = 60;
const SERVER_HOLD_MS = 250;

const FAULTS = ["500", "503", "401", "timeout", "drop", "refused"] as const;
type Fault = (typeof FAULTS)[number];


function urlOf(input: RequestInfo | URL): string {
  return input instanceof Request ? input.url : String(input);
}

let double: SqlBridgeDouble;
let deps: DataDeps;

beforeAll(async () => {
  const { demoPassword } = JSON.parse(readFileSync(resolve(repoRoot, ".local/dev/standin.json"), "utf8")) as {
    demoPassword: string;
  };
  const { error } = await backendClient.auth.signInWithPassword({ email: "cashier@demo.halvo.test", password: demoPassword });
  if (error) throw new Error(`sign-in failed: ${error.message}`);
  await control("reset", {});
  double = installSqlBridgeDouble();
  deps = testDataDeps({
    backend: backendClient as unknown as DataBackend,
    fetch: (input, init) => fetch(input, init),
    appVersion: () => Promise.reject("no shell"),
  });
});

afterAll(async () => {
  vi.unstubAllGlobals();
  await control("reset", {});
  double?.close();
  await backendClient.auth.signOut({ scope: "local" });
});

describe("uploading bills while the backend fails at random", () => {
  it(
    "ends every bill synced exactly once or parked with its reason, and all synced once the faults stop",
    async () => {
      const started = Date.now();
      const random = seededRandom(SEED);
      console.log(`fault soak: ${BILLS} bills, seed ${SEED} (SOAK_SEED=${SEED} replays this run)`);

      // The catalogue the counter sells from: a handful of batches with stock to spare.
      const { data, error } = await backendClient
        .from("batches")
        .select(BATCH_COLUMNS.join(","))
        .eq("is_active", true)
        .gt("qty_remaining", 50)
        .order("id")
        .limit(2);
      if (error) throw new Error(error.message);
      const batches = data as unknown as BatchRow[];
      expect(batches.length).toBeGreaterThan(0);
      const store = await deps.openStore();
      await store.execute("INSERT INTO org (id, name, currency_code, timezone) VALUES ($1, 'Al-Noor Pharmacy', 'PKR', 'Asia/Karachi')", [DEMO]);
      await store.execute("INSERT INTO local_meta (key, value) VALUES ('org_id', $1)", [DEMO]);
      await upsertRows(store, "batches", BATCH_COLUMNS, batches.map((b) => ({ ...b, qty_remaining: 1_000_000, is_active: 1 })));

      const ids: string[] = [];
      for (let i = 0; i < BILLS; i++) {
        const batch = batches[i % batches.length];
        const saved = await saveOfflineBill(
          {
            lines: [
              {
                productId: batch.product_id,
                productName: "",
                batchId: batch.id,
                batchNo: batch.batch_no,
                qty: 1,
                unitPriceMinor: batch.sale_price_minor,
              },
            ],
            discountRequestMinor: 0,
            paymentMethod: i % 3 === 0 ? "card" : "cash",
            receivedMinor: 0,
            partyId: null,
            billingName: null,
            notes: null,
          },
          deps,
        );
        ids.push(saved.billId);
      }

      // Every upload call meets a fault with FAULT_RATE, chosen at random.
      const injected: Record<Fault, number> = { "500": 0, "503": 0, "401": 0, timeout: 0, drop: 0, refused: 0 };
      let calls = 0;
      let faultsOn = true;
      const realFetch = globalThis.fetch;
      vi.stubGlobal("fetch", async (input: RequestInfo | URL, init?: RequestInit) => {
        if (!faultsOn || !urlOf(input).includes(INGEST_PATH)) return realFetch(input, init);
        calls++;
        if (random() >= FAULT_RATE) return realFetch(input, init);
        const fault = FAULTS[Math.floor(random() * FAULTS.length)];
        injected[fault]++;
        switch (fault) {
          case "500":
          case "503":
          case "401":
            await control("fail", { path: INGEST_PATH, status: Number(fault) });
            return realFetch(input, init);
          case "drop":
            await control("fail", { path: INGEST_PATH, drop: true });
            return realFetch(input, init);
          case "refused":
            throw new TypeError("fetch failed", { cause: Object.assign(new Error("connect ECONNREFUSED"), { code: "ECONNREFUSED" }) });
          case "timeout": {
            // The request reaches the server, which handles it but answers late; the client
            // gives up first, as at its deadline, so the answer is lost.
            await control("delay", { path: INGEST_PATH, ms: SERVER_HOLD_MS, count: 1 });
            const controller = new AbortController();
            const timer = setTimeout(() => controller.abort(new Error("no answer from the backend in time")), CLIENT_WAIT_MS);
            init?.signal?.addEventListener("abort", () => controller.abort(init.signal?.reason), { once: true });
            try {
              const response = await realFetch(input, { ...init, signal: controller.signal });
              return response;
            } finally {
              clearTimeout(timer);
              // Let the held answer go before the next call, so the delay rule is spent.
              await new Promise((done) => setTimeout(done, SERVER_HOLD_MS - CLIENT_WAIT_MS + 20));
            }
          }
        }
      });

      let runs = 0;
      let remaining = BILLS;
      while (remaining > 0 && runs < BILLS * 4) {
        runs++;
        remaining = (await pushPendingBills(DEMO, deps)).remaining;
      }
      expect(remaining).toBe(0);
      const parkedDuringFaults = await getRejectedBills(deps);
      const local = (ids: string[]) =>
        double.db
          .prepare(`SELECT id, status, sync_error, invoice_no FROM bills WHERE id IN (${ids.map(() => "?").join(",")})`)
          .all(...ids) as { id: string; status: string; sync_error: string | null; invoice_no: string | null }[];

      const byClient = async () => {
        const all = await control<ServerBill[]>("bills");
        const counts = new Map<string, ServerBill[]>();
        for (const bill of all) counts.set(bill.client_uuid, [...(counts.get(bill.client_uuid) ?? []), bill]);
        return counts;
      };
      let held = await byClient();
      const afterFaults = local(ids);
      expect(afterFaults).toHaveLength(BILLS);
      const outcome = { synced: 0, parked: 0 };
      for (const bill of afterFaults) {
        const copies = held.get(bill.id) ?? [];
        if (bill.status === "synced") {
          outcome.synced++;
          expect(copies.map((c) => c.invoice_no), bill.id).toEqual([bill.invoice_no]);
        } else {
          outcome.parked++;
          expect(bill.status, bill.id).toBe("rejected");
          expect(bill.sync_error, bill.id).toMatch(/\S/);
          // A parked bill may have reached the server in a lost answer, never twice.
          expect(copies.length, bill.id).toBeLessThanOrEqual(1);
        }
      }
      expect(parkedDuringFaults).toHaveLength(outcome.parked);

      // Once the faults stop, the parked bills go up on a retry and nothing is doubled.
      faultsOn = false;
      for (const parked of parkedDuringFaults) await retryParkedBill(parked.id, deps);
      const retried = await pushPendingBills(DEMO, deps);
      expect(retried.rejected === 0 ? [] : (await getRejectedBills(deps)).map((b) => b.sync_error)).toEqual([]);
      expect(retried).toMatchObject({ rejected: 0, remaining: 0 });
      held = await byClient();
      const final = local(ids);
      for (const bill of final) {
        expect(bill.status, bill.id).toBe("synced");
        expect((held.get(bill.id) ?? []).map((c) => c.invoice_no), bill.id).toEqual([bill.invoice_no]);
      }
      const totalFaults = Object.values(injected).reduce((a, b) => a + b, 0);
      expect(totalFaults).toBeGreaterThan(0);
      const faultText = FAULTS.map((f) => `${f} ${injected[f]}`).join(", ");
      console.log(
        `fault soak: ${BILLS} bills, ${calls} upload calls, ${totalFaults} faults injected (${faultText}), ` +
          `${runs} upload runs; under faults ${outcome.synced} synced once, ${outcome.parked} parked with a reason; ` +
          `after the faults ${final.length} synced once, 0 lost, 0 doubled; ${((Date.now() - started) / 1000).toFixed(1)} s (seed ${SEED})`,
      );
    },
    15 * 60_000,
  );
});
