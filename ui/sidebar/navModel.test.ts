import { describe, expect, it } from "vitest";
import {
  BUILTIN_NAV,
  currentLogo,
  navStorageText,
  readStoredNav,
  repairsKind,
  validateNavModel,
  withoutDashboard,
  type NavModel,
} from "./navModel";

const long = (n: number, ch = "x") => ch.repeat(n);
const LOGO = "0f3b2c1a-9d8e-4f70-a1b2-c3d4e5f60718";

/** A minimal valid download with the given items (ungrouped unless an item has a groupLabel). */
const wire = (items: unknown[], extra: Record<string, unknown> = {}) => ({ tradeLabel: "Pharmacy", items, ...extra });

describe("validateNavModel rejects a whole model", () => {
  it.each<[string, unknown]>([
    ["null", null],
    ["a list", [{ path: "inventory", label: "Inventory" }]],
    ["a text", "{}"],
    ["no trade label", { items: [{ path: "inventory", label: "Inventory" }] }],
    ["a trade label that is not text", { tradeLabel: 3, items: [{ path: "inventory", label: "Inventory" }] }],
    ["items that are not a list", { tradeLabel: "", items: { path: "inventory", label: "Inventory" } }],
    ["no items", wire([])],
    [
      "only items failing the view pattern",
      wire([
        { path: "Inventory", label: "Upper case" },
        { path: "/inventory", label: "Leading slash" },
        { path: "inventory/", label: "Trailing slash" },
        { path: "a//b", label: "Empty segment" },
        { path: "inventory?tab=ready", label: "Query on an item" },
        { path: "stock items", label: "Space" },
      ]),
    ],
    ["only items without a label", wire([{ path: "inventory" }, { path: "expiry", label: "" }, { path: "parties", label: 7 }])],
    ["only non-objects", wire(["inventory", 3, null, ["inventory", "Inventory"]])],
    ["only a counter item when ungrouped", wire([{ path: "counter", label: "Till" }])],
  ])("%s", (_name, input) => {
    expect(validateNavModel(input)).toBeNull();
  });
});

