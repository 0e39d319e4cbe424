// The back-office site's pages: sign-in, the desktop bridge, the dashboard and its views (with
// window.__halvoNavigate for in-place page changes), the print documents and the preference links.
import { asCaller, type Db } from "../db.ts";
import { PUBLIC_ORIGIN } from "../config.ts";
import type { AuthService } from "../auth/service.ts";
import { escapeHtml as h, parseCookies, readForm, redirect, sendHtml, sendJson, type Req, type Res } from "../http.ts";
import { activeMemberships, type Membership } from "../desktop/nav.ts";
import { HIDE_DASHBOARD_COOKIE, type SiteSessions } from "./sessions.ts";

const DASHBOARD = "/en/dashboard";
/** A view key: the empty text, or lower-case segments joined by "/". */
const VIEW_KEY = /^(?:[a-z0-9-]+(?:\/[a-z0-9-]+)*)?$/;

/** The four preference links the counter's shell turns into events. */
export const PREF_LINKS = {
  width58: "halvo-pref://thermal-width?w=58",
  width80: "halvo-pref://thermal-width?w=80",
  hideOn: "halvo-pref://hide-dashboard?on=1",
  hideOff: "halvo-pref://hide-dashboard?on=0",
} as const;

interface ViewContext {
  db: Db;
  userId: string;
  fullName: string;
  membership: Membership;
  view: string;
  query: URLSearchParams;
  hideDashboard: boolean;
  /** A preference link the settings page is to follow at once, if any. */
  pendingPref: PrefLinkName | null;
}

export type PrefLinkName = keyof typeof PREF_LINKS;

export function isPrefLinkName(value: unknown): value is PrefLinkName {
  return typeof value === "string" && Object.hasOwn(PREF_LINKS, value);
}

interface Rendered {
  title: string;
  html: string;
}

/** Only a path of this site, never another host ("//x", "/\x") or a scheme. */
export function sitePath(candidate: unknown, fallback = DASHBOARD): string {
  if (typeof candidate !== "string" || !candidate.startsWith("/") || candidate.startsWith("//") || candidate.startsWith("/\\")) return fallback;
  try {
    const u = new URL(candidate, PUBLIC_ORIGIN);
    return u.origin === PUBLIC_ORIGIN ? u.pathname + u.search : fallback;
  } catch {
    return fallback;
  }
}

export class SitePages {
  /**
   * Preferences waiting to be applied on a user's device (test controls set them): the next
   * settings page that user opens follows the link at once.
   */
  readonly pendingPrefs = new Map<string, PrefLinkName>();

  constructor(private readonly db: Db, private readonly auth: AuthService, private readonly sessions: SiteSessions) {}

