// `backoffice-dev/ctl.sh seed [small|bench|products=N,batches=N,customers=N]`: replaces the
// stand-in's data with the deterministic seed of that size (PostgreSQL must be running).
import { parseSeedSize, readDbPassword, readSecrets } from "./config.ts";
import { connect, prepareDatabase, seed, sizeKey } from "./db.ts";
import { hashPassword } from "./passwords.ts";

async function run(): Promise<void> {
  const size = parseSeedSize(process.argv[2]);
  const password = readDbPassword();
  await prepareDatabase(password, (l) => console.error(`[standin] ${l}`));
  const db = connect(password);
  try {
    const started = Date.now();
    await seed(db.admin, size, await hashPassword(readSecrets().demoPassword));
    console.error(`[standin] seeded ${sizeKey(size)} (products/batches/customers) in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  } finally {
    await db.close();
  }
}

run().catch((e: unknown) => {
  console.error(`[standin] seeding failed: ${e instanceof Error ? e.message : String(e)}`);
  process.exit(1);
});