describe("validateNavModel items", () => {
  it.each<[string, unknown[], NavModel["items"]]>([
    [
      "ungrouped: counter inserted at the top with the built-in label, a listed one dropped wherever it stands",
      [
        { path: "inventory", label: "Inventory" },
        { path: "counter", label: "Till", icon: "counter" },
        { path: "", label: "Home" },
      ],
      [
        { view: "counter", label: "Counter" },
        { view: "inventory", label: "Inventory" },
        { view: "", label: "Home" },
      ],
    ],
    [
      "grouped: counter joins the first item's group with the counter icon",
      [
        { path: "", label: "Dashboard", group: "home", groupLabel: "Home", icon: "dashboard" },
        { path: "sales", label: "Sales", group: "sell", groupLabel: "Sell" },
      ],
      [
        { view: "counter", label: "Counter", group: "home", groupLabel: "Home", icon: "counter" },
        { view: "", label: "Dashboard", group: "home", groupLabel: "Home", icon: "dashboard" },
        { view: "sales", label: "Sales", group: "sell", groupLabel: "Sell" },
      ],
    ],
    [
      "grouped, first item without a group: counter inserted plain",
      [
        { path: "inventory", label: "Inventory" },
        { path: "sales", label: "Sales", group: "sell", groupLabel: "Sell" },
      ],
      [
        { view: "counter", label: "Counter" },
        { view: "inventory", label: "Inventory" },
        { view: "sales", label: "Sales", group: "sell", groupLabel: "Sell" },
      ],
    ],
    [
      "grouped: a listed counter item keeps its place and label",
      [
        { path: "sales", label: "Sales", group: "sell", groupLabel: "Sell" },
        { path: "counter", label: "Till", group: "sell", groupLabel: "Sell" },
      ],
      [
        { view: "sales", label: "Sales", group: "sell", groupLabel: "Sell" },
        { view: "counter", label: "Till", group: "sell", groupLabel: "Sell" },
      ],
    ],
    [
      "group and group label kept only together; ungrouped models drop them",
      [
        { path: "a", label: "A", group: "g" },
        { path: "b", label: "B", groupLabel: "" },
      ],
      [
        { view: "counter", label: "Counter" },
        { view: "a", label: "A" },
        { view: "b", label: "B" },
      ],
    ],
    [
      "icons outside the table dropped, known ones kept",
      [
        { path: "inventory", label: "Inventory", icon: "package" },
        { path: "expiry", label: "Expiry", icon: "expiry" },
        { path: "reports", label: "Reports", icon: 5 },
      ],
      [
        { view: "counter", label: "Counter" },
        { view: "inventory", label: "Inventory" },
        { view: "expiry", label: "Expiry", icon: "expiry" },
        { view: "reports", label: "Reports" },
      ],
    ],
    [
      "labels cut to 40, group labels to 40, chips to 12; an empty chip dropped",
      [
        { path: "a", label: long(41), group: long(45, "g"), groupLabel: long(50, "h"), chip: long(13, "c") },
        { path: "b", label: "B", chip: "" },
      ],
      [
        { view: "counter", label: "Counter", group: long(40, "g"), groupLabel: long(40, "h"), icon: "counter" },
        { view: "a", label: long(40), group: long(40, "g"), groupLabel: long(40, "h"), chip: long(12, "c") },
        { view: "b", label: "B" },
      ],
    ],
    [
      "a cut never splits a character of two code units",
      [{ path: "a", label: long(39) + "😀😀" }],
      [
        { view: "counter", label: "Counter" },
        { view: "a", label: long(39) + "😀" },
      ],
    ],
    [
      "segments of digits and dashes joined by slashes pass",
      [{ path: "repairs/new", label: "New repair" }, { path: "purchase-orders/2024", label: "PO" }],
      [
        { view: "counter", label: "Counter" },
        { view: "repairs/new", label: "New repair" },
        { view: "purchase-orders/2024", label: "PO" },
      ],
    ],
  ])("%s", (_name, items, expected) => {
    expect(validateNavModel(wire(items))?.items).toEqual(expected);
  });

  it.each<[string, unknown, unknown]>([
    ["children only on the repairs item", { path: "orders", label: "Orders", children: [{ path: "orders/new", label: "New" }] }, undefined],
    ["children that are not a list are left out", { path: "repairs", label: "Repairs", children: "new" }, undefined],
    [
      "repairs children: the two filters kept, any other query dropped",
      {
        path: "repairs",
        label: "Repairs",
        children: [
          { path: "repairs/new", label: "New" },
          { path: "repairs?late=1", label: "Late" },
          { path: "repairs?tab=ready", label: "Ready" },
          { path: "repairs?tab=done", label: "Done" },
          { path: "repairs?late=1&x=1", label: "Late plus" },
          { path: "repairs?late=2", label: "Late two" },
          { path: "repairs", label: "" },
          "repairs",
        ],
      },
      [
        { view: "repairs/new", label: "New" },
        { view: "repairs?late=1", label: "Late" },
        { view: "repairs?tab=ready", label: "Ready" },
      ],
    ],
    [
      "count and tone kept only together and only when valid",
      {
        path: "repairs",
        label: "Repairs",
        children: [
          { path: "repairs?tab=ready", label: "Ready", count: 3, tone: "profit" },
          { path: "repairs?late=1", label: "Late", count: 2, tone: "warn" },
          { path: "repairs", label: "All", count: 0, tone: "loss" },
          { path: "repairs/new", label: "New", count: 1.5, tone: "loss" },
          { path: "repairs/x", label: long(41), count: 4 },
        ],
      },
      [
        { view: "repairs?tab=ready", label: "Ready", count: 3, tone: "profit" },
        { view: "repairs?late=1", label: "Late" },
        { view: "repairs", label: "All" },
        { view: "repairs/new", label: "New" },
        { view: "repairs/x", label: long(40) },
      ],
    ],
  ])("%s", (_name, item, children) => {
    const model = validateNavModel(wire([item]));
    expect(model?.items[1].children).toEqual(children);
  });
});

