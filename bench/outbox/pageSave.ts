// The bill-save benchmark as it runs inside the counter pane of the real shell: the counter's own
// saveOfflineBill, through ui/ipc.ts's default transport (WebKit's script message -> the shell's
// IPC dispatch and permission check -> the SQL bridge). Bundled into one script by
// vite.page.config.ts and injected by saveBill.bench.ts (--via shell) through WebDriver; it
// installs `window.__halvoSaveBench`.
import { saveOfflineBill, type SaveBillInput } from "../../ui/data/outbox";
import { openLocalStore, setMeta } from "../../ui/data/store";

export interface PageBenchOptions {
  shop: string;
  saves: number;
  warmUp: number;
  lines: number;
}

export interface PageBenchResult {
  samples: number[];
  roundTrips: number[];
}

const productId = (i: number) => `bbbbbbbb-0000-4000-8000-${String(i).padStart(12, "0")}`;
const batchId = (i: number) => `cccccccc-0000-4000-8000-${String(i).padStart(12, "0")}`;

export function benchBill(lines: number): SaveBillInput {
  return {
    lines: Array.from({ length: lines }, (_, i) => ({
      productId: productId(i),
      productName: `Product number ${i} 500mg tablets`,
      batchId: batchId(i),
      batchNo: `B-${i}`,
      qty: 1 + (i % 3),
      unitPriceMinor: 1_000 + 37 * i,
    })),
    discountRequestMinor: 500,
    paymentMethod: "cash",
    receivedMinor: 0,
    partyId: null,
    billingName: "Bench Customer",
    notes: "benchmark bill",
  };
}

/** Seeds a shop and the bill's batches, then times each save and a trivial statement's round trip. */
export async function runSaveBench(options: PageBenchOptions): Promise<PageBenchResult> {
  const store = await openLocalStore();
  await store.execute(
    "INSERT OR REPLACE INTO org (id, name, currency_code, timezone) VALUES ($1, 'Bench Pharmacy', 'PKR', 'Asia/Karachi')",
    [options.shop],
  );
  await setMeta(store, "org_id", options.shop);
  for (let i = 0; i < options.lines; i++) {
    await store.execute(
      "INSERT OR REPLACE INTO batches (id, org_id, product_id, batch_no, exp_date, qty_remaining, sale_price_minor, " +
        "currency_code, is_active, updated_at) VALUES ($1, $2, $3, $4, '2030-01-01', 1000000, $5, 'PKR', 1, " +
        "'2026-01-01T00:00:00+00:00')",
      [batchId(i), options.shop, productId(i), `B-${i}`, 1_000 + 37 * i],
    );
  }
  for (let i = 0; i < options.warmUp; i++) await saveOfflineBill(benchBill(options.lines));

  const roundTrips: number[] = [];
  for (let i = 0; i < 500; i++) {
    const t0 = performance.now();
    await store.select("SELECT 1 AS one");
    roundTrips.push(performance.now() - t0);
  }
  const samples: number[] = [];
  for (let i = 0; i < options.saves; i++) {
    const t0 = performance.now();
    await saveOfflineBill(benchBill(options.lines));
    samples.push(performance.now() - t0);
  }
  return { samples, roundTrips };
}

if (typeof window !== "undefined") {
  (window as unknown as { __halvoSaveBench?: typeof runSaveBench }).__halvoSaveBench = runSaveBench;
}
