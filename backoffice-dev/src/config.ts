// Where the stand-in finds its secrets and what it listens on. Everything comes from the work
// tree's .local/ folder (made by the project's setup and by ctl.sh); nothing here is committed.
import { existsSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const ROOT = process.env.HALVO_ROOT ?? resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
export const LOCAL = join(ROOT, ".local");

function portFromEnv(name: string, fallback: number): number {
  const v = process.env[name];
  if (v === undefined || v === "") return fallback;
  const n = Number(v);
  if (!Number.isInteger(n) || n < 1024 || n > 65535) throw new Error(`${name} must be a port number from 1024 to 65535`);
  return n;
}

/** The back-office origin the counter is built against (config/settings.json); another port only for a second instance. */
export const HTTPS_PORT = portFromEnv("HALVO_STANDIN_HTTPS_PORT", 5443);
export const PUBLIC_ORIGIN = `https://localhost:${HTTPS_PORT}`;
/** Listen on both loopback addresses: "localhost" may resolve to either. */
export const LISTEN_HOSTS = ["127.0.0.1", "::1"] as const;

export const PG_HOST = "127.0.0.1";
export const PG_PORT = portFromEnv("HALVO_STANDIN_PG_PORT", 55432);
export const PG_DATABASE = "halvo";

/** Origin of the counter page inside the shell; the only page origin allowed cross-origin calls. */
export const COUNTER_PAGE_ORIGIN = "halvo://localhost";

/** Test controls under /__test/ exist only when the stand-in is started for tests. */
export const TEST_MODE = process.env.HALVO_STANDIN_TEST === "1";

export interface StandinSecrets {
  jwtSecret: string;
  demoPassword: string;
}

export function readSecrets(): StandinSecrets {
  const file = join(LOCAL, "dev", "standin.json");
  const parsed = JSON.parse(readFileSync(file, "utf8")) as Partial<StandinSecrets>;
  if (typeof parsed.jwtSecret !== "string" || parsed.jwtSecret.length < 32) throw new Error(`${file}: jwtSecret missing or short`);
  if (typeof parsed.demoPassword !== "string" || parsed.demoPassword.length < 8) throw new Error(`${file}: demoPassword missing or short`);
  return { jwtSecret: parsed.jwtSecret, demoPassword: parsed.demoPassword };
}

export function readTls(): { cert: Buffer; key: Buffer } {
  const dir = join(LOCAL, "dev", "tls");
  return { cert: readFileSync(join(dir, "cert.pem")), key: readFileSync(join(dir, "key.pem")) };
}

/** Password of the cluster's superuser and of the API login role (made by ctl.sh). */
export function readDbPassword(): string {
  const file = join(process.env.HALVO_STANDIN_STATE ?? join(LOCAL, "standin"), "db-password");
  if (!existsSync(file)) throw new Error(`${file} is missing; start the stand-in with backoffice-dev/ctl.sh start`);
  return readFileSync(file, "utf8").trim();
}

/** Seed sizes: "small" (default), "bench", or "products=N,batches=N,customers=N". */
export interface SeedSize {
  products: number;
  batches: number;
  customers: number;
}
export const SMALL_SEED: SeedSize = { products: 60, batches: 180, customers: 40 };
export const BENCH_SEED: SeedSize = { products: 100_000, batches: 300_000, customers: 5_000 };
const SEED_LIMITS: SeedSize = { products: 100_000, batches: 300_000, customers: 5_000 };

export function parseSeedSize(text: string | undefined): SeedSize {
  const t = (text ?? "").trim();
  if (t === "" || t === "small") return { ...SMALL_SEED };
  if (t === "bench") return { ...BENCH_SEED };
  const size = { ...SMALL_SEED };
  for (const item of t.split(",")) {
    const m = /^(products|batches|customers)=(\d{1,7})$/.exec(item.trim());
    if (!m) throw new Error(`bad seed size "${item}" (use small, bench or products=N,batches=N,customers=N)`);
    const key = m[1] as keyof SeedSize;
    const n = Number(m[2]);
    if (n < 1 || n > SEED_LIMITS[key]) throw new Error(`${key} must lie between 1 and ${SEED_LIMITS[key]}`);
    size[key] = n;
  }
  return size;
}
