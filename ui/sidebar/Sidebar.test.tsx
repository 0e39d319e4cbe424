import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { BUILTIN_NAV, validateNavModel, withoutDashboard, type NavModel } from "./navModel";
import { REPAIRS_MENU_KEY } from "./repairsMenu";
import { labelInName, Sidebar, type SidebarProps } from "./Sidebar";

vi.mock("../data/auth", () => ({ signOut: vi.fn(async () => undefined) }));
const { signOut } = await import("../data/auth");

const LOGO = "data:image/png;base64,iVBORw0KGgo=";

function model(input: Record<string, unknown>): NavModel {
  const m = validateNavModel({ tradeLabel: "Pharmacy", ...input });
  if (!m) throw new Error("fixture model rejected");
  return m;
}

const GROUPED = model({
  edition: "Pro",
  items: [
    { path: "", label: "Dashboard", group: "home", groupLabel: "Home", icon: "dashboard" },
    { path: "sales", label: "Sales", group: "sell", groupLabel: "Sell", icon: "sales" },
    { path: "orders", label: "Orders", group: "sell", groupLabel: "Sell", icon: "sparkles" },
    { path: "inventory", label: "Inventory", icon: "inventory", chip: "3 soon" },
    { path: "schemes", label: "Schemes", group: "sell", groupLabel: "Sell" },
  ],
  alerts: {
    title: "Alerts",
    allClear: "All clear",
    rows: [{ key: "expired", count: 4, tone: "loss", label: "Expired batches", aria: "4 expired batches", path: "expiry" }],
  },
  account: { path: "account", label: "Me" },
  logOut: "Sign off",
});

const REPAIRS = model({
  items: [
    {
      path: "repairs",
      label: "Repairs",
      icon: "repairs",
      children: [
        { path: "repairs/new", label: "New repair" },
        { path: "repairs", label: "All repairs" },
        { path: "repairs?tab=ready", label: "Ready", count: 2, tone: "profit" },
        { path: "repairs?late=1", label: "Late", count: 1, tone: "loss" },
      ],
    },
  ],
});

function show(props: Partial<SidebarProps> = {}) {
  const onNavigate = vi.fn();
  const view = render(<Sidebar shopName="Al-Noor Pharmacy" nav={BUILTIN_NAV} logo={null} online activeView="counter" onNavigate={onNavigate} {...props} />);
  return { onNavigate, ...view };
}

const button = (name: string | RegExp) => screen.getByRole("button", { name });

describe("header", () => {
  it.each<[string, Partial<SidebarProps>, string, string]>([
    ["the built-in model says Workspace", {}, "Al-Noor Pharmacy", "Workspace"],
    ["an edition comes before the trade label", { nav: GROUPED }, "Al-Noor Pharmacy", "Pro"],
    ["the trade label without an edition", { nav: model({ items: [{ path: "a", label: "A" }] }) }, "Al-Noor Pharmacy", "Pharmacy"],
    ["an empty trade label shows an empty line", { nav: model({ tradeLabel: "", items: [{ path: "a", label: "A" }] }) }, "Al-Noor Pharmacy", ""],
    ["no shop name shows the application title", { shopName: "" }, "Halvo Counter", "Workspace"],
  ])("%s", (_name, props, title, subline) => {
    const { container } = show(props);
    expect(container.querySelector(".sb-shop-name")).toHaveTextContent(title);
    expect(container.querySelector(".sb-shop-sub")!.textContent).toBe(subline);
  });

  it("shows the logo 28 by 28 only when there is one", () => {
    const { container, rerender } = show({ logo: LOGO });
    const img = container.querySelector("img.sb-logo")!;
    expect(img).toHaveAttribute("src", LOGO);
    expect(img).toHaveAttribute("width", "28");
    rerender(<Sidebar shopName="x" nav={BUILTIN_NAV} logo={null} online activeView="counter" onNavigate={() => undefined} />);
    expect(container.querySelector("img")).toBeNull();
  });
});