describe("validateNavModel fields", () => {
  const items = [{ path: "inventory", label: "Inventory" }];
  it.each<[string, Record<string, unknown>, Partial<NavModel>]>([
    ["counter is web only for exactly 'web'", { counter: "web" }, { counter: "web" }],
    ["counter 'Web' is native", { counter: "Web" }, { counter: "native" }],
    ["trade label cut to 40; an empty one stays empty", { tradeLabel: long(41) }, { tradeLabel: long(40) }],
    ["an empty trade label stays", { tradeLabel: "" }, { tradeLabel: "" }],
    ["edition cut to 40", { edition: long(44) }, { edition: long(40) }],
    ["readOnly null kept as null", { readOnly: null }, { readOnly: null }],
    ["readOnly text cut to 40", { readOnly: long(41) }, { readOnly: long(40) }],
    ["account with path 'account' kept, label cut", { account: { path: "account", label: long(41) } }, { account: { view: "account", label: long(40) } }],
    ["log-out label cut to 20", { logOut: long(21) }, { logOut: long(20) }],
    ["logoId null kept as null", { logoId: null }, { logoId: null }],
    ["logoId in either case kept", { logoId: LOGO.toUpperCase() }, { logoId: LOGO.toUpperCase() }],
    ["alerts null kept as null", { alerts: null }, { alerts: null }],
    [
      "alert rows: kept when complete, view from path; bad ones dropped",
      {
        alerts: {
          title: long(41, "t"),
          allClear: long(61, "a"),
          rows: [
            { key: "expired", count: 2, tone: "loss", label: long(61, "l"), aria: long(81, "r"), path: "expiry" },
            { key: "soon", count: 1, tone: "warn", label: "Soon", aria: "1 soon", path: "expiry" },
            { key: "empty", count: 5, tone: "ink", label: "Out", aria: "5 out", path: "inventory" },
            { key: "zero", count: 0, tone: "loss", label: "Zero", aria: "0", path: "expiry" },
            { key: "tone", count: 1, tone: "profit", label: "Profit", aria: "1", path: "expiry" },
            { key: "query", count: 1, tone: "loss", label: "Query", aria: "1", path: "expiry?tab=ready" },
            { key: "", count: 1, tone: "loss", label: "No key", aria: "1", path: "expiry" },
            { key: "noaria", count: 1, tone: "loss", label: "No aria", path: "expiry" },
            "row",
          ],
        },
      },
      {
        alerts: {
          title: long(40, "t"),
          allClear: long(60, "a"),
          rows: [
            { key: "expired", count: 2, tone: "loss", label: long(60, "l"), aria: long(80, "r"), view: "expiry" },
            { key: "soon", count: 1, tone: "warn", label: "Soon", aria: "1 soon", view: "expiry" },
            { key: "empty", count: 5, tone: "ink", label: "Out", aria: "5 out", view: "inventory" },
          ],
        },
      },
    ],
  ])("%s", (_name, extra, expected) => {
    expect(validateNavModel(wire(items, extra))).toMatchObject(expected);
  });

  it.each<[string, Record<string, unknown>, keyof NavModel]>([
    ["logoId absent stays absent", {}, "logoId"],
    ["logoId not a UUID dropped", { logoId: "logo-1" }, "logoId"],
    ["logoId with braces dropped", { logoId: `{${LOGO}}` }, "logoId"],
    ["readOnly empty dropped", { readOnly: "" }, "readOnly"],
    ["readOnly not text dropped", { readOnly: true }, "readOnly"],
    ["alerts that are not an object dropped", { alerts: "none" }, "alerts"],
    ["alerts without rows dropped", { alerts: { title: "Alerts", allClear: "Fine" } }, "alerts"],
    ["alerts without a title dropped", { alerts: { allClear: "Fine", rows: [] } }, "alerts"],
    ["account with another path dropped", { account: { path: "profile", label: "Me" } }, "account"],
    ["account without a label dropped", { account: { path: "account", label: "" } }, "account"],
    ["empty log-out label dropped", { logOut: "" }, "logOut"],
    ["edition not text dropped", { edition: 2 }, "edition"],
  ])("%s", (_name, extra, field) => {
    const model = validateNavModel(wire(items, extra));
    expect(model).not.toBeNull();
    expect(model).not.toHaveProperty(field);
  });
});

