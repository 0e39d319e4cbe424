// Starts WebKit's WebDriver service and a session on the real counter executable. The driver
// launches the program with "--automation", the only way automation is allowed in it. Needs a
// display (the test scripts run under xvfb-run).
import { spawn, type ChildProcess } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { remote } from "webdriverio";

const REPO_ROOT = resolve(import.meta.dirname, "../..");
/** How long the driver may take to listen: it is a local process, seconds are plenty. */
const DRIVER_START_MS = 20_000;
/** How long a closed counter may take to end and remove its socket. */
const COUNTER_EXIT_MS = 15_000;

/**
 * The environment for a counter whose per-user directories all live under `home`: configuration
 * (the database), data (local storage), cache, and a runtime directory of its own (mode 0700, as a
 * session's is). The runtime directory holds the single-instance socket, so a counter started
 * this way never meets, or hands over to, a counter of another test or engineer on the machine.
 */
export function counterEnv(home: string): NodeJS.ProcessEnv {
  const runtime = join(home, "runtime");
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  chmodSync(runtime, 0o700);
  return {
    ...process.env,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_RUNTIME_DIR: runtime,
  };
}

/** The single-instance socket of a counter started with `counterEnv(home)`; it exists while that counter runs. */
export function counterSocket(home: string): string {
  return join(home, "runtime", "com_tavrinos_desktop_si.sock");
}

/** Waits (a bounded time) until the counter started with `counterEnv(home)` has ended. */
export async function waitForCounterExit(home: string): Promise<void> {
  const deadline = Date.now() + COUNTER_EXIT_MS;
  while (existsSync(counterSocket(home)) && Date.now() < deadline) {
    await new Promise((wait) => setTimeout(wait, 100));
  }
}

export function counterExecutable(): string {
  return resolve(process.env.HALVO_BUILD_DIR ?? join(REPO_ROOT, "build"), "halvo-counter");
}

/** A TCP port on loopback that nothing listens on right now. */
export async function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      server.close(() => (typeof address === "object" && address ? done(address.port) : fail(new Error("no port"))));
    });
  });
}

