// Injected faults, set through the test controls: fail the next N requests of a path with a
// status (and body) or a dropped connection, or delay the replies of a path.

export interface FailRule {
  path: string;
  method?: string;
  remaining: number;
  status?: number;
  body?: unknown;
  drop?: boolean;
}

export interface DelayRule {
  path: string;
  method?: string;
  ms: number;
  /** How many replies to delay; undefined = until the rule is cleared. */
  remaining?: number;
}

export type FaultAction = { kind: "none"; delayMs: number } | { kind: "drop"; delayMs: number } | { kind: "fail"; delayMs: number; status: number; body: unknown };

/** A rule path matches exactly, or as a prefix when it ends with "*". */
export function pathMatches(rulePath: string, path: string): boolean {
  return rulePath.endsWith("*") ? path.startsWith(rulePath.slice(0, -1)) : path === rulePath;
}

export class Faults {
  private fails: FailRule[] = [];
  private delays: DelayRule[] = [];

  addFail(rule: FailRule): void {
    this.fails.push({ ...rule });
  }

  addDelay(rule: DelayRule): void {
    this.delays.push({ ...rule });
  }

  clear(): void {
    this.fails = [];
    this.delays = [];
  }

  snapshot(): { fails: FailRule[]; delays: DelayRule[] } {
    return { fails: this.fails.map((f) => ({ ...f })), delays: this.delays.map((d) => ({ ...d })) };
  }

  /** What to do with this request; consumes one use of each matching rule. */
  take(method: string, path: string): FaultAction {
    const matches = (r: { path: string; method?: string }) => pathMatches(r.path, path) && (!r.method || r.method.toUpperCase() === method);
    let delayMs = 0;
    for (const d of this.delays) {
      if (!matches(d)) continue;
      delayMs = Math.max(delayMs, d.ms);
      if (d.remaining !== undefined) d.remaining--;
    }
    this.delays = this.delays.filter((d) => d.remaining === undefined || d.remaining > 0);
    const fail = this.fails.find(matches);
    if (!fail) return { kind: "none", delayMs };
    fail.remaining--;
    this.fails = this.fails.filter((f) => f.remaining > 0);
    if (fail.drop) return { kind: "drop", delayMs };
    return { kind: "fail", delayMs, status: fail.status ?? 503, body: fail.body ?? defaultBody(path, fail.status ?? 503) };
  }
}

function defaultBody(path: string, status: number): unknown {
  if (path.startsWith("/sb/rest/")) return { code: `HTTP${status}`, details: null, hint: null, message: `injected failure (${status})` };
  if (path.startsWith("/sb/auth/")) return { code: "unexpected_failure", message: `injected failure (${status})` };
  return { error: "injected-failure", status };
}
