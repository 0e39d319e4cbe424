// The counter UI's only door to the shell. Calls go to the shell's script message handler
// "halvo" (a handler with reply: the promise resolves with the command's JSON result or rejects
// with its error text unchanged); events from the shell arrive as "halvo:event" DOM events.
// Tests plug in a fake transport with setIpcTransport; nothing else in the UI touches
// window.webkit.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

/** Carries one call to the shell and gives its JSON result, or rejects with the error text. */
export type IpcTransport = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

interface WebkitHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, WebkitHandler | undefined> };
  }
}

/** Error text used when the page runs outside the shell (a plain browser, the dev server). */
export const NO_SHELL_ERROR = "the counter is not running inside the Halvo shell";

const webkitTransport: IpcTransport = async (cmd, args) => {
  const handler = typeof window === "undefined" ? undefined : window.webkit?.messageHandlers?.halvo;
  if (!handler) throw NO_SHELL_ERROR;
  try {
    return await handler.postMessage({ cmd, args });
  } catch (error) {
    // WebKit rejects with the text the shell replied; keep it as a plain string so callers
    // can show or store it verbatim.
    throw error instanceof Error ? error.message : String(error);
  }
};

let transport: IpcTransport = webkitTransport;

/** Replaces the transport (tests, benchmarks); gives back a function that restores the previous one. */
export function setIpcTransport(next: IpcTransport): () => void {
  const previous = transport;
  transport = next;
  return () => {
    transport = previous;
  };
}

/** Invokes a shell command or a service operation ("service|operation"). */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return transport(cmd, args) as Promise<T>;
}

// ---- events from the shell ----

export const SHELL_EVENT = "halvo:event";

interface ShellEventDetail {
  event: string;
  payload: unknown;
}

type Handler = (payload: unknown) => void;
const handlers = new Map<string, Set<Handler>>();
let domListenerAttached = false;

function onShellEvent(e: Event): void {
  const detail = (e as CustomEvent<ShellEventDetail>).detail;
  if (!detail || typeof detail.event !== "string") return;
  for (const handler of [...(handlers.get(detail.event) ?? [])]) {
    try {
      handler(detail.payload);
    } catch (error) {
      console.error(`listener of "${detail.event}" failed:`, error);
    }
  }
}

/**
 * Listens for a shell event ("thermal-width", "hide-dashboard", …). The shell is told once per
 * event name; the returned function removes this listener (and tells the shell when it was the
 * last one).
 */
export async function listen(event: string, handler: Handler): Promise<() => void> {
  if (!domListenerAttached && typeof window !== "undefined") {
    window.addEventListener(SHELL_EVENT, onShellEvent);
    domListenerAttached = true;
  }
  let set = handlers.get(event);
  const first = !set || set.size === 0;
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  set.add(handler);
  if (first) {
    try {
      await invoke("event|listen", { event });
    } catch (error) {
      set.delete(handler);
      throw error;
    }
  }
  return () => {
    const current = handlers.get(event);
    if (!current || !current.delete(handler)) return;
    if (current.size === 0) void invoke("event|unlisten", { event }).catch(() => undefined);
  };
}

// ---- typed clients of the shell's services ----

export interface ExecuteResult {
  rowsAffected: number;
  lastInsertId: number;
}

/** One statement of a batch: SQL text and its values. After the first, a statement without
 *  `query` repeats the text of the one before it. */
export interface BatchStatement {
  query?: string;
  values?: unknown[];
}

/** How a select's rows travel: `compact` asks the bridge for the column names once and each row
 *  as an array ({columns, rows}), rebuilt here into the same objects; a search's few hundred rows
 *  are then a shorter text to carry and to read. */
export interface SelectOptions {
  compact?: boolean;
}

/** A select's answer in the compact form. */
export interface CompactRows {
  columns: string[];
  rows: unknown[][];
}

/**
 * The row objects of a compact answer: what the same select gives without `compact`. A column
 * may be named like a key every object has ("__proto__", "constructor"): it becomes the row's own
 * member, as JSON.parse makes it, never the object's prototype. Uses nothing from outside its
 * body (a benchmark sends its text to the page).
 */
export function rowsFromColumns<T = Record<string, unknown>>(answer: CompactRows): T[] {
  const { columns, rows } = answer;
  const width = columns.length;
  const out = new Array<T>(rows.length);
  if (!columns.includes("__proto__")) {
    for (let r = 0; r < rows.length; r += 1) {
      const cells = rows[r];
      const row: Record<string, unknown> = {};
      for (let c = 0; c < width; c += 1) row[columns[c]] = cells[c];
      out[r] = row as T;
    }
    return out;
  }
  for (let r = 0; r < rows.length; r += 1) {
    const cells = rows[r];
    const row: Record<string, unknown> = {};
    for (let c = 0; c < width; c += 1) {
      Object.defineProperty(row, columns[c], { value: cells[c], writable: true, enumerable: true, configurable: true });
    }
    out[r] = row as T;
  }
  return out;
}

export const sql = {
  load: (db: string) => invoke<string>("sql|load", { db }),
  execute: (db: string, query: string, values: unknown[] = []) =>
    invoke<ExecuteResult>("sql|execute", { db, query, values }),
  select: async <T = Record<string, unknown>>(db: string, query: string, values: unknown[] = [], options: SelectOptions = {}) =>
    options.compact
      ? rowsFromColumns<T>(await invoke<CompactRows>("sql|select", { db, query, values, compact: true }))
      : invoke<T[]>("sql|select", { db, query, values }),
  close: (db: string) => invoke<null>("sql|close", { db }),
  /** The statements in order in one transaction: all commit together or none does. */
  executeBatch: (db: string, statements: BatchStatement[]) =>
    invoke<ExecuteResult[]>("sql|execute_batch", { db, statements }),
};

export const app = {
  version: () => invoke<string>("app|version"),
  name: () => invoke<string>("app|name"),
};

/** An update the shell's update service found; `rid` names it in the later calls. */
export interface Update {
  rid: number;
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
  rawJson: Json;
}

export const updater = {
  /** The newer version the feed offers, or null when there is none. */
  check: () => invoke<Update | null>("updater|check"),
  /** Downloads the update and verifies its signature; the bytes stay in the shell. */
  download: (update: Pick<Update, "rid">) => invoke<null>("updater|download", { rid: update.rid }),
  /** Installs a downloaded and verified update over the program; refused otherwise. */
  install: (update: Pick<Update, "rid">) => invoke<null>("updater|install", { rid: update.rid }),
};

export const processService = {
  restart: () => invoke<null>("process|restart"),
};