/** Waits until WebKitWebDriver answers on `port`, or fails when it ended or took too long. */
export async function waitForDriver(port: number, driver: ChildProcess): Promise<void> {
  const deadline = Date.now() + DRIVER_START_MS;
  while (Date.now() < deadline) {
    if (driver.exitCode !== null) throw new Error(`WebKitWebDriver ended with status ${driver.exitCode}`);
    try {
      const response = await fetch(`http://127.0.0.1:${port}/status`);
      if (response.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((wait) => setTimeout(wait, 100));
  }
  throw new Error("WebKitWebDriver did not start listening");
}

/** The counter UI's own page, where every session starts. */
export const COUNTER_PAGE = "halvo://localhost/index.html";

/** Waits until the session shows the counter UI's page (a bounded time). */
export async function waitForCounterPage(browser: WebdriverIO.Browser, timeoutMs: number): Promise<void> {
  await browser.waitUntil(async () => (await browser.getUrl()) === COUNTER_PAGE, {
    timeout: timeoutMs,
    timeoutMsg: "the counter page did not load",
  });
}

export interface CounterSession {
  browser: WebdriverIO.Browser;
  /** The directory under which the counter's user directories live (see `counterEnv`); removed by `close`. */
  home: string;
  close(): Promise<void>;
}

export interface OpenCounterOptions {
  /** program arguments besides "--automation" (test-only options such as --print-to-pdf-dir=DIR) */
  args?: readonly string[];
  /** The file-mode creation mask the driver and the counter start with (default: this process's). */
  umask?: number;
  /** Runs with the session's home before the counter starts (to lay out its directories). */
  before?: (home: string) => void;
  /** The program to start (default: the build's `counterExecutable()`). */
  binary?: string;
  /** The environment the driver and the counter start with (default: `counterEnv(home)`). */
  env?: (home: string) => NodeJS.ProcessEnv;
  /**
   * The directory for the counter's user directories, kept at `close` (a second start on the same
   * device, a prepared database). Default: a fresh one under `homeParent`, removed at `close`.
   */
  home?: string;
  /** Where the fresh home is made (default: the system's temporary directory). */
  homeParent?: string;
  /**
   * Attaches to a counter already running with `WEBKIT_INSPECTOR_SERVER=127.0.0.1:PORT` instead of
   * starting one; `close` then ends the session and the driver and leaves the program alone.
   */
  attachTo?: number;
  /** What becomes of the driver's own output (default: shown). */
  driverOutput?: "inherit" | "ignore";
  /** WebdriverIO's client settings (default: log level "error", its usual retries). */
  client?: {
    logLevel?: "trace" | "debug" | "info" | "warn" | "error" | "silent";
    connectionRetryTimeout?: number;
    connectionRetryCount?: number;
  };
}

/** The processes `pid` started (the driver's: the counter program). */
function childrenOf(pid: number | undefined): number[] {
  if (pid === undefined) return [];
  try {
    return readFileSync(`/proc/${pid}/task/${pid}/children`, "utf8").trim().split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

/**
 * Waits (a bounded time) until the processes have ended, then ends those left with SIGTERM and
 * waits for them: the next start on the same home must be a new instance, not a hand-over.
 */
async function waitForExit(pids: number[]): Promise<void> {
  const alive = () => pids.filter((pid) => existsSync(`/proc/${pid}`));
  const deadline = Date.now() + COUNTER_EXIT_MS;
  while (alive().length > 0 && Date.now() < deadline) await new Promise((wait) => setTimeout(wait, 100));
  for (const pid of alive()) {
    try {
      process.kill(pid, "SIGTERM");
    } catch {
      // it ended meanwhile
    }
  }
  while (alive().length > 0) await new Promise((wait) => setTimeout(wait, 100));
}

/**
 * Opens the counter under WebDriver with private user directories (so that a test never reads or
 * writes the user's own local storage and database) and a single-instance socket of its own.
 * Tests and benchmarks all start the counter here.
 */
export async function openCounter(options: OpenCounterOptions = {}): Promise<CounterSession> {
  const port = await freePort();
  const ownHome = options.home === undefined;
  const home = options.home ?? mkdtempSync(join(options.homeParent ?? tmpdir(), "halvo-e2e-"));
  const env = (options.env ?? counterEnv)(home);
  options.before?.(home);
  const stdio: ["ignore", "inherit" | "ignore", "inherit"] = ["ignore", options.driverOutput ?? "inherit", "inherit"];
  const driverArgs = [`--port=${port}`, ...(options.attachTo === undefined ? [] : [`--target=127.0.0.1:${options.attachTo}`])];
  const driver =
    options.umask === undefined
      ? spawn("WebKitWebDriver", driverArgs, { env, stdio })
      : spawn("/bin/sh", ["-c", `umask ${options.umask.toString(8).padStart(4, "0")} && exec WebKitWebDriver "$@"`, "sh", ...driverArgs], {
          env,
          stdio,
        });
  let program: number[] = [];
  const stopDriver = async () => {
    if (driver.exitCode === null) driver.kill("SIGTERM");
    // The counter's directories go only once it has ended.
    await waitForExit(program);
    await waitForCounterExit(home);
    if (ownHome) rmSync(home, { recursive: true, force: true });
  };
  try {
    await waitForDriver(port, driver);
    const capabilities =
      options.attachTo === undefined
        ? {
            // WebKit's driver speaks classic WebDriver, not WebDriver BiDi.
            "wdio:enforceWebDriverClassic": true,
            "webkitgtk:browserOptions": { binary: options.binary ?? counterExecutable(), args: ["--automation", ...(options.args ?? [])] },
          }
        : { "wdio:enforceWebDriverClassic": true };
    const browser = await remote({
      hostname: "127.0.0.1",
      port,
      path: "/",
      logLevel: "error",
      ...options.client,
      capabilities: capabilities as WebdriverIO.Capabilities,
    });
    if (options.attachTo === undefined) program = childrenOf(driver.pid);
    return {
      browser,
      home,
      async close() {
        // An attached session is left as it is: ending it could close the program's window.
        if (options.attachTo !== undefined) return stopDriver();
        try {
          await browser.deleteSession();
        } catch {
          // The counter already ended the session (its window closed, or the driver dropped the
          // connection on the way out): there is nothing left to close.
        } finally {
          await stopDriver();
        }
      },
    };
  } catch (error) {
    await stopDriver();
    throw error;
  }
}
