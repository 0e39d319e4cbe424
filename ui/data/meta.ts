// The device key/value store `local_meta`: every key the counter keeps, with who
// writes it and who reads it. No other keys exist; getMeta/setMeta only accept these.

export interface MetaKeyInfo {
  /** What the value text holds. */
  readonly value: string;
  readonly writtenBy: string;
  readonly readBy: string;
  /** When the key goes away ("never" for device keys). */
  readonly removed: "never" | "shop switch, loss of membership";
}

export const META_KEYS = {
  org_id: {
    value: "UUID of the shop whose data the store holds",
    writtenBy: "sync run, when the membership names a different shop",
    readBy: "currentOrgFilter; sync run; shop logo handling in the sidebar",
    removed: "never",
  },
  role: {
    value: "the member's role text as the backend gives it",
    writtenBy: "every sync run that finds a membership",
    readBy: 'counter screen: absent reads as "cashier"; "viewer" may not bill',
    removed: "shop switch, loss of membership",
  },
  nav: {
    value: "sidebar model as JSON text",
    writtenBy: "navigation refresh",
    readBy: "sidebar",
    removed: "shop switch, loss of membership",
  },
  nav_logo: {
    value: 'JSON object text {id, dataUrl, orgId} of the shop logo, or "" when cleared',
    writtenBy: "navigation refresh",
    readBy: "sidebar",
    removed: "shop switch, loss of membership",
  },
  data_reset_at: {
    value: "the backend's data-reset stamp last applied on this device",
    writtenBy: "sync run",
    readBy: "sync run",
    removed: "shop switch, loss of membership",
  },
  balances_refreshed_at: {
    value: "UTC ISO time of the last completed balance snapshot",
    writtenBy: "balance refresh",
    readBy: "sync run (balance refresh rule)",
    removed: "shop switch, loss of membership",
  },
  pos_seq: {
    value: "decimal text: the last provisional bill number used on this device",
    writtenBy: "saveOfflineBill",
    readBy: "saveOfflineBill",
    removed: "never",
  },
  auto_print: {
    value: '"1" or "0"; absent or any value but "0" means on',
    writtenBy: "counter's print switch",
    readBy: "counter screen",
    removed: "never",
  },
  thermal_width: {
    value: '"58" or "80"; any value but "58" means 80',
    writtenBy: 'counter, on the shell event "thermal-width"',
    readBy: "counter screen and receipt",
    removed: "never",
  },
  receipt_printer: {
    value: 'the print queue receipts go to without a dialog; absent or "" means ask each time',
    writtenBy: "counter's receipt printer choice",
    readBy: "counter's receipt printing",
    removed: "never",
  },
  hide_dashboard: {
    value: '"1" or "0"; "1" means hide',
    writtenBy: 'counter, on the shell event "hide-dashboard"',
    readBy: "sidebar",
    removed: "never",
  },
} as const satisfies Record<string, MetaKeyInfo>;

export type MetaKey = keyof typeof META_KEYS;

/** Keys of the current shop, removed on a shop switch or a loss of membership. */
export const PER_SHOP_META_KEYS = [
  "role",
  "nav",
  "nav_logo",
  "data_reset_at",
  "balances_refreshed_at",
] as const satisfies readonly MetaKey[];

export type PerShopMetaKey = (typeof PER_SHOP_META_KEYS)[number];

export function isMetaKey(key: string): key is MetaKey {
  return Object.prototype.hasOwnProperty.call(META_KEYS, key);
}