describe("storage form", () => {
  const full = validateNavModel({
    tradeLabel: "Pharmacy",
    counter: "web",
    edition: "Pro",
    readOnly: null,
    logoId: LOGO,
    logOut: "Sign out",
    account: { path: "account", label: "Me" },
    alerts: { title: "Alerts", allClear: "Fine", rows: [{ key: "k", count: 1, tone: "ink", label: "L", aria: "A", path: "inventory" }] },
    items: [
      { path: "", label: "Dashboard", group: "home", groupLabel: "Home", icon: "dashboard", chip: "new" },
      {
        path: "repairs",
        label: "Repairs",
        group: "home",
        groupLabel: "Home",
        children: [{ path: "repairs?tab=ready", label: "Ready", count: 2, tone: "loss" }],
      },
    ],
  })!;

  it.each<[string, NavModel]>([
    ["a full grouped model", full],
    ["an ungrouped model with its inserted counter", validateNavModel(wire([{ path: "inventory", label: "Inventory" }]))!],
  ])("reads back as the same model: %s", (_name, model) => {
    const text = navStorageText(model);
    expect(readStoredNav(text)).toEqual(model);
    expect(text).not.toContain('"view"');
  });

  it("uses the download's field names and leaves absent fields out", () => {
    const stored = JSON.parse(navStorageText(validateNavModel(wire([{ path: "inventory", label: "Inventory" }]))!));
    expect(stored).toEqual({
      tradeLabel: "Pharmacy",
      counter: "native",
      items: [
        { path: "counter", label: "Counter" },
        { path: "inventory", label: "Inventory" },
      ],
    });
  });

  it.each<[string, string | null]>([
    ["nothing stored", null],
    ["empty text", ""],
    ["unreadable JSON", "{nav"],
    ["a model that fails validation", JSON.stringify({ tradeLabel: "x", items: [{ path: "/x", label: "X" }] })],
    ["the built-in model's own form (null trade label)", navStorageText(BUILTIN_NAV)],
  ])("reading %s gives the built-in model", (_name, text) => {
    expect(readStoredNav(text)).toBe(BUILTIN_NAV);
  });
});

describe("built-in model", () => {
  it("lists the counter first and the back-office places in order, plain", () => {
    expect(BUILTIN_NAV.tradeLabel).toBeNull();
    expect(BUILTIN_NAV.counter).toBe("native");
    expect(BUILTIN_NAV.items.map((i) => [i.label, i.view])).toEqual([
      ["Counter", "counter"],
      ["Dashboard", ""],
      ["Inventory", "inventory"],
      ["Expiry", "expiry"],
      ["Parties", "parties"],
      ["Reminders", "reminders"],
      ["Expenses", "expenses"],
      ["Day Book", "daybook"],
      ["Staff", "staff"],
      ["Reports", "reports"],
      ["Audit log", "audit"],
      ["Settings", "settings"],
      ["Billing", "billing"],
    ]);
  });
});

describe("currentLogo", () => {
  const SHOP = "11111111-2222-4333-8444-555555555555";
  const stored = (v: Record<string, unknown>) => JSON.stringify({ id: LOGO, dataUrl: "data:image/png;base64,AAAA", orgId: SHOP, ...v });
  it.each<[string, string | null, string | null, string | null]>([
    ["a logo of this shop", stored({}), SHOP, "data:image/png;base64,AAAA"],
    ["a logo of another shop", stored({ orgId: "99999999-2222-4333-8444-555555555555" }), SHOP, null],
    ["no shop stored", stored({}), null, null],
    ["cleared", "", SHOP, null],
    ["not an image data address", stored({ dataUrl: "data:text/html;base64,AAAA" }), SHOP, null],
    ["an outside address", stored({ dataUrl: "https://evil.example/logo.png" }), SHOP, null],
    ["no id", stored({ id: 5 }), SHOP, null],
    ["unreadable", "{", SHOP, null],
  ])("%s", (_name, text, orgId, expected) => {
    expect(currentLogo(text, orgId)).toBe(expected);
  });
});

