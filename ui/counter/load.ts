// What the counter screen reads when it opens, after every successful sync and after a navigation
// refresh that stored something new: the current shop's row and the device settings.
import { SHOP_COLUMNS, type ShopColumn } from "../data/backendSchema";
import { currentOrgFilter, getMeta, type Store } from "../data/store";
import { SALE_FORMAT_COLUMNS } from "../data/sync";
import { loadDeviceSettings, type PaperWidth } from "./settings";

/** The shop row as the screen and its receipt use it: the shop's own columns and its receipt format. */
export type ShopRow = { name: string; currency_code: string } & {
  /** `timezone`: the shop's time zone (an IANA name); expiry follows the shop's calendar date */
  [column in Exclude<ShopColumn, "name" | "currency_code">]: string | null;
} & { [column in (typeof SALE_FORMAT_COLUMNS)[number]]: string | null };

export const SHOP_ROW_SQL = `SELECT ${[...SHOP_COLUMNS, ...SALE_FORMAT_COLUMNS].join(", ")} FROM org WHERE id = ${currentOrgFilter("id")} LIMIT 1`;

export interface CounterSettings {
  role: string;
  /** `local_meta` "nav" text, read by the sidebar's rules */
  navText: string | null;
  /** `local_meta` "nav_logo" text */
  navLogoText: string | null;
  orgId: string | null;
  paperWidth: PaperWidth;
  autoPrint: boolean;
  hideDashboard: boolean;
}

/** Role of a device whose membership has not been read yet. */
export const DEFAULT_ROLE = "cashier";

export interface LoadResult {
  /** null when the store holds no shop yet */
  shop?: ShopRow | null;
  settings?: CounterSettings;
  /** set when a step failed; what came before it is kept */
  failed?: unknown;
}

/** Steps 1 and 2 of the load; stops at the first failure and gives what it had by then. */
export async function loadCounter(openStore: () => Promise<Store>): Promise<LoadResult> {
  const result: LoadResult = {};
  try {
    const store = await openStore();
    const shops = await store.select<ShopRow>(SHOP_ROW_SQL);
    result.shop = shops[0] ?? null;
    const [role, nav, navLogo, orgId, device] = await Promise.all([
      getMeta(store, "role"),
      getMeta(store, "nav"),
      getMeta(store, "nav_logo"),
      getMeta(store, "org_id"),
      loadDeviceSettings((key) => getMeta(store, key)),
    ]);
    result.settings = {
      role: role ?? DEFAULT_ROLE,
      navText: nav,
      navLogoText: navLogo,
      orgId,
      paperWidth: device.thermalWidth,
      autoPrint: device.autoPrint,
      hideDashboard: device.hideDashboard,
    };
  } catch (error) {
    result.failed = error;
  }
  return result;
}
