// The sidebar's navigation model: what the back-office site says the sidebar lists, after
// validation. The same validation runs on a fresh download and on the text stored in local_meta,
// so a model that was stored by an older counter, or damaged on disk, can never reach the screen
// unchecked. Plain logic, no React.
import { UUID_TEXT } from "../data/store";
import { SIDEBAR_TEXT } from "./sidebarTexts";

/** Icon keys the sidebar can draw; any other key is dropped from an item. */
export const ICON_KEYS = [
  "dashboard",
  "counter",
  "sales",
  "repairs",
  "orders",
  "bookingOrders",
  "inventory",
  "expiry",
  "parties",
  "billing",
  "claims",
  "purchases",
  "purchaseOrders",
  "purchaseBills",
  "schemes",
  "areas",
  "runs",
  "recovery",
  "reminders",
  "account",
  "expenses",
  "income",
  "cashbank",
  "transactions",
  "daybook",
  "reports",
  "staff",
  "audit",
  "settings",
  "logOut",
] as const;

export type IconKey = (typeof ICON_KEYS)[number];

export function isIconKey(value: unknown): value is IconKey {
  return typeof value === "string" && (ICON_KEYS as readonly string[]).includes(value);
}

export type ChildTone = "profit" | "loss";
export type AlertTone = "loss" | "warn" | "ink";

export interface NavChild {
  view: string;
  label: string;
  /** Present together with `tone`, or neither. */
  count?: number;
  tone?: ChildTone;
}

export interface NavItem {
  /** "" for the dashboard, "counter", or a site path such as "inventory" or "repairs/new". */
  view: string;
  label: string;
  /** Present together with `groupLabel` (grouped models only), or neither. */
  group?: string;
  groupLabel?: string;
  icon?: IconKey;
  chip?: string;
  /** Only on the item whose view is "repairs". */
  children?: NavChild[];
}

export interface NavAlertRow {
  key: string;
  count: number;
  tone: AlertTone;
  label: string;
  aria: string;
  view: string;
}

export interface NavAlerts {
  title: string;
  allClear: string;
  rows: NavAlertRow[];
}

export interface NavModel {
  /** Null only in the built-in model. */
  tradeLabel: string | null;
  counter: "native" | "web";
  /** At least one; always holds a "counter" item. */
  items: NavItem[];
  edition?: string;
  readOnly?: string | null;
  alerts?: NavAlerts | null;
  account?: { view: "account"; label: string };
  logOut?: string;
  /** Null: the shop has no logo. Absent: the site said nothing about it. */
  logoId?: string | null;
}

// Length limits of the texts, in characters.
const LABEL_MAX = 40;
const CHIP_MAX = 12;
const LOG_OUT_MAX = 20;
const ALL_CLEAR_MAX = 60;
const ALERT_LABEL_MAX = 60;
const ALERT_ARIA_MAX = 80;

/** A view key: the empty text, or segments of a-z, 0-9 and "-" joined by "/". */
const ITEM_VIEW = /^(?:[a-z0-9-]+(?:\/[a-z0-9-]+)*)?$/;
/** A repairs child may add exactly one of two filters. */
const CHILD_VIEW = /^(?:[a-z0-9-]+(?:\/[a-z0-9-]+)*)?(?:\?tab=ready|\?late=1)?$/;

export const COUNTER_VIEW = "counter";
export const DASHBOARD_VIEW = "";
export const ACCOUNT_VIEW = "account";
export const REPAIRS_VIEW = "repairs";

/** The model shown until a valid one has been stored. */
export const BUILTIN_NAV: NavModel = Object.freeze({
  tradeLabel: null,
  counter: "native",
  items: [
    { view: COUNTER_VIEW, label: SIDEBAR_TEXT.counter },
    { view: DASHBOARD_VIEW, label: SIDEBAR_TEXT.dashboard },
    { view: "inventory", label: SIDEBAR_TEXT.inventory },
    { view: "expiry", label: SIDEBAR_TEXT.expiry },
    { view: "parties", label: SIDEBAR_TEXT.parties },
    { view: "reminders", label: SIDEBAR_TEXT.reminders },
    { view: "expenses", label: SIDEBAR_TEXT.expenses },
    { view: "daybook", label: SIDEBAR_TEXT.daybook },
    { view: "staff", label: SIDEBAR_TEXT.staff },
    { view: "reports", label: SIDEBAR_TEXT.reports },
    { view: "audit", label: SIDEBAR_TEXT.audit },
    { view: "settings", label: SIDEBAR_TEXT.settings },
    { view: "billing", label: SIDEBAR_TEXT.billing },
  ],
}) as NavModel;

