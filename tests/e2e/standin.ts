// The local stand-in as the tests and benchmarks use it (end-to-end, integration, bench/): started
// when it is not running, its test controls, and the demo pharmacy's fixed ids.
import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import pg from "pg";

const REPO_ROOT = resolve(import.meta.dirname, "../..");
export const BACK_OFFICE = "https://localhost:5443";

/** Starts the stand-in (with its test controls) unless it already answers. */
export async function ensureStandin(): Promise<void> {
  const ping = () => fetch(`${BACK_OFFICE}/__health`).then((r) => r.ok, () => false);
  if (await ping()) return;
  execFileSync(resolve(REPO_ROOT, "backoffice-dev/ctl.sh"), ["start"], {
    env: { ...process.env, HALVO_STANDIN_TEST: "1" },
    stdio: "inherit",
  });
  if (!(await ping())) throw new Error("the stand-in does not answer");
}

/**
 * Fails unless the stand-in answers with its test controls on (for tests that leave starting it
 * to whoever runs them).
 */
export async function expectStandinControls(): Promise<void> {
  const ping = await fetch(`${BACK_OFFICE}/__test/ping`).catch(() => null);
  if (ping?.status !== 200) throw new Error("start the stand-in with HALVO_STANDIN_TEST=1");
}

/** The demo accounts' password, as the stand-in wrote it when it seeded them. */
export function demoPassword(): string {
  return (JSON.parse(readFileSync(resolve(REPO_ROOT, ".local/dev/standin.json"), "utf8")) as { demoPassword: string }).demoPassword;
}

/** One of the stand-in's test controls: GET without a body, POST with one. */
export async function control<T = unknown>(path: string, body?: unknown): Promise<T> {
  const response = await fetch(`${BACK_OFFICE}/__test/${path}`, {
    method: body === undefined ? "GET" : "POST",
    headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`stand-in control ${path} answered ${response.status} ${await response.text()}`);
  return (await response.json()) as T;
}

/** The stand-in's database as its superuser, connected (the caller ends the connection). */
export async function standinDatabase(): Promise<pg.Client> {
  const client = new pg.Client({
    host: "127.0.0.1",
    port: Number(process.env.HALVO_STANDIN_PG_PORT ?? 55432),
    database: "halvo",
    user: "postgres",
    password: readFileSync(resolve(REPO_ROOT, ".local/standin/db-password"), "utf8").trim(),
  });
  await client.connect();
  return client;
}

/** The ids of the stand-in's seeded rows (the demo pharmacy's, the benchmark shop's) are md5 of fixed names. */
export function seedId(name: string): string {
  const h = createHash("md5").update(name).digest("hex");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
