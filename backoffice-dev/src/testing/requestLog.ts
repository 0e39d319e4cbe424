// The site pages the stand-in served lately, for end-to-end tests that cannot look inside the
// back-office pane: which pages it loaded, in order, and with which status (a dashboard page
// answered 200 was shown signed in; one answered with a redirect to /en/login was not). Also the
// CORS preflights asked of the backend proxy, which the counter's own requests never need.
// Kept only in test mode, and only for the site's own pages under /en/ and those preflights.

export interface LoggedRequest {
  method: string;
  /** Path and query. */
  target: string;
  status: number;
  /** Asked for by the site's in-place navigation (window.__halvoNavigate) rather than a page load. */
  inPlace: boolean;
  at: string;
}

/** Enough for a test's story; older entries fall off. */
const KEPT = 500;

export class RequestLog {
  private entries: LoggedRequest[] = [];

  add(entry: LoggedRequest): void {
    this.entries.push(entry);
    if (this.entries.length > KEPT) this.entries.splice(0, this.entries.length - KEPT);
  }

  list(prefix = "/"): LoggedRequest[] {
    return this.entries.filter((e) => e.target.startsWith(prefix));
  }

  clear(): void {
    this.entries = [];
  }
}

export function isSitePage(path: string): boolean {
  return path.startsWith("/en/");
}

export function isBackendPreflight(method: string, path: string): boolean {
  return method === "OPTIONS" && path.startsWith("/sb/");
}