type Obj = Record<string, unknown>;

function isObject(value: unknown): value is Obj {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/**
 * The first `max` characters of a non-empty text; undefined for anything else. Characters are
 * code points, so a cut never leaves half of a surrogate pair behind.
 */
export function cut(value: unknown, max: number): string | undefined {
  if (typeof value !== "string" || value === "") return undefined;
  if (value.length <= max) return value;
  return Array.from(value).slice(0, max).join("");
}

function isPositiveInteger(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value) && value > 0;
}

function validateChild(input: unknown): NavChild | null {
  if (!isObject(input)) return null;
  if (typeof input.path !== "string" || !CHILD_VIEW.test(input.path)) return null;
  const label = cut(input.label, LABEL_MAX);
  if (label === undefined) return null;
  const child: NavChild = { view: input.path, label };
  if (isPositiveInteger(input.count) && (input.tone === "profit" || input.tone === "loss")) {
    child.count = input.count;
    child.tone = input.tone;
  }
  return child;
}

function validateItem(input: unknown, grouped: boolean): NavItem | null {
  if (!isObject(input)) return null;
  const { path, label } = input;
  if (typeof path !== "string" || !ITEM_VIEW.test(path)) return null;
  if (typeof label !== "string" || label === "") return null;
  // Ungrouped, the Counter entry is always the built-in one at the top.
  if (!grouped && path === COUNTER_VIEW) return null;
  const item: NavItem = { view: path, label: cut(label, LABEL_MAX)! };
  if (grouped) {
    const group = cut(input.group, LABEL_MAX);
    const groupLabel = cut(input.groupLabel, LABEL_MAX);
    if (group !== undefined && groupLabel !== undefined) {
      item.group = group;
      item.groupLabel = groupLabel;
    }
  }
  if (isIconKey(input.icon)) item.icon = input.icon;
  const chip = cut(input.chip, CHIP_MAX);
  if (chip !== undefined) item.chip = chip;
  if (path === REPAIRS_VIEW && Array.isArray(input.children)) {
    item.children = input.children.map(validateChild).filter((c): c is NavChild => c !== null);
  }
  return item;
}

function validateAlertRow(input: unknown): NavAlertRow | null {
  if (!isObject(input)) return null;
  const key = cut(input.key, LABEL_MAX);
  const label = cut(input.label, ALERT_LABEL_MAX);
  const aria = cut(input.aria, ALERT_ARIA_MAX);
  if (key === undefined || label === undefined || aria === undefined) return null;
  if (!isPositiveInteger(input.count)) return null;
  if (input.tone !== "loss" && input.tone !== "warn" && input.tone !== "ink") return null;
  if (typeof input.path !== "string" || !ITEM_VIEW.test(input.path)) return null;
  return { key, count: input.count, tone: input.tone, label, aria, view: input.path };
}

/** undefined: the block is dropped; null: the site said there is none. */
function validateAlerts(input: unknown): NavAlerts | null | undefined {
  if (input === null) return null;
  if (!isObject(input)) return undefined;
  const title = cut(input.title, LABEL_MAX);
  const allClear = cut(input.allClear, ALL_CLEAR_MAX);
  if (title === undefined || allClear === undefined || !Array.isArray(input.rows)) return undefined;
  return { title, allClear, rows: input.rows.map(validateAlertRow).filter((r): r is NavAlertRow => r !== null) };
}

/**
 * Validates a navigation model, as downloaded or as stored (both use `path` for the view key).
 * Gives null when the model is rejected as a whole.
 */
