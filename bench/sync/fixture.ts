// The benchmark's shop in the development stand-in: 100,000 products, 300,000 batches (three per
// product), 5,000 customers (a quarter of them owing), four tax rules, a sale receipt format and
// one owner account. Written straight into the stand-in's database as its superuser, the way its
// own seed is, under ids of its own, so the seeded shops that tests rely on are never touched and
// the counter's real build (whose security policy names the development origin) can reach it.
//
//   npx tsx bench/sync/fixture.ts create|remove
import type pg from "pg";
import { seedId, standinDatabase } from "../../tests/e2e/standin.ts";

export const BENCH_EMAIL = "sync-bench@bench.halvo.test";
export const SIZES = { products: 100_000, batches: 300_000, customers: 5_000, taxRules: 4 };

const SHOP = seedId("org/sync-bench");
const USER = seedId(`user/${BENCH_EMAIL}`);

async function remove(db: pg.Client): Promise<void> {
  await db.query("DELETE FROM public.customer_ledger WHERE org_id = $1", [SHOP]);
  await db.query("DELETE FROM public.orgs WHERE id = $1", [SHOP]);
  await db.query("DELETE FROM auth.users WHERE id = $1", [USER]);
}

async function create(db: pg.Client): Promise<void> {
  await remove(db);
  await db.query("BEGIN");
  await db.query(
    `INSERT INTO auth.users (id, email, password_hash, full_name)
     SELECT $1, $2, password_hash, 'Sync Bench' FROM auth.users WHERE email = 'cashier@demo.halvo.test'`,
    [USER, BENCH_EMAIL],
  );
  await db.query(
    `INSERT INTO public.orgs (id, name, currency_code, timezone, address, phone, receipt_footer, drug_licence_no, ntn, strn, terms_text)
     VALUES ($1, 'Bench Pharmacy', 'PKR', 'Asia/Karachi', '1 Bench Road', '042-000', 'Thank you', 'DL-1', 'NTN-1', 'STRN-1', 'No returns')`,
    [SHOP],
  );
  await db.query("INSERT INTO public.org_members (user_id, org_id, role, is_active) VALUES ($1, $2, 'owner', true)", [USER, SHOP]);
  await db.query(`INSERT INTO public.bill_formats (org_id, doc_type, look, show) VALUES ($1, 'sale', 'table', '{"logo": true}')`, [SHOP]);
  // Names, prices and times shaped like a pharmacy's catalogue; ids are md5 of a name, so they
  // arrive in no particular order, as real UUIDs do.
  await db.query(
    `INSERT INTO public.products (id, org_id, name, salt, manufacturer, barcode, pack_size, category, is_active, updated_at)
     SELECT md5('sync-bench/product/' || i)::uuid, $1, 'Bench Medicine ' || i || ' 500mg Tablet', 'Salt ' || (i % 300) || ' 500mg',
            'Maker ' || (i % 40), '8960' || lpad(i::text, 9, '0'), (1 + i % 5) || ' x 10', 'Category ' || (i % 12), i % 50 <> 0,
            timestamptz '2026-01-01 08:00:00+00' + ((i - 1) / 3) * interval '1 second'
       FROM generate_series(1, $2::int) AS i`,
    [SHOP, SIZES.products],
  );
  await db.query(
    `INSERT INTO public.batches (id, org_id, product_id, batch_no, exp_date, qty_remaining, sale_price_minor, currency_code, is_active, updated_at)
     SELECT md5('sync-bench/batch/' || b)::uuid, $1, md5('sync-bench/product/' || (1 + (b - 1) / 3))::uuid, 'B' || lpad(b::text, 7, '0'),
            current_date + (100 + b % 700), 5 + b % 200, 1500 + (b::bigint * 7919) % 60000, 'PKR', b % 97 <> 0,
            timestamptz '2026-01-02 08:00:00+00' + ((b - 1) / 3) * interval '1 second'
       FROM generate_series(1, $2::int) AS b`,
    [SHOP, SIZES.batches],
  );
  await db.query(
    `INSERT INTO public.parties (id, org_id, type, name, phone, credit_limit_minor, is_active, updated_at)
     SELECT md5('sync-bench/party/' || i)::uuid, $1, CASE WHEN i % 10 = 0 THEN 'both' ELSE 'customer' END, 'Bench Customer ' || i,
            '+92300' || lpad(i::text, 7, '0'), CASE WHEN i % 3 = 0 THEN NULL ELSE 500000 END, i % 33 <> 0,
            timestamptz '2026-01-03 08:00:00+00' + ((i - 1) / 3) * interval '1 second'
       FROM generate_series(1, $2::int) AS i`,
    [SHOP, SIZES.customers],
  );
  await db.query(
    `INSERT INTO public.customer_ledger (org_id, party_id, entry_type, amount_minor)
     SELECT $1, md5('sync-bench/party/' || i)::uuid, 'opening', 1000 + (i::bigint * 1237) % 60000
       FROM generate_series(1, $2::int) AS i WHERE i % 4 = 1`,
    [SHOP, SIZES.customers],
  );
  await db.query(
    `INSERT INTO public.tax_rules (id, org_id, name, rate_bps, applies_to, is_active, updated_at)
     SELECT md5('sync-bench/tax/' || i)::uuid, $1, 'Rule ' || i, 100 * i, 'all', true, timestamptz '2026-01-05 08:00:00+00'
       FROM generate_series(1, $2::int) AS i`,
    [SHOP, SIZES.taxRules],
  );
  await db.query("COMMIT");
  await db.query("ANALYZE public.products, public.batches, public.parties, public.tax_rules");
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const what = process.argv[2];
  if (what !== "create" && what !== "remove") {
    console.error("usage: fixture.ts create|remove");
    process.exit(2);
  }
  const db = await standinDatabase();
  try {
    await (what === "create" ? create(db) : remove(db));
  } finally {
    await db.end();
  }
}
