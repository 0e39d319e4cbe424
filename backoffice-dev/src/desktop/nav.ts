// The navigation model the site sends to the counter's sidebar: grouped entries with icons,
// a few chips, an alerts block worked out from the shop's stock, the account and log-out
// labels and the shop's logo id. Read as the member, so row-level security applies.
import { asCaller, type Db } from "../db.ts";

export interface Membership {
  org_id: string;
  role: string;
}

export async function activeMemberships(db: Db, userId: string): Promise<Membership[]> {
  return asCaller(db, "authenticated", { role: "authenticated", sub: userId }, async (c) => {
    const r = await c.query(
      "SELECT org_id, role FROM public.org_members WHERE user_id = auth.uid() AND is_active ORDER BY created_at, org_id",
    );
    return r.rows as Membership[];
  });
}

/** Days ahead in which a batch counts as expiring soon. */
const EXPIRY_WARNING_DAYS = 30;

type Item = { path: string; label: string; group: string; groupLabel: string; icon: string; chip?: string };

const GROUPS: { group: string; groupLabel: string; items: [path: string, label: string, icon: string][] }[] = [
  { group: "home", groupLabel: "Home", items: [["", "Dashboard", "dashboard"], ["counter", "Counter", "counter"]] },
  { group: "sell", groupLabel: "Sell", items: [["sales", "Sales", "sales"], ["orders", "Orders", "orders"], ["schemes", "Schemes", "schemes"]] },
  {
    group: "stock",
    groupLabel: "Stock",
    items: [["inventory", "Inventory", "inventory"], ["expiry", "Expiry", "expiry"], ["purchases", "Purchases", "purchases"], ["purchase-orders", "Purchase orders", "purchaseOrders"]],
  },
  { group: "people", groupLabel: "People", items: [["parties", "Parties", "parties"], ["recovery", "Recovery", "recovery"], ["reminders", "Reminders", "reminders"]] },
  { group: "money", groupLabel: "Money", items: [["expenses", "Expenses", "expenses"], ["cashbank", "Cash & Bank", "cashbank"], ["daybook", "Day Book", "daybook"]] },
  { group: "insight", groupLabel: "Insight", items: [["reports", "Reports", "reports"], ["audit", "Audit log", "audit"]] },
  { group: "admin", groupLabel: "Admin", items: [["staff", "Staff", "staff"], ["settings", "Settings", "settings"], ["billing", "Billing", "billing"]] },
];

export async function buildNavModel(db: Db, userId: string, m: Membership): Promise<Record<string, unknown>> {
  const facts = await asCaller(db, "authenticated", { role: "authenticated", sub: userId }, async (c) => {
    const org = await c.query("SELECT name, trade_label, edition, logo_id FROM public.orgs WHERE id = $1", [m.org_id]);
    const stock = await c.query(
      `SELECT count(*) FILTER (WHERE exp_date < current_date AND qty_remaining > 0) AS expired,
              count(*) FILTER (WHERE exp_date >= current_date AND exp_date < current_date + $2::int AND qty_remaining > 0) AS expiring
         FROM public.batches WHERE org_id = $1 AND is_active`,
      [m.org_id, EXPIRY_WARNING_DAYS],
    );
    const empty = await c.query(
      `SELECT count(*) AS n FROM public.products p WHERE p.org_id = $1 AND p.is_active
          AND NOT EXISTS (SELECT 1 FROM public.batches b WHERE b.product_id = p.id AND b.is_active AND b.qty_remaining > 0)`,
      [m.org_id],
    );
    return { org: org.rows[0], expired: Number(stock.rows[0].expired), expiring: Number(stock.rows[0].expiring), empty: Number(empty.rows[0].n) };
  });
  const viewer = m.role === "viewer";
  const items: Item[] = [];
  for (const g of GROUPS) {
    for (const [path, label, icon] of g.items) {
      if (viewer && (path === "counter" || path === "billing" || path === "staff")) continue;
      const item: Item = { path, label, group: g.group, groupLabel: g.groupLabel, icon };
      if (path === "expiry" && facts.expiring > 0) item.chip = `${facts.expiring} soon`;
      if (path === "billing" && facts.org?.edition) item.chip = String(facts.org.edition);
      items.push(item);
    }
  }
  const rows = [
    { key: "expired", count: facts.expired, tone: "loss", label: "Expired batches in stock", aria: `${facts.expired} expired batches in stock`, path: "expiry" },
    { key: "expiring", count: facts.expiring, tone: "warn", label: `Expiring within ${EXPIRY_WARNING_DAYS} days`, aria: `${facts.expiring} batches expiring within ${EXPIRY_WARNING_DAYS} days`, path: "expiry" },
    { key: "out-of-stock", count: facts.empty, tone: "ink", label: "Out of stock", aria: `${facts.empty} products out of stock`, path: "inventory" },
  ].filter((r) => r.count > 0);
  const model: Record<string, unknown> = {
    tradeLabel: facts.org?.trade_label ?? "",
    counter: "native",
    items,
    readOnly: viewer ? "View only: billing needs a staff role" : null,
    alerts: { title: "Alerts", allClear: "All clear: nothing needs attention", rows },
    account: { path: "account", label: "My account" },
    logOut: "Log out",
    logoId: facts.org?.logo_id ?? null,
  };
  if (facts.org?.edition) model.edition = facts.org.edition;
  return model;
}
