// End to end: what the counter writes (its database, the web views' local storage with the
// backend session) is its user's alone, even when it starts under the usual umask 022.
import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { join, relative } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openCounter, waitForCounterPage, type CounterSession } from "./driver.ts";

const IDENTIFIER = "com.tavrinos.desktop";
/** How long WebKit may take to write a local-storage change to disk. */
const STORAGE_FLUSH_MS = 30_000;
const NOBODY = "65534";

function modeOf(path: string): number {
  return statSync(path).mode & 0o7777;
}

function filesUnder(dir: string): string[] {
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => join(entry.parentPath, entry.name));
}

/** Whether user nobody can read `file` (root only: it takes another user to find out). */
function nobodyCanRead(file: string): boolean {
  try {
    execFileSync("setpriv", [`--reuid=${NOBODY}`, `--regid=${NOBODY}`, "--clear-groups", "--", "head", "-c", "1", file], {
      stdio: "ignore",
    });
    return true;
  } catch {
    return false;
  }
}

/** Runs one call through the shell's IPC from the counter page, as the counter UI does. */
async function invoke(browser: WebdriverIO.Browser, cmd: string, args: Record<string, unknown>): Promise<string | null> {
  return browser.executeAsync(
    (cmd: string, args: Record<string, unknown>, done: (error: string | null) => void) => {
      window.webkit!.messageHandlers!.halvo!.postMessage({ cmd, args }).then(
        () => done(null),
        (error: unknown) => done(String(error)),
      );
    },
    cmd,
    args,
  );
}

describe("the counter's files under umask 022", () => {
  let session: CounterSession;
  const dir = (kind: "config" | "data" | "cache") => join(session.home, kind, IDENTIFIER);

  beforeAll(async () => {
    session = await openCounter({
      umask: 0o022,
      // Base directories any user may enter, as ~/.config and ~/.local/share often are: only the
      // counter's own directories inside them keep other users out.
      before: (home) => {
        chmodSync(home, 0o755);
        for (const kind of ["config", "data", "cache"]) mkdirSync(join(home, kind), { mode: 0o755 });
      },
    });
    await waitForCounterPage(session.browser, 30_000);
  });

  afterAll(async () => {
    await session?.close();
  });

  it("makes its configuration, data and cache directories 0700", () => {
    for (const kind of ["config", "data", "cache"] as const) expect(modeOf(dir(kind)), kind).toBe(0o700);
  });

  it("creates the database and its write-ahead log and shared-memory files 0600", async () => {
    const { browser } = session;
    expect(await invoke(browser, "sql|load", { db: "sqlite:tavrinos.db" })).toBeNull();
    expect(
      await invoke(browser, "sql|execute", {
        db: "sqlite:tavrinos.db",
        query: "INSERT OR REPLACE INTO local_meta (key, value) VALUES ($1, $2)",
        values: ["e2e_probe", "1"],
      }),
    ).toBeNull();
    for (const name of ["tavrinos.db", "tavrinos.db-wal", "tavrinos.db-shm"]) {
      expect(modeOf(join(dir("config"), name)), name).toBe(0o600);
    }
  });

  it("keeps local storage, which holds the backend session, out of other users' reach", async () => {
    const { browser } = session;
    const open = join(session.home, "data", "open.txt");
    writeFileSync(open, "anyone may read this");
    chmodSync(open, 0o644);
    await browser.execute(() => localStorage.setItem("halvo-e2e-probe", "a session's stand-in"));
    let stored: string[] = [];
    await browser.waitUntil(
      async () => {
        stored = filesUnder(dir("data")).filter((file) => /localstorage/i.test(relative(dir("data"), file)));
        return stored.length > 0;
      },
      { timeout: STORAGE_FLUSH_MS, interval: 250, timeoutMsg: "WebKit never wrote local storage under the data directory" },
    );
    // Whatever modes WebKit gives its own files, they sit in the user's private data directory.
    expect(modeOf(dir("data"))).toBe(0o700);
    if (process.getuid?.() === 0) {
      for (const file of stored) expect(nobodyCanRead(file), relative(session.home, file)).toBe(false);
      // The check can tell: nobody reads a file that is open to everyone on the same way in.
      expect(nobodyCanRead(open)).toBe(true);
    }
  });
});