describe("entries", () => {
  it("groups consecutive items under their group's heading; a split group forms two blocks", () => {
    const { container } = show({ nav: GROUPED });
    const blocks = [...container.querySelectorAll(".sb-group")].map((b) => ({
      heading: b.querySelector(".sb-group-label")?.textContent ?? null,
      items: [...b.querySelectorAll("button")].map((x) => x.textContent),
    }));
    expect(blocks).toEqual([
      { heading: "Home", items: ["Counter", "Dashboard"] },
      { heading: "Sell", items: ["Sales", "Orders"] },
      { heading: null, items: ["Inventory3 soon"] },
      { heading: "Sell", items: ["Schemes"] },
    ]);
  });

  it("a read-only notice comes first and turns grouping off", () => {
    const { container } = show({ nav: { ...GROUPED, readOnly: "View only" } });
    expect(container.querySelectorAll(".sb-group")).toHaveLength(0);
    const entries = container.querySelector(".sb-entries")!;
    expect(entries.firstElementChild).toHaveTextContent("View only");
    expect(entries.firstElementChild!.querySelector("svg")).not.toBeNull();
  });

  it.each<[string, string | null]>([
    ["Counter", "counter"],
    ["Dashboard", "dashboard"],
    ["Sales", "sales"],
    ["Orders", null],
    ["Inventory", "inventory"],
  ])("%s shows the icon %s", (label, icon) => {
    show({ nav: GROUPED });
    const svg = button(new RegExp(`^${label}`)).querySelector("svg");
    expect(svg?.getAttribute("data-icon") ?? null).toBe(icon);
  });

  it("marks the active view and navigates with the item's view", () => {
    const { onNavigate } = show({ activeView: "inventory" });
    expect(button("Inventory")).toHaveAttribute("aria-current", "page");
    expect(button("Counter")).not.toHaveAttribute("aria-current");
    fireEvent.click(button("Dashboard"));
    fireEvent.click(button("Counter"));
    expect(onNavigate.mock.calls).toEqual([[""], ["counter"]]);
  });

  it("with hide dashboard on, the Dashboard entry is gone", () => {
    show({ nav: withoutDashboard(BUILTIN_NAV, true) });
    expect(screen.queryByRole("button", { name: "Dashboard" })).toBeNull();
    expect(button("Inventory")).toBeInTheDocument();
  });
});

describe("offline", () => {
  it("only the Counter and log-out can be chosen, the repairs menu still opens, and the hint shows", () => {
    const nav = { ...GROUPED, items: [...GROUPED.items, ...REPAIRS.items.slice(1)] };
    const { onNavigate } = show({ nav, online: false });
    const enabled = screen
      .getAllByRole("button")
      .filter((b) => !(b as HTMLButtonElement).disabled)
      .map((b) => b.textContent);
    expect(enabled).toEqual(["Counter", "Repairs2", "Sign off"]); // "2": the ready badge
    expect(screen.getByText("Back office needs internet")).toBeInTheDocument();
    fireEvent.click(button("Sales"));
    expect(onNavigate).not.toHaveBeenCalled();
  });

  it("online, there is no hint", () => {
    show();
    expect(screen.queryByText("Back office needs internet")).toBeNull();
  });
});

describe("alerts and footer", () => {
  it("a row carries its accessible label, its badge tone and its view", () => {
    const { onNavigate } = show({ nav: GROUPED });
    const row = button("4 expired batches");
    expect(row.querySelector(".sb-badge")).toHaveClass("sb-tone-loss");
    expect(row).toHaveTextContent("Expired batches");
    fireEvent.click(row);
    expect(onNavigate).toHaveBeenCalledWith("expiry");
  });

  it("a row whose accessible text leaves out what it shows is named by what it shows and described by its text", () => {
    const rows = [{ key: "soon", count: 12, tone: "warn", label: "Expiring within 30 days", aria: "12 batches expiring within 30 days", path: "expiry" }];
    show({ nav: model({ items: [{ path: "expiry", label: "Expiry" }], alerts: { title: "Alerts", allClear: "All clear", rows } }) });
    const row = button("12 Expiring within 30 days");
    expect(row).toHaveAccessibleDescription("12 batches expiring within 30 days");
    expect(row).not.toHaveAttribute("aria-label");
  });

  it.each<[string, string, boolean]>([
    ["4 Expired batches", "4 expired batches", true],
    ["12 Expired batches in stock", "12 expired batches in stock", true],
    ["Out of stock", "3 products out of stock", true],
    ["12 Expiring within 30 days", "12 batches expiring within 30 days", false],
    ["12 Expired", "12expired batches", false],
    ["", "anything", true],
  ])("label %j in name %j: %s", (label, name, expected) => {
    expect(labelInName(label, name)).toBe(expected);
  });

  it("no rows show the all-clear line", () => {
    show({ nav: { ...GROUPED, alerts: { title: "Alerts", allClear: "All clear", rows: [] } } });
    expect(screen.getByText("All clear")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: /expired/ })).toBeNull();
  });

  it.each<[string, NavModel, string, string]>([
    ["the model's labels", GROUPED, "Me", "Sign off"],
    ["the built-in labels", BUILTIN_NAV, "My account", "Log out"],
  ])("account and log-out use %s", async (_name, nav, account, logOut) => {
    const { onNavigate } = show({ nav, activeView: "account" });
    expect(button(account)).toHaveAttribute("aria-current", "page");
    fireEvent.click(button(account));
    expect(onNavigate).toHaveBeenCalledWith("account");
    await act(async () => fireEvent.click(button(logOut)));
    expect(signOut).toHaveBeenCalled();
  });
});