  /** Handles the request when it is a page of the site; false when the path is not one. */
  async handle(req: Req, res: Res, url: URL): Promise<boolean> {
    const path = url.pathname;
    if (path === "/" || path === "/en" || path === "/en/") {
      redirect(res, DASHBOARD);
      return true;
    }
    if (path === "/en/desktop-bridge") {
      sendHtml(res, 200, bridgePage(), { "Referrer-Policy": "no-referrer" });
      return true;
    }
    if (path === "/en/login") {
      if (req.method === "POST") await this.login(req, res, url);
      else sendHtml(res, 200, loginPage(sitePath(url.searchParams.get("next")), null));
      return true;
    }
    if (path === "/en/logout") {
      redirect(res, "/en/login", { "Set-Cookie": await this.sessions.end(req) });
      return true;
    }
    const isDashboard = path === DASHBOARD || path.startsWith(`${DASHBOARD}/`);
    const printMatch = /^\/en\/print\/(bill\/[0-9a-fA-F-]{36}|sample)$/.exec(path);
    if (!isDashboard && !printMatch) return false;

    const user = await this.sessions.userOf(req);
    if (!user) {
      if (req.headers["x-halvo-partial"] === "1") sendJson(res, 401, { error: "signed-out" });
      else redirect(res, `/en/login?next=${encodeURIComponent(path + url.search)}`);
      return true;
    }
    const memberships = await activeMemberships(this.db, user.userId);
    if (memberships.length === 0) {
      sendHtml(res, 403, layout("No shop", `<h1>No shop</h1><p>This account is not part of a shop any more.</p><p><a href="/en/logout">Sign out</a></p>`, null, ""));
      return true;
    }
    const ctx: ViewContext = {
      db: this.db,
      userId: user.userId,
      fullName: user.fullName,
      membership: memberships[0],
      view: "",
      query: url.searchParams,
      hideDashboard: parseCookies(req).get(HIDE_DASHBOARD_COOKIE) === "1",
      pendingPref: null,
    };
    if (printMatch) {
      const doc = await printDocument(ctx, printMatch[1]);
      if (!doc) sendHtml(res, 404, layout("Not found", "<h1>Not found</h1>", null, ""));
      else sendHtml(res, 200, doc);
      return true;
    }
    const view = path === DASHBOARD ? "" : path.slice(DASHBOARD.length + 1).replace(/\/$/, "");
    if (!VIEW_KEY.test(view)) {
      sendHtml(res, 404, layout("Not found", "<h1>Not found</h1>", null, ""));
      return true;
    }
    ctx.view = view;
    if (view === "settings") {
      const query = url.searchParams.get("apply");
      ctx.pendingPref = isPrefLinkName(query) ? query : (this.pendingPrefs.get(user.userId) ?? null);
      this.pendingPrefs.delete(user.userId);
    }
    const rendered = await renderView(ctx);
    if (req.headers["x-halvo-partial"] === "1") {
      sendJson(res, 200, { view, title: rendered.title, html: rendered.html }, { "Cache-Control": "no-store" });
    } else {
      const shop = await shopName(ctx);
      sendHtml(res, 200, layout(rendered.title, rendered.html, shop, view));
    }
    return true;
  }

  private async login(req: Req, res: Res, url: URL): Promise<void> {
    const origin = req.headers.origin;
    if (origin !== undefined && origin !== PUBLIC_ORIGIN && origin !== "null") {
      sendHtml(res, 403, loginPage(DASHBOARD, "This form must be sent from the back-office site."));
      return;
    }
    const form = await readForm(req);
    const next = sitePath(form.get("next") ?? url.searchParams.get("next"));
    const email = (form.get("email") ?? "").trim();
    const password = form.get("password") ?? "";
    const user = email && password ? await this.auth.findUserByEmail(email) : null;
    const session = user ? await this.auth.signInWithPassword({ email }, password) : null;
    if (!user || !session) {
      sendHtml(res, 401, loginPage(next, "Wrong email or password."));
      return;
    }
    const cookie = await this.sessions.start(user.id, null);
    redirect(res, next, { "Set-Cookie": cookie });
  }
}

async function shopName(ctx: ViewContext): Promise<string> {
  return asCaller(ctx.db, "authenticated", { role: "authenticated", sub: ctx.userId }, async (c) => {
    const r = await c.query("SELECT name FROM public.orgs WHERE id = $1", [ctx.membership.org_id]);
    return (r.rows[0]?.name as string) ?? "";
  });
}

const money = (minor: unknown) => `PKR ${(Number(minor) / 100).toLocaleString("en", { minimumFractionDigits: 2, maximumFractionDigits: 2 })}`;

const NAV_LINKS: [string, string][] = [
  ["", "Dashboard"], ["counter", "Counter"], ["sales", "Sales"], ["inventory", "Inventory"], ["expiry", "Expiry"],
  ["parties", "Parties"], ["reports", "Reports"], ["settings", "Settings"], ["account", "My account"],
];

function viewHref(view: string): string {
  return view === "" ? DASHBOARD : `${DASHBOARD}/${view}`;
}