describe("withoutDashboard and repairsKind", () => {
  const model = validateNavModel(wire([{ path: "", label: "Dashboard" }, { path: "inventory", label: "Inventory" }, { path: "", label: "Home again" }]))!;

  it.each<[boolean, string[]]>([
    [false, ["counter", "", "inventory", ""]],
    [true, ["counter", "inventory"]],
  ])("hide %s leaves %j", (hide, views) => {
    expect(withoutDashboard(model, hide).items.map((i) => i.view)).toEqual(views);
    expect(model.items).toHaveLength(4); // the stored model itself is not changed
  });

  it.each<[string, string]>([
    ["repairs", "all"],
    ["repairs/new", "new"],
    ["repairs?late=1", "late"],
    ["repairs?tab=ready", "ready"],
    ["repairs/123", "all"],
    ["repairsx", "none"],
    ["inventory", "none"],
    ["", "none"],
  ])("repairs kind of %j is %s", (view, kind) => {
    expect(repairsKind(view)).toBe(kind);
  });
});

describe("validateNavModel on arbitrary input", () => {
  // A small seeded generator of JSON-like values biased towards the model's own field names, so
  // that most inputs get deep into the validation. Fixed seed: a failure is reproducible.
  function generator(seed: number) {
    let state = seed >>> 0;
    const next = () => {
      state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
      return state / 2 ** 32;
    };
    const pick = <T,>(xs: readonly T[]): T => xs[Math.floor(next() * xs.length)];
    const KEYS = ["tradeLabel", "counter", "items", "edition", "readOnly", "alerts", "account", "logOut", "logoId",
      "path", "label", "group", "groupLabel", "icon", "chip", "children", "count", "tone", "title", "allClear", "rows", "key", "aria"];
    const TEXTS = ["", "counter", "repairs", "repairs?tab=ready", "repairs?late=1", "repairs/new", "web", "native", "inventory",
      "a/b", "/x", "X", "profit", "loss", "warn", "ink", "account", "dashboard", LOGO, "😀".repeat(30), "x".repeat(90)];
    const value = (depth: number): unknown => {
      const r = next();
      if (depth > 3 || r < 0.35) return pick<unknown>([null, true, 0, 1, -1, 2.5, 7, ...TEXTS]);
      if (r < 0.6) return Array.from({ length: Math.floor(next() * 5) }, () => value(depth + 1));
      return Object.fromEntries(Array.from({ length: Math.floor(next() * 8) }, () => [pick(KEYS), value(depth + 1)]));
    };
    const item = (): unknown => (next() < 0.3 ? value(2) : { ...(value(3) as object), path: pick(TEXTS), label: pick(TEXTS) });
    const model = () => ({ ...(value(1) as object), tradeLabel: pick(TEXTS), items: Array.from({ length: Math.floor(next() * 6) }, item) });
    return { model };
  }

  it("never throws, and whatever it accepts keeps every rule and reads back unchanged", () => {
    const gen = generator(20261216);
    let accepted = 0;
    for (let i = 0; i < 3000; i++) {
      const input = gen.model();
      const model = validateNavModel(input);
      if (!model) continue;
      accepted++;
      expect(model.items.some((item) => item.view === "counter")).toBe(true);
      for (const item of model.items) {
        expect(item.view).toMatch(/^(?:[a-z0-9-]+(?:\/[a-z0-9-]+)*)?$/);
        expect(Array.from(item.label).length).toBeLessThanOrEqual(40);
        expect(item.label).not.toBe("");
        expect(item.group === undefined).toBe(item.groupLabel === undefined);
        if (item.children) expect(item.view).toBe("repairs");
        for (const child of item.children ?? []) expect(child.count === undefined).toBe(child.tone === undefined);
      }
      const stored = readStoredNav(navStorageText(model));
      // The stored form carries a group only on items that kept one; a download made "grouped"
      // only by items that were dropped reads back as ungrouped (its listed Counter replaced).
      const groupedOnlyByDropped = (input.items as unknown[]).some((it) => typeof (it as { groupLabel?: unknown } | null)?.groupLabel === "string") &&
        !model.items.some((it) => it.groupLabel !== undefined);
      if (!groupedOnlyByDropped) expect(stored).toEqual(model);
      // Either way a second round changes nothing.
      expect(readStoredNav(navStorageText(stored))).toEqual(stored);
    }
    expect(accepted).toBeGreaterThan(100); // the generator must reach the accepting paths
  });
});