describe("repairs menu", () => {
  const header = () => button(/^Repairs/);

  it("starts collapsed with the ready badge, expands on choice and remembers it", () => {
    show({ nav: REPAIRS });
    expect(header()).toHaveAttribute("aria-expanded", "false");
    expect(within(header()).getByLabelText("Ready: 2")).toHaveTextContent("2");
    expect(screen.queryByRole("button", { name: /New repair/ })).toBeNull();

    fireEvent.click(header());
    expect(localStorage.getItem(REPAIRS_MENU_KEY)).toBe("1");
    expect(header()).toHaveAttribute("aria-expanded", "true");
    expect(within(header()).queryByLabelText("Ready: 2")).toBeNull();
    expect(screen.getByRole("button", { name: /New repair/ })).toHaveClass("sb-emphasis");

    fireEvent.click(header());
    expect(localStorage.getItem(REPAIRS_MENU_KEY)).toBe("0");
  });

  it("is shared by every sidebar on the page", () => {
    show({ nav: REPAIRS });
    show({ nav: REPAIRS });
    const headers = screen.getAllByRole("button", { name: /^Repairs/ });
    fireEvent.click(headers[0]);
    expect(headers.map((h) => h.getAttribute("aria-expanded"))).toEqual(["true", "true"]);
  });

  it("re-reads the stored value on the browser's storage event", () => {
    show({ nav: REPAIRS });
    localStorage.setItem(REPAIRS_MENU_KEY, "1");
    act(() => {
      window.dispatchEvent(new StorageEvent("storage", { key: REPAIRS_MENU_KEY }));
    });
    expect(header()).toHaveAttribute("aria-expanded", "true");
  });

  it.each<[string, string]>([
    ["repairs/new", "New repair"],
    ["repairs?tab=ready", "Ready"],
    ["repairs?late=1", "Late"],
    ["repairs", "All repairs"],
    ["repairs/42", "All repairs"],
  ])("a repairs view %s opens the menu and marks %s", (activeView, current) => {
    show({ nav: REPAIRS, activeView });
    expect(header()).toHaveAttribute("aria-expanded", "true");
    expect(header()).toHaveClass("sb-emphasis");
    const marked = screen.getAllByRole("button").filter((b) => b.getAttribute("aria-current") === "page");
    expect(marked.map((b) => b.textContent?.replace(/\d+$/, ""))).toEqual([current]);
  });

  it("children navigate with their views and show toned badges", () => {
    localStorage.setItem(REPAIRS_MENU_KEY, "1");
    const { onNavigate } = show({ nav: REPAIRS });
    fireEvent.click(screen.getByRole("button", { name: /^Late/ }));
    expect(onNavigate).toHaveBeenCalledWith("repairs?late=1");
    expect(screen.getByRole("button", { name: /^Late/ }).querySelector(".sb-badge")).toHaveClass("sb-tone-loss");
    expect(screen.getByRole("button", { name: /^Ready/ }).querySelector(".sb-badge")).toHaveClass("sb-tone-profit");
  });

  it("a storage failure reads as collapsed", () => {
    const spy = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    try {
      show({ nav: REPAIRS });
      expect(header()).toHaveAttribute("aria-expanded", "false");
    } finally {
      spy.mockRestore();
    }
  });
});

describe("keys", () => {
  it.each([
    ["online: Down moves to the next entry each time", true, "Counter", ["ArrowDown", "ArrowDown"], "Inventory"],
    ["online: Up stops at the first entry", true, "Counter", ["ArrowUp"], "Counter"],
    ["online: Down from the last entry of the list reaches the account button", true, "Billing", ["ArrowDown"], "My account"],
    ["offline: Down skips the disabled entries to Log out", false, "Counter", ["ArrowDown"], "Log out"],
    ["offline: Down stops at the last entry", false, "Log out", ["ArrowDown"], "Log out"],
  ])("%s", (_case, online, from, keys, to) => {
    show({ online });
    button(from).focus();
    for (const key of keys) {
      const unused = fireEvent.keyDown(document.activeElement!, { key });
      expect(unused).toBe(false); // used up, so the counter's product list does not move too
    }
    expect(button(to)).toHaveFocus();
  });

  it("leaves other keys alone", () => {
    show();
    button("Counter").focus();
    expect(fireEvent.keyDown(document.activeElement!, { key: "Enter" })).toBe(true);
    expect(button("Counter")).toHaveFocus();
  });
});