function layout(title: string, main: string, shop: string | null, view: string): string {
  const nav = shop === null ? "" : `<nav class="side">${NAV_LINKS.map(([v, label]) =>
    `<a data-nav href="${h(viewHref(v))}"${v === view ? ' aria-current="page"' : ""}>${h(label)}</a>`).join("")}<a href="/en/logout">Sign out</a></nav>`;
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>${h(title)} · Back office</title>
<style>
 body{margin:0;font:14px/1.45 system-ui,sans-serif;color:#1d2433;background:#f6f7f9}
 header{padding:10px 18px;background:#1f6f5c;color:#fff;font-weight:600}
 .wrap{display:flex;min-height:calc(100vh - 42px)} nav.side{width:170px;padding:12px;background:#fff;border-right:1px solid #e3e6ea}
 nav.side a{display:block;padding:6px 8px;color:#1d2433;text-decoration:none;border-radius:6px} nav.side a[aria-current]{background:#e6f2ef;font-weight:600}
 main{flex:1;padding:18px 24px} table{border-collapse:collapse;background:#fff} td,th{border:1px solid #e3e6ea;padding:4px 8px;text-align:left}
 .pill{display:inline-block;padding:2px 8px;border-radius:10px;background:#eef} .loss{color:#b42318} .warn{color:#b54708}
 button,.button{padding:6px 12px;border:1px solid #1f6f5c;background:#fff;border-radius:6px;color:#1f6f5c;cursor:pointer;text-decoration:none}
 @media print{header,nav.side,.no-print{display:none}}
</style></head>
<body data-view="${h(view)}">
<header>${h(shop ?? "Back office")}</header>
<div class="wrap">${nav}<main id="main">${main}</main></div>
<script>${PAGE_SCRIPT}</script>
</body></html>`;
}

/** Site behaviour shared by every dashboard page. */
const PAGE_SCRIPT = `
(function () {
  function setHideDashboard(on) {
    document.cookie = "${HIDE_DASHBOARD_COOKIE}=" + (on ? "1" : "0") + "; Path=/; Max-Age=31536000; Secure; SameSite=Lax";
  }
  document.addEventListener("click", function (ev) {
    var a = ev.target && ev.target.closest ? ev.target.closest("a") : null;
    if (!a) return;
    if (a.hasAttribute("data-hide-dashboard")) setHideDashboard(a.getAttribute("data-hide-dashboard") === "1");
    if (a.hasAttribute("data-nav")) { ev.preventDefault(); window.__halvoNavigate(a.getAttribute("href")); }
  });
  // Changes page without reloading: the counter's shell calls this with a site-relative target.
  window.__halvoNavigate = function (target) {
    var url;
    try { url = new URL(target, location.origin); } catch (e) { return; }
    if (url.origin !== location.origin || url.pathname.indexOf("${DASHBOARD}") !== 0) { location.assign(target); return; }
    var rel = url.pathname + url.search;
    return fetch(rel, { headers: { "X-Halvo-Partial": "1" }, credentials: "same-origin" })
      .then(function (r) { if (!r.ok) throw new Error("status " + r.status); return r.json(); })
      .then(function (page) {
        document.getElementById("main").innerHTML = page.html;
        document.title = page.title + " · Back office";
        document.body.setAttribute("data-view", page.view);
        var links = document.querySelectorAll("nav.side a[data-nav]");
        for (var i = 0; i < links.length; i++) {
          if (links[i].getAttribute("href") === url.pathname) links[i].setAttribute("aria-current", "page");
          else links[i].removeAttribute("aria-current");
        }
        history.pushState(null, "", rel);
        window.__halvoInPlaceCount = (window.__halvoInPlaceCount || 0) + 1;
        applyPending();
      })
      .catch(function () { location.assign(rel); });
  };
  // A page may carry a preference link to follow at once (settings?apply=...).
  function applyPending() {
    var a = document.querySelector("a[data-apply-pref]");
    if (a) a.click();
  }
  window.addEventListener("popstate", function () { location.reload(); });
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", applyPending);
  else applyPending();
})();`;

function loginPage(next: string, error: string | null): string {
  return layout(
    "Sign in",
    `<h1>Sign in to the back office</h1>
${error ? `<p class="loss" role="alert">${h(error)}</p>` : ""}
<form method="post" action="/en/login">
 <input type="hidden" name="next" value="${h(next)}">
 <p><label>Email<br><input name="email" type="email" autocomplete="username" required></label></p>
 <p><label>Password<br><input name="password" type="password" autocomplete="current-password" required></label></p>
 <p><button type="submit">Sign in</button></p>
</form>`,
    null,
    "",
  );
}

/**
 * The hand-off page. It reads the two tokens from the fragment (never sent to the server in
 * the address), drops them from the address, trades them for the site's cookie, then goes to
 * window.__halvoNext when the shell has set it, else to `next`.
 */
function bridgePage(): string {
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Opening the back office…</title></head>
<body data-view="desktop-bridge"><p id="status">Opening the back office…</p>
<script>
(function () {
  var fields = new URLSearchParams(location.hash.slice(1));
  var access = fields.get("access_token"), refresh = fields.get("refresh_token"), next = fields.get("next");
  history.replaceState(null, "", location.pathname + location.search);
  function sitePath(p) {
    return typeof p === "string" && p.charAt(0) === "/" && p.charAt(1) !== "/" && p.charAt(1) !== "\\\\" ? p : "${DASHBOARD}";
  }
  fetch("/api/site/session", {
    method: "POST",
    credentials: "same-origin",
    headers: { "Content-Type": "application/json", "X-Halvo-Bridge": "1" },
    body: JSON.stringify({ access_token: access, refresh_token: refresh })
  }).then(function (r) {
    if (!r.ok) throw new Error("status " + r.status);
    location.replace(sitePath(window.__halvoNext || next));
  }).catch(function () {
    document.getElementById("status").innerHTML = 'Could not sign you in to the back office. <a href="/en/login">Sign in</a>';
  });
})();
</script></body></html>`;
}

async function renderView(ctx: ViewContext): Promise<Rendered> {
  const asMember = <T>(work: (c: import("pg").PoolClient) => Promise<T>) =>
    asCaller(ctx.db, "authenticated", { role: "authenticated", sub: ctx.userId }, work);
  const org = ctx.membership.org_id;
  switch (ctx.view) {
    case "": {
      if (ctx.hideDashboard) {
        return { title: "Dashboard", html: `<h1>Dashboard</h1><p>The dashboard is hidden on this device. <a data-hide-dashboard="0" href="${PREF_LINKS.hideOff}">Show it again</a></p>` };
      }
      const s = await asMember(async (c) => {
        const bills = await c.query(
          "SELECT count(*) AS n, coalesce(sum(total_minor), 0) AS total FROM public.bills WHERE org_id = $1 AND received_at >= current_date",
          [org],
        );
        const exp = await c.query(
          "SELECT count(*) FILTER (WHERE exp_date < current_date) AS expired, count(*) FILTER (WHERE exp_date >= current_date AND exp_date < current_date + 30) AS soon FROM public.batches WHERE org_id = $1 AND is_active AND qty_remaining > 0",
          [org],
        );
        return { bills: bills.rows[0], exp: exp.rows[0] };
      });
      return {
        title: "Dashboard",
        html: `<h1>Dashboard</h1>
<p>Signed in as ${h(ctx.fullName)} (${h(ctx.membership.role)}).</p>
<table><tr><th>Bills today</th><td id="bills-today">${h(s.bills.n)}</td></tr>
<tr><th>Sales today</th><td>${h(money(s.bills.total))}</td></tr>
<tr><th>Expired batches in stock</th><td class="loss">${h(s.exp.expired)}</td></tr>
<tr><th>Expiring within 30 days</th><td class="warn">${h(s.exp.soon)}</td></tr></table>
<p><a data-hide-dashboard="1" href="${PREF_LINKS.hideOn}">Hide the dashboard on this device</a></p>`,
      };
    }
    case "sales":
    case "reports": {
      const bills = await asMember(async (c) =>
        (await c.query(
          "SELECT id, invoice_no, provisional_no, total_minor, payment_method, received_at FROM public.bills WHERE org_id = $1 ORDER BY received_at DESC LIMIT 50",
          [org],
        )).rows);
      const rows = bills.map((b) =>
        `<tr><td>${h(b.invoice_no)}</td><td>${h(b.provisional_no)}</td><td>${h(b.payment_method)}</td><td>${h(money(b.total_minor))}</td>
<td><a class="print-document" href="/en/print/bill/${h(b.id)}" target="_blank">Open invoice</a></td></tr>`).join("");
      return {
        title: ctx.view === "sales" ? "Sales" : "Reports",
        html: `<h1>${ctx.view === "sales" ? "Sales" : "Reports"}</h1>
<p class="no-print"><button id="print-page" type="button" onclick="window.print()">Print this page</button>
 <a id="open-print-document" class="button" href="/en/print/sample" target="_blank">Open a print document</a>
 <button id="open-print-window" type="button" onclick="window.open('/en/print/sample', '_blank')">Print preview</button></p>
<table><tr><th>Invoice</th><th>Counter no.</th><th>Method</th><th>Total</th><th></th></tr>${rows || '<tr><td colspan="5">No bills yet.</td></tr>'}</table>`,
      };
    }
    case "inventory": {
      const products = await asMember(async (c) =>
        (await c.query(
          `SELECT p.name, p.salt, p.barcode, coalesce(sum(b.qty_remaining) FILTER (WHERE b.is_active), 0) AS stock
             FROM public.products p LEFT JOIN public.batches b ON b.product_id = p.id
            WHERE p.org_id = $1 AND p.is_active GROUP BY p.id ORDER BY p.name LIMIT 100`,
          [org],
        )).rows);
      return {
        title: "Inventory",
        html: `<h1>Inventory</h1><table><tr><th>Product</th><th>Salt</th><th>Barcode</th><th>Stock</th></tr>${products
          .map((p) => `<tr><td>${h(p.name)}</td><td>${h(p.salt)}</td><td>${h(p.barcode)}</td><td>${h(p.stock)}</td></tr>`).join("")}</table>`,
      };
    }
    case "expiry": {
      const batches = await asMember(async (c) =>
        (await c.query(
          `SELECT p.name, b.batch_no, b.exp_date::text AS exp, b.qty_remaining FROM public.batches b JOIN public.products p ON p.id = b.product_id
            WHERE b.org_id = $1 AND b.is_active AND b.qty_remaining > 0 AND b.exp_date < current_date + 30 ORDER BY b.exp_date LIMIT 100`,
          [org],
        )).rows);
      return {
        title: "Expiry",
        html: `<h1>Expiry</h1><table><tr><th>Product</th><th>Batch</th><th>Expiry</th><th>Qty</th></tr>${batches
          .map((b) => `<tr><td>${h(b.name)}</td><td>${h(b.batch_no)}</td><td>${h(b.exp)}</td><td>${h(b.qty_remaining)}</td></tr>`).join("")}</table>`,
      };
    }
    case "parties": {
      const parties = await asMember(async (c) =>
        (await c.query(
          `SELECT p.name, p.phone, p.credit_limit_minor, coalesce(sum(l.amount_minor), 0) AS owed FROM public.parties p
             LEFT JOIN public.customer_ledger l ON l.party_id = p.id WHERE p.org_id = $1 AND p.is_active
            GROUP BY p.id ORDER BY p.name LIMIT 100`,
          [org],
        )).rows);
      return {
        title: "Parties",
        html: `<h1>Parties</h1><table><tr><th>Name</th><th>Phone</th><th>Credit limit</th><th>Owes</th></tr>${parties
          .map((p) => `<tr><td>${h(p.name)}</td><td>${h(p.phone)}</td><td>${p.credit_limit_minor === null ? "none" : h(money(p.credit_limit_minor))}</td><td>${h(money(p.owed))}</td></tr>`).join("")}</table>`,
      };
    }
    case "settings": {
      // "?apply=<link>": the site's way of applying a device preference right after it was chosen
      // elsewhere (for instance in a form): the page follows that preference link by itself.
      const applyLink = ctx.pendingPref ? PREF_LINKS[ctx.pendingPref] : null;
      const applyHide = applyLink === PREF_LINKS.hideOn ? "1" : applyLink === PREF_LINKS.hideOff ? "0" : null;
      return {
        title: "Settings",
        html: `<h1>Settings</h1>${applyLink ? `
<p><a id="pref-apply" data-apply-pref${applyHide ? ` data-hide-dashboard="${applyHide}"` : ""} href="${applyLink}">Applying on this device…</a></p>` : ""}
<h2>Receipt printer</h2>
<p><a id="pref-width-58" href="${PREF_LINKS.width58}">58 mm paper</a> · <a id="pref-width-80" href="${PREF_LINKS.width80}">80 mm paper</a></p>
<h2>Dashboard</h2>
<p>The dashboard is ${ctx.hideDashboard ? "hidden" : "shown"} on this device.</p>
<p><a id="pref-hide-on" data-hide-dashboard="1" href="${PREF_LINKS.hideOn}">Hide the dashboard</a> ·
<a id="pref-hide-off" data-hide-dashboard="0" href="${PREF_LINKS.hideOff}">Show the dashboard</a></p>`,
      };
    }
    case "account":
      return { title: "My account", html: `<h1>My account</h1><p>${h(ctx.fullName)}</p><p>Role: ${h(ctx.membership.role)}</p>` };
    case "counter":
      return { title: "Counter", html: `<h1>Web counter</h1><p>Billing in the browser. The desktop counter is faster at the shop.</p>` };
    default: {
      const label = ctx.view.split("/").map((s) => s.replaceAll("-", " ")).join(" › ");
      const tab = ctx.query.get("tab") ?? ctx.query.get("late");
      return {
        title: label.charAt(0).toUpperCase() + label.slice(1),
        html: `<h1>${h(label.charAt(0).toUpperCase() + label.slice(1))}</h1>${tab ? `<p>Filter: ${h(tab)}</p>` : ""}<p>Nothing to show here yet.</p>`,
      };
    }
  }
}

/** A document meant for a window of its own and for the printer. */
async function printDocument(ctx: ViewContext, what: string): Promise<string | null> {
  const auto = ctx.query.get("autoprint") === "1";
  let body: string;
  if (what === "sample") {
    body = `<h1>Sample print document</h1><p>Printed from the back office.</p>`;
  } else {
    const id = what.slice("bill/".length);
    const data = await asCaller(ctx.db, "authenticated", { role: "authenticated", sub: ctx.userId }, async (c) => {
      const bill = await c.query("SELECT * FROM public.bills WHERE id = $1", [id]);
      if (!bill.rows[0]) return null;
      const lines = await c.query("SELECT * FROM public.bill_lines WHERE bill_id = $1 ORDER BY line_no", [id]);
      return { bill: bill.rows[0], lines: lines.rows };
    }).catch(() => null);
    if (!data) return null;
    body = `<h1>Invoice ${h(data.bill.invoice_no)}</h1><p>Counter number ${h(data.bill.provisional_no)}</p>
<table><tr><th>Item</th><th>Qty</th><th>Rate</th><th>Amount</th></tr>${data.lines
      .map((l) => `<tr><td>${h(l.product_name)}</td><td>${h(l.qty)}</td><td>${h(money(l.unit_price_minor))}</td><td>${h(money(l.line_total_minor))}</td></tr>`).join("")}
<tr><th colspan="3">Total</th><th>${h(money(data.bill.total_minor))}</th></tr></table>`;
  }
  return `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Print</title>
<style>body{font:13px/1.4 system-ui,sans-serif;margin:16px} table{border-collapse:collapse} td,th{border:1px solid #ccc;padding:3px 6px} @media print{.no-print{display:none}}</style></head>
<body data-view="print-document">${body}
<p class="no-print"><button id="print-document" type="button" onclick="window.print()">Print</button></p>
${auto ? "<script>window.addEventListener('load', function () { window.print(); });</script>" : ""}
</body></html>`;
}