export function validateNavModel(input: unknown): NavModel | null {
  if (!isObject(input) || typeof input.tradeLabel !== "string" || !Array.isArray(input.items)) return null;
  const grouped = input.items.some((item) => isObject(item) && typeof item.groupLabel === "string");
  const items = input.items.map((item) => validateItem(item, grouped)).filter((i): i is NavItem => i !== null);
  if (items.length === 0) return null;
  if (!items.some((item) => item.view === COUNTER_VIEW)) {
    const counter: NavItem = { view: COUNTER_VIEW, label: SIDEBAR_TEXT.counter };
    const first = items[0];
    if (grouped && first.group !== undefined && first.groupLabel !== undefined) {
      counter.group = first.group;
      counter.groupLabel = first.groupLabel;
      counter.icon = "counter";
    }
    items.unshift(counter);
  }

  const model: NavModel = {
    tradeLabel: Array.from(input.tradeLabel).slice(0, LABEL_MAX).join(""),
    counter: input.counter === "web" ? "web" : "native",
    items,
  };
  const edition = cut(input.edition, LABEL_MAX);
  if (edition !== undefined) model.edition = edition;
  if (input.readOnly === null) model.readOnly = null;
  else {
    const readOnly = cut(input.readOnly, LABEL_MAX);
    if (readOnly !== undefined) model.readOnly = readOnly;
  }
  const alerts = validateAlerts(input.alerts);
  if (alerts !== undefined) model.alerts = alerts;
  if (isObject(input.account) && input.account.path === ACCOUNT_VIEW) {
    const label = cut(input.account.label, LABEL_MAX);
    if (label !== undefined) model.account = { view: ACCOUNT_VIEW, label };
  }
  const logOut = cut(input.logOut, LOG_OUT_MAX);
  if (logOut !== undefined) model.logOut = logOut;
  if (input.logoId === null) model.logoId = null;
  else if (typeof input.logoId === "string" && UUID_TEXT.test(input.logoId)) model.logoId = input.logoId;
  return model;
}

/** Drops the keys whose value is undefined, keeping the order of the others. */
function compact<T extends Obj>(value: T): T {
  return Object.fromEntries(Object.entries(value).filter(([, v]) => v !== undefined)) as T;
}

/**
 * The model as stored in local_meta "nav": the download's own shape (`path` for the view key),
 * absent fields left out, so reading it back runs the same validation.
 */
export function navStorageText(model: NavModel): string {
  return JSON.stringify(
    compact({
      tradeLabel: model.tradeLabel,
      counter: model.counter,
      items: model.items.map((item) =>
        compact({
          path: item.view,
          label: item.label,
          group: item.group,
          groupLabel: item.groupLabel,
          icon: item.icon,
          chip: item.chip,
          children: item.children?.map((c) => compact({ path: c.view, label: c.label, count: c.count, tone: c.tone })),
        }),
      ),
      edition: model.edition,
      readOnly: model.readOnly,
      alerts:
        model.alerts &&
        compact({
          title: model.alerts.title,
          allClear: model.alerts.allClear,
          rows: model.alerts.rows.map((r) => ({ key: r.key, count: r.count, tone: r.tone, label: r.label, aria: r.aria, path: r.view })),
        }),
      account: model.account && { path: model.account.view, label: model.account.label },
      logOut: model.logOut,
      logoId: model.logoId,
    }),
  );
}

/** The stored model, or the built-in one when the text is empty, unreadable or invalid. */
export function readStoredNav(text: string | null | undefined): NavModel {
  if (!text) return BUILTIN_NAV;
  try {
    return validateNavModel(JSON.parse(text)) ?? BUILTIN_NAV;
  } catch {
    return BUILTIN_NAV;
  }
}

export interface StoredLogo {
  id: string;
  dataUrl: string;
  orgId: string;
}

/**
 * The stored logo when it is usable for the current shop: JSON with a text id, an image data
 * address and the shop id of the current "org_id". A logo kept for another shop never shows.
 */
export function storedLogo(navLogoText: string | null | undefined, orgId: string | null | undefined): StoredLogo | null {
  if (!navLogoText || !orgId) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(navLogoText);
  } catch {
    return null;
  }
  if (!isObject(parsed)) return null;
  const { id, dataUrl } = parsed;
  if (typeof id !== "string" || typeof dataUrl !== "string" || !dataUrl.startsWith("data:image/")) return null;
  if (parsed.orgId !== orgId) return null;
  return { id, dataUrl, orgId };
}

/** The data address of the logo to show, or null. */
export function currentLogo(navLogoText: string | null | undefined, orgId: string | null | undefined): string | null {
  return storedLogo(navLogoText, orgId)?.dataUrl ?? null;
}

/** The model without the Dashboard (every item whose view is empty) when hide is on. */
export function withoutDashboard(model: NavModel, hide: boolean): NavModel {
  if (!hide || !model.items.some((item) => item.view === DASHBOARD_VIEW)) return model;
  return { ...model, items: model.items.filter((item) => item.view !== DASHBOARD_VIEW) };
}

export type RepairsKind = "none" | "new" | "late" | "ready" | "all";

/** Which repairs page a view opens, for the repairs menu. */
export function repairsKind(view: string): RepairsKind {
  if (view !== REPAIRS_VIEW && !view.startsWith("repairs/") && !view.startsWith("repairs?")) return "none";
  if (view === "repairs/new") return "new";
  if (view === "repairs?late=1") return "late";
  if (view === "repairs?tab=ready") return "ready";
  return "all";
}
