// Removes the bills the memory benchmark's counters uploaded to the benchmark shop in the
// development stand-in (and their ledger rows), so that the shop itself can be removed.
//   npx tsx bench/memory/removeBills.ts
import { standinDatabase } from "../../tests/e2e/standin.ts";
import { BENCH_EMAIL } from "../sync/fixture.ts";

const db = await standinDatabase();
try {
  const shop = `(SELECT m.org_id FROM public.org_members m JOIN auth.users u ON u.id = m.user_id WHERE u.email = $1)`;
  await db.query(`DELETE FROM public.customer_ledger WHERE org_id IN ${shop}`, [BENCH_EMAIL]);
  const { rowCount } = await db.query(`DELETE FROM public.bills WHERE org_id IN ${shop}`, [BENCH_EMAIL]);
  console.log(`  (removed ${rowCount ?? 0} uploaded benchmark bills)`);
} finally {
  await db.end();
}
