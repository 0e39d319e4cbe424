// Benchmark of the local stand-in, through the same client library the counter uses:
//  1. catalogue download: every row of products, batches and parties in 1,000-row keyset pages,
//     exactly the request the counter's sync run makes; figure: rows per second;
//  2. bill upload: ingest_offline_bill with 3-line cash bills, one at a time (the counter's
//     upload is sequential) and from 4 counters at once; figure: bills per second.
// Run by bench/standin/run.sh, which seeds the benchmark size first.
//
//   npx tsx bench/standin/standin.bench.ts [--bills N]
import { randomUUID } from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { performance } from "node:perf_hooks";
import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import { repoRoot } from "../../ui/settings-define.ts";
import { CATALOGUE_COLUMNS } from "../../ui/data/backendSchema.ts";
import { demoPassword } from "../../tests/e2e/standin.ts";

const ORIGIN = process.env.HALVO_STANDIN_ORIGIN ?? "https://localhost:5443";
const PAGE = 1000;
const EPOCH = "1970-01-01T00:00:00+00:00";
const NIL = "00000000-0000-0000-0000-000000000000";
const CONCURRENT_COUNTERS = 4;

const settings = JSON.parse(readFileSync(join(repoRoot, ".local", "dev", "settings.json"), "utf8")) as { backend_public_key: string };
const billsArg = process.argv.indexOf("--bills");
const BILLS = billsArg > 0 ? Number(process.argv[billsArg + 1]) : 1000;

/** Node 20 has no WebSocket; the realtime part of the client is never used here. */
class NoRealtime {
  constructor() {
    throw new Error("realtime is not used");
  }
}

async function counter(): Promise<SupabaseClient> {
  const client = createClient(`${ORIGIN}/sb`, settings.backend_public_key, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    realtime: { transport: NoRealtime as unknown as typeof WebSocket },
  });
  const { error } = await client.auth.signInWithPassword({ email: "cashier@demo.halvo.test", password: demoPassword() });
  if (error) throw new Error(`sign-in failed: ${error.message}`);
  return client;
}

async function download(client: SupabaseClient, table: "products" | "batches" | "parties"): Promise<{ rows: number; pages: number; ms: number }> {
  let cursor = { ts: EPOCH, id: NIL };
  let rows = 0;
  let pages = 0;
  const started = performance.now();
  for (;;) {
    const { data, error } = await client
      .from(table)
      .select(CATALOGUE_COLUMNS[table].join(","))
      .or(`updated_at.gt."${cursor.ts}",and(updated_at.eq."${cursor.ts}",id.gt."${cursor.id}")`)
      .order("updated_at", { ascending: true })
      .order("id", { ascending: true })
      .limit(PAGE);
    if (error) throw new Error(`${table}: ${error.message}`);
    const page = data as unknown as { id: string; updated_at: string }[];
    pages++;
    rows += page.length;
    if (page.length > 0) cursor = { ts: page[page.length - 1].updated_at, id: page[page.length - 1].id };
    if (page.length < PAGE) break;
  }
  return { rows, pages, ms: performance.now() - started };
}

interface Stock {
  product_id: string;
  batch_id: string;
  product_name: string;
  price: number;
}

/** Active batches with stock of active products, to sell from. */
async function sellable(client: SupabaseClient): Promise<Stock[]> {
  const batches = await client.from("batches").select("id,product_id,sale_price_minor").eq("is_active", true).gt("qty_remaining", 0).order("id").limit(1000);
  const products = await client.from("products").select("id,name").eq("is_active", true).in("id", [...new Set((batches.data ?? []).map((b) => b.product_id))].slice(0, 300));
  const names = new Map((products.data ?? []).map((p) => [p.id, p.name as string]));
  return (batches.data ?? [])
    .filter((b) => names.has(b.product_id))
    .map((b) => ({ product_id: b.product_id, batch_id: b.id, product_name: names.get(b.product_id)!, price: Number(b.sale_price_minor) }));
}

function billArgs(org: string, stock: Stock[], n: number): Record<string, unknown> {
  const lines = [0, 1, 2].map((k) => {
    const s = stock[(n * 3 + k) % stock.length];
    return { product_id: s.product_id, batch_id: s.batch_id, product_name: s.product_name, qty: 1, unit_price_minor: s.price, line_total_minor: s.price };
  });
  const total = lines.reduce((t, l) => t + l.line_total_minor, 0);
  return {
    p_org_id: org, p_client_uuid: randomUUID(), p_lines: lines, p_discount_minor: 0, p_method: "cash",
    p_paid_minor: total, p_party_id: null, p_created_at: new Date().toISOString(), p_provisional_no: `P-${n + 1}`,
  };
}

async function upload(client: SupabaseClient, org: string, stock: Stock[], count: number, offset: number): Promise<number[]> {
  const times: number[] = [];
  for (let i = 0; i < count; i++) {
    const started = performance.now();
    const { error } = await client.rpc("ingest_offline_bill", billArgs(org, stock, offset + i));
    if (error) throw new Error(`ingest: ${error.message}`);
    times.push(performance.now() - started);
  }
  return times;
}

const pct = (sorted: number[], p: number) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

async function main(): Promise<void> {
  const client = await counter();
  console.log("catalogue download, 1,000-row keyset pages (the sync run's request):");
  let allRows = 0;
  let allMs = 0;
  for (const table of ["products", "batches", "parties"] as const) {
    const r = await download(client, table);
    allRows += r.rows;
    allMs += r.ms;
    console.log(`  ${table.padEnd(9)} ${String(r.rows).padStart(7)} rows in ${String(r.pages).padStart(4)} pages: ${(r.ms / 1000).toFixed(2)} s, ${Math.round(r.rows / (r.ms / 1000))} rows/s, ${(r.ms / r.pages).toFixed(1)} ms/page`);
  }
  console.log(`  all       ${String(allRows).padStart(7)} rows: ${Math.round(allRows / (allMs / 1000))} rows/s`);

  const { data: member } = await client.from("org_members").select("org_id").eq("is_active", true).single();
  const org = member!.org_id as string;
  const stock = await sellable(client);
  await upload(client, org, stock, 20, 0); // warm-up

  console.log(`bill upload, ingest_offline_bill, 3-line cash bills:`);
  const started = performance.now();
  const times = (await upload(client, org, stock, BILLS, 20)).sort((a, b) => a - b);
  const ms = performance.now() - started;
  console.log(`  one counter:   ${BILLS} bills in ${(ms / 1000).toFixed(2)} s: ${Math.round(BILLS / (ms / 1000))} bills/s (p50 ${pct(times, 50).toFixed(1)} ms, p95 ${pct(times, 95).toFixed(1)} ms)`);

  const clients = await Promise.all(Array.from({ length: CONCURRENT_COUNTERS }, () => counter()));
  const per = Math.ceil(BILLS / CONCURRENT_COUNTERS);
  const startedAll = performance.now();
  await Promise.all(clients.map((c, i) => upload(c, org, stock, per, 100_000 + i * per)));
  const msAll = performance.now() - startedAll;
  console.log(`  ${CONCURRENT_COUNTERS} counters:    ${per * CONCURRENT_COUNTERS} bills in ${(msAll / 1000).toFixed(2)} s: ${Math.round((per * CONCURRENT_COUNTERS) / (msAll / 1000))} bills/s`);
}

main().catch((e: unknown) => {
  console.error(e instanceof Error ? e.message : String(e));
  process.exit(1);
});
