// The counter screen against the SQL bridge double (the real store, outbox and balance code on an
// in-memory database) with fake timers; the network-facing parts (sync, sign-out, navigation
// refresh, printing) are fakes that record what they were asked.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { CounterScreen } from "./CounterScreen";
import { counterDeps, type CounterDeps } from "./counterDeps";
import { testDataDeps } from "../testing/dataDeps";
import { COUNTER_TEXT as T } from "./counterTexts";
import { installSqlBridgeDouble, type SqlBridgeDouble } from "../testing/sqlBridgeDouble";
import type { SyncResult } from "../data/sync";
import type { ProductHit } from "../data/store";
import { BUILTIN_NAV, navStorageText } from "../sidebar/navModel";

const NOW = Date.parse("2026-12-15T10:00:00.000Z");
const SHOP = "11111111-1111-4111-8111-111111111111";
const P_PANADOL = "20000000-0000-4000-8000-000000000001";
const P_BRUFEN = "20000000-0000-4000-8000-000000000002";
const P_SYRUP = "20000000-0000-4000-8000-000000000003";
const P_TODAY = "20000000-0000-4000-8000-000000000004";
const C_AHMED = "30000000-0000-4000-8000-000000000001";
const C_BILAL = "30000000-0000-4000-8000-000000000002";
const PANADOL_BARCODE = "8964000000011";

let double: SqlBridgeDouble;
let syncCalls: { silent: boolean }[];
let syncReply: () => Promise<SyncResult>;
let printed: number;
let signedOut: number;
let noShopNotices: number;
let navOutcome: "no-membership" | undefined;
let navRefreshes: number;
let paneCommands: string[];

function seed(db: SqlBridgeDouble["db"]): void {
  const at = "2026-01-01T00:00:00+00:00";
  db.prepare(
    "INSERT INTO org (id, name, currency_code, timezone) VALUES (?, 'Al-Noor Test Pharmacy', 'PKR', 'Asia/Karachi')",
  ).run(SHOP);
  db.prepare("INSERT INTO local_meta (key, value) VALUES ('org_id', ?)").run(SHOP);
  const product = db.prepare(
    "INSERT INTO products (id, org_id, name, salt, barcode, is_active, updated_at) VALUES (?, ?, ?, ?, ?, 1, ?)",
  );
  product.run(P_PANADOL, SHOP, "Panadol 500mg", "Paracetamol", PANADOL_BARCODE, at);
  product.run(P_BRUFEN, SHOP, "Brufen 400mg", "Ibuprofen", "8964000000028", at);
  product.run(P_SYRUP, SHOP, "Calpol Syrup", "Paracetamol", null, at);
  product.run(P_TODAY, SHOP, "Disprin", "Aspirin", null, at);
  const batch = db.prepare(
    "INSERT INTO batches (id, org_id, product_id, batch_no, exp_date, qty_remaining, sale_price_minor, currency_code, is_active, updated_at) " +
      "VALUES (?, ?, ?, ?, ?, ?, ?, 'PKR', 1, ?)",
  );
  // Panadol: A expires first with 2 left, B later with 3 left.
  batch.run("b-pan-a", SHOP, P_PANADOL, "PA-01", "2027-01-01", 2, 1000, at);
  batch.run("b-pan-b", SHOP, P_PANADOL, "PB-02", "2027-08-01", 3, 1200, at);
  batch.run("b-bru", SHOP, P_BRUFEN, "BR-9", "2028-03-01", 10, 2500, at);
  // Calpol: one expired yesterday, one empty.
  batch.run("b-cal-old", SHOP, P_SYRUP, "CS-1", "2026-12-14", 5, 900, at);
  batch.run("b-cal-empty", SHOP, P_SYRUP, "CS-2", "2027-06-01", 0, 900, at);
  batch.run("b-dis", SHOP, P_TODAY, "DS-1", "2026-12-15", 4, 300, at);
  const party = db.prepare(
    "INSERT INTO parties (id, org_id, type, name, phone, credit_limit_minor, is_active, updated_at) VALUES (?, ?, ?, ?, ?, ?, 1, ?)",
  );
  party.run(C_AHMED, SHOP, "customer", "Ahmed Ali", "03001234567", 100_000, at);
  party.run(C_BILAL, SHOP, "both", "Bilal Traders", null, null, at);
  party.run("30000000-0000-4000-8000-000000000003", SHOP, "supplier", "Ahmed Supplies", null, null, at);
}

function setMetaRow(key: string, value: string): void {
  double.db.prepare("INSERT OR REPLACE INTO local_meta (key, value) VALUES (?, ?)").run(key, value);
}

function bills(): Record<string, unknown>[] {
  return double.db.prepare("SELECT * FROM bills ORDER BY provisional_no").all() as Record<string, unknown>[];
}

let nextId = 0;
let base: CounterDeps;
function testDeps(parts: Partial<CounterDeps> = {}): CounterDeps {
  base = counterDeps(testDataDeps());
  return {
    ...base,
    runSync: async (options) => {
      syncCalls.push({ silent: options.silent ?? false });
      return syncReply();
    },
    isSyncInFlight: () => false,
    signOut: async () => {
      signedOut += 1;
    },
    setNoShopNotice: () => {
      noShopNotices += 1;
    },
    refreshNav: async () => {
      navRefreshes += 1;
      return navOutcome;
    },
    printReceipt: async () => {
      printed += 1;
    },
    backOffice: {
      session: async () => null,
      runPaneCommand: async (name) => {
        paneCommands.push(name);
        return null;
      },
    },
    nowMs: () => Date.now(),
    newBillId: () => `40000000-0000-4000-8000-${String(++nextId).padStart(12, "0")}`,
    ...parts,
  };
}

/** Lets promises settle and timers run for `ms` of fake time. */
async function advance(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function show(options: { online?: boolean; deps?: Partial<CounterDeps> } = {}) {
  const view = render(<CounterScreen online={options.online ?? false} deps={testDeps(options.deps)} />);
  await advance();
  await advance();
  return view;
}

const searchBox = () => screen.getByPlaceholderText(T.searchPlaceholder) as HTMLInputElement;
const qtyBoxes = () => screen.queryAllByLabelText(T.qtyAria) as HTMLInputElement[];
const saveButton = () => screen.getByRole("button", { name: new RegExp(`^(${T.charge}|${T.savingBill})`) });

/** The cart as "batch×qty" in the order shown. */
function cartShown(): string[] {
  return [...document.querySelectorAll(".cart-line")].map((row) => {
    const batch = row.querySelector(".line-batch")?.textContent ?? "";
    const qty = row.getAttribute("data-qty");
    return `${batch}×${qty}`;
  });
}

/** Types into the search box and lets the 150 ms wait and the search run. */
async function searchFor(text: string): Promise<void> {
  fireEvent.change(searchBox(), { target: { value: text } });
  await advance(150);
  await advance();
}

async function addBySearch(text: string): Promise<void> {
  await searchFor(text);
  fireEvent.keyDown(searchBox(), { key: "Enter" });
  await advance();
}

/** Keys as a scanner sends them: `gapMs` apart, each typed into the box, ended by Enter. */
async function typeKeys(code: string, gapMs: number, end = true): Promise<void> {
  let text = searchBox().value;
  for (const ch of code) {
    fireEvent.keyDown(searchBox(), { key: ch });
    text += ch;
    fireEvent.change(searchBox(), { target: { value: text } });
    await advance(gapMs);
  }
  if (end) fireEvent.keyDown(searchBox(), { key: "Enter" });
  await advance();
}

function typeQty(index: number, text: string): void {
  const box = qtyBoxes()[index];
  fireEvent.focus(box);
  fireEvent.change(box, { target: { value: text } });
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  vi.setSystemTime(NOW);
  double = installSqlBridgeDouble({ fallback: async () => null });
  seed(double.db);
  syncCalls = [];
  syncReply = async () => ({ ok: true, pulled: 0, pushed: 0, rejectedBills: 0 });
  printed = 0;
  signedOut = 0;
  noShopNotices = 0;
  navOutcome = undefined;
  navRefreshes = 0;
  paneCommands = [];
});

afterEach(() => {
  double.close();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("search and cart", () => {
  it("allocates first expiry first out and re-allocates on every change", async () => {
    await show();
    for (let i = 0; i < 3; i += 1) await addBySearch("panadol");
    expect(cartShown()).toEqual(["PA-01×2", "PB-02×1"]);

    // "−" on A's line takes the unit off the product's last line.
    fireEvent.click(screen.getAllByRole("button", { name: "− Panadol 500mg" })[0]);
    expect(cartShown()).toEqual(["PA-01×2"]);

    // Typing 4 into A's box sets the product's total.
    typeQty(0, "4");
    expect(cartShown()).toEqual(["PA-01×2", "PB-02×2"]);
    fireEvent.blur(qtyBoxes()[0]);

    // Committing 0 in B's box removes that line alone.
    typeQty(1, "0");
    expect(cartShown()).toEqual(["PA-01×2", "PB-02×2"]);
    fireEvent.blur(qtyBoxes()[1]);
    expect(cartShown()).toEqual(["PA-01×2"]);

    // 99 is capped at the stock; "+" is then disabled with the hint.
    typeQty(0, "99");
    fireEvent.blur(qtyBoxes()[0]);
    expect(cartShown()).toEqual(["PA-01×2", "PB-02×3"]);
    const plus = screen.getAllByRole("button", { name: "+ Panadol 500mg" });
    expect(plus.every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    expect(screen.getAllByText("Only 5 in stock").length).toBeGreaterThan(0);
  });

  it.each([
    ["letters and signs are dropped", "2a.5-", "25", ["PA-01×2", "PB-02×3"]],
    ["a huge number is capped by the stock", "99999999999999999999999", "99999999999999999999999", ["PA-01×2", "PB-02×3"]],
    ["pasted text with spaces and commas", " 1,0 ", "10", ["PA-01×2", "PB-02×3"]],
    ["empty text changes nothing", "", "", ["PA-01×1"]],
  ])("quantity box: %s", async (_case, typed, shown, cart) => {
    await show();
    await addBySearch("panadol");
    typeQty(0, typed);
    expect(qtyBoxes()[0].value).toBe(shown);
    fireEvent.blur(qtyBoxes()[0]);
    expect(cartShown()).toEqual(cart);
  });

  it("keeps the line when a 0 is left for the same line's − or +", async () => {
    await show();
    await addBySearch("panadol");
    await addBySearch("panadol");
    typeQty(0, "0");
    const minus = screen.getByRole("button", { name: "− Panadol 500mg" });
    fireEvent.blur(qtyBoxes()[0], { relatedTarget: minus });
    expect(cartShown()).toEqual(["PA-01×2"]);
  });

  it("commits each keystroke of a typed 12 (1, then 12)", async () => {
    await show();
    await addBySearch("brufen");
    const box = qtyBoxes()[0];
    fireEvent.focus(box);
    fireEvent.change(box, { target: { value: "1" } });
    expect(cartShown()).toEqual(["BR-9×1"]);
    fireEvent.change(box, { target: { value: "12" } });
    fireEvent.blur(box);
    // Stock is 10.
    expect(cartShown()).toEqual(["BR-9×10"]);
  });

  it("shows the product that entered last at the top; more of one already there does not move it", async () => {
    await show();
    await addBySearch("panadol");
    await addBySearch("brufen");
    await addBySearch("panadol");
    expect(cartShown()).toEqual(["BR-9×1", "PA-01×2"]);
  });

  it("takes a scanner's burst ended by Enter as a scan, and slow typing as a search", async () => {
    await show();
    await typeKeys(PANADOL_BARCODE, 10);
    expect(cartShown()).toEqual(["PA-01×1"]);
    expect(searchBox().value).toBe("");
    expect(screen.queryByRole("listbox")).toBeNull();

    // The same keys typed slowly open the result list instead of adding.
    await typeKeys(PANADOL_BARCODE, 100, false);
    await advance(150);
    await advance();
    expect(screen.getByRole("listbox", { name: T.dropdownProducts })).toBeInTheDocument();
    expect(cartShown()).toEqual(["PA-01×1"]);
  });

  it.each([
    ["a quantity box", () => qtyBoxes()[0], "1"],
    // Its line gains the scanned unit.
    ["the box of the scanned product's own line", () => qtyBoxes()[1], "2"],
    ["the discount box", () => screen.getByLabelText(T.discount), ""],
    ["the received box", () => screen.getByLabelText(T.received), ""],
    ["the name box", () => screen.getByLabelText(T.customerName), ""],
  ])("takes a scan typed into %s back out of the box and adds the product", async (_case, box, after) => {
    await show();
    await addBySearch("panadol");
    await addBySearch("brufen");
    const target = box() as HTMLInputElement;
    target.focus();
    fireEvent.focus(target);
    for (const ch of PANADOL_BARCODE) {
      if (fireEvent.keyDown(target, { key: ch })) fireEvent.change(target, { target: { value: target.value + ch } });
      await advance(5);
    }
    expect(fireEvent.keyDown(target, { key: "Enter" })).toBe(false);
    await advance();
    expect(cartShown()).toEqual(["BR-9×1", "PA-01×2"]);
    expect((box() as HTMLInputElement).value).toBe(after);
    expect(screen.getByTestId("amount-due")).toHaveTextContent("PKR 45.00");
  });

  it("says so when a scan finds the cart already holding the whole stock", async () => {
    await show();
    await addBySearch("brufen");
    typeQty(0, "10");
    fireEvent.blur(qtyBoxes()[0]);
    await typeKeys("8964000000028", 5);
    expect(cartShown()).toEqual(["BR-9×10"]);
    const notice = () => screen.queryByText("Only 10 in stock", { selector: ".search-notice" });
    expect(notice()).toBeInTheDocument();
    await searchFor("b");
    expect(notice()).toBeNull();
  });

  it("leaves a scanned code that matches nothing in the box and adds nothing", async () => {
    await show();
    await typeKeys("99999999", 10);
    expect(cartShown()).toEqual([]);
    expect(searchBox().value).toBe("99999999");
  });

  it("drops answers to older searches", async () => {
    const answers: { text: string; resolve: (hits: ProductHit[]) => void }[] = [];
    await show({
      deps: {
        searchProducts: (text) => new Promise<ProductHit[]>((resolve) => answers.push({ text, resolve })),
      },
    });
    await searchFor("pan");
    await searchFor("bru");
    expect(answers.map((a) => a.text)).toEqual(["pan", "bru"]);
    const hit = (name: string): ProductHit => ({
      id: name,
      name,
      salt: null,
      batches: [{ batch_id: name, batch_no: "X", exp_date: "2028-01-01", qty_remaining: 1, sale_price_minor: 100, currency_code: "PKR" }],
    });
    answers[1].resolve([hit("Brufen answer")]);
    await advance();
    answers[0].resolve([hit("Panadol answer")]);
    await advance();
    expect(screen.getByText("Brufen answer")).toBeInTheDocument();
    expect(screen.queryByText("Panadol answer")).toBeNull();
  });

  it("moves with the arrows, adds with Enter, and Escape closes the list and empties the box", async () => {
    await show();
    await searchFor("paracetamol");
    const options = screen.getAllByRole("option");
    expect(options.map((o) => o.querySelector(".result-title")?.textContent)).toEqual(["Panadol 500mg", "Calpol Syrup"]);
    expect(options[0]).toHaveAttribute("aria-selected", "true");
    fireEvent.keyDown(searchBox(), { key: "ArrowDown" });
    fireEvent.keyDown(searchBox(), { key: "ArrowDown" });
    // Not past the last row; the out-of-stock row carries no highlight and Enter on it adds nothing.
    expect(screen.getAllByRole("option").some((o) => o.getAttribute("aria-selected") === "true")).toBe(false);
    fireEvent.keyDown(searchBox(), { key: "Enter" });
    await advance();
    expect(cartShown()).toEqual([]);
    fireEvent.keyDown(searchBox(), { key: "ArrowUp" });
    expect(screen.getAllByRole("option")[0]).toHaveAttribute("aria-selected", "true");

    fireEvent.keyDown(searchBox(), { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(searchBox().value).toBe("");
    expect(cartShown()).toEqual([]);
  });

  it("lists expired and empty batches' product as out of stock, last, and never adds it", async () => {
    await show();
    await searchFor("calpol");
    const row = screen.getByRole("option");
    expect(within(row).getByText(T.outOfStock)).toBeInTheDocument();
    fireEvent.mouseDown(row);
    fireEvent.keyDown(searchBox(), { key: "Enter" });
    await advance();
    expect(cartShown()).toEqual([]);
  });

  it.each([
    ["a batch expiring today", "disprin", "⚠ 0d"],
    ["a batch 17 days out", "panadol", "⚠ 17d"],
    ["a batch months out shows its month", "brufen", "2028-03"],
  ])("expiry mark: %s", async (_case, text, mark) => {
    await show();
    await searchFor(text);
    expect(within(screen.getAllByRole("option")[0]).getByText(mark)).toBeInTheDocument();
  });

  it('"/" focuses the search box outside text fields and is typed inside them', async () => {
    await show();
    await addBySearch("panadol");
    fireEvent.click(screen.getByRole("button", { name: T.addRemark }));
    const remark = screen.getByPlaceholderText(T.remarkPlaceholder);
    expect(remark).toHaveFocus();
    const typed = fireEvent.keyDown(remark, { key: "/" });
    expect(typed).toBe(true); // not suppressed: the browser types it
    expect(remark).toHaveFocus();

    (document.activeElement as HTMLElement).blur();
    const jumped = fireEvent.keyDown(document.body, { key: "/" });
    expect(jumped).toBe(false);
    expect(searchBox()).toHaveFocus();
  });
});

describe("scanning a pack's GS1 code", () => {
  const P_AUGMENTIN = "20000000-0000-4000-8000-000000000009";
  const GTIN = "05012345678900"; // stored as its EAN-13
  const GS = "\u001d";

  beforeEach(() => {
    const at = "2026-01-01T00:00:00+00:00";
    double.db
      .prepare("INSERT INTO products (id, org_id, name, salt, barcode, is_active, updated_at) VALUES (?, ?, 'Augmentin 625', NULL, '5012345678900', 1, ?)")
      .run(P_AUGMENTIN, SHOP, at);
    const batch = double.db.prepare(
      "INSERT INTO batches (id, org_id, product_id, batch_no, exp_date, qty_remaining, sale_price_minor, currency_code, is_active, updated_at) " +
        "VALUES (?, ?, ?, ?, ?, ?, 5000, 'PKR', 1, ?)",
    );
    batch.run("b-au-1", SHOP, P_AUGMENTIN, "AU-1", "2027-01-01", 2, at);
    batch.run("b-au-2", SHOP, P_AUGMENTIN, "AU-2", "2027-09-01", 3, at);
  });

  /**
   * A scanner's keys into `box`, 5 ms apart: the separator as Ctrl+], which types nothing. Keys go
   * to the page's body once the box is gone (as a browser sends them when the focused box leaves).
   */
  async function scanInto(box: HTMLElement, code: string): Promise<void> {
    box.focus();
    const target = () => (box.isConnected ? box : document.body);
    for (const ch of code) {
      if (ch === GS) {
        expect(fireEvent.keyDown(target(), { key: "]", code: "BracketRight", ctrlKey: true })).toBe(false);
      } else if (fireEvent.keyDown(target(), { key: ch }) && box.isConnected) {
        fireEvent.change(box, { target: { value: (box as HTMLInputElement).value + ch } });
      }
      await advance(5);
    }
    expect(fireEvent.keyDown(target(), { key: "Enter" })).toBe(false);
    await advance();
    await advance();
  }

  const notice = () => document.querySelector(".search-notice");

  it.each([
    ["the scanned batch, not the earliest", "]d2" + "01" + GTIN + "17270900" + "10AU-2" + GS + "21SN1", ["AU-2×1"], null],
    ["no identifier, the separator last", "01" + GTIN + "10AU-2" + GS + "17270900", ["AU-2×1"], null],
    ["a batch the shop does not have: first expiry, with a note", "]d2" + "01" + GTIN + "17270900" + "10ZZ-9" + GS + "21SN1", ["AU-1×1"],
      "Batch ZZ-9 is not available here; added batch AU-1."],
    ["an expired pack is refused", "]d2" + "01" + GTIN + "17261100" + "10AU-2" + GS + "21SN1", [],
      "This pack expired on 2026-11-30. It was not added."],
    ["an unknown GTIN", "]d2" + "0109501101530003" + "10X", [], "No product has the barcode 09501101530003."],
    ["an ordinary barcode with its symbology identifier", "]E0" + PANADOL_BARCODE, ["PA-01×1"], null],
  ])("%s", async (_case, code, cart, note) => {
    await show();
    await scanInto(searchBox(), code);
    expect(cartShown()).toEqual(cart);
    expect(searchBox().value).toBe("");
    expect(notice()?.textContent ?? null).toBe(note);
    expect(searchBox()).toHaveFocus();
  });

  it("shows a refusal as an alert, and a note as a status line", async () => {
    await show();
    await scanInto(searchBox(), "]d2" + "01" + GTIN + "17261100" + "10AU-2");
    expect(screen.getByRole("alert")).toHaveTextContent("This pack expired on 2026-11-30.");
    await scanInto(searchBox(), "]d2" + "01" + GTIN + "10ZZ-9");
    expect(notice()).toHaveTextContent("Batch ZZ-9");
    expect(notice()).toHaveAttribute("role", "status");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("keeps a scanned pack on its batch when the quantity changes, and takes a scan from the discount box back out", async () => {
    await show();
    await scanInto(searchBox(), "]d2" + "01" + GTIN + "10AU-2" + GS + "21SN1");
    fireEvent.click(screen.getAllByRole("button", { name: "+ Augmentin 625" })[0]);
    expect(cartShown()).toEqual(["AU-1×1", "AU-2×1"]);
    await scanInto(screen.getByLabelText(T.discount), "]d2" + "01" + GTIN + "10AU-2" + GS + "21SN2");
    expect(cartShown()).toEqual(["AU-1×1", "AU-2×2"]);
    expect((screen.getByLabelText(T.discount) as HTMLInputElement).value).toBe("");

    // From the quantity box of the product's own line: the scanned unit stays after the box is left.
    const box = qtyBoxes()[0];
    fireEvent.focus(box);
    await scanInto(box, "]d2" + "01" + GTIN + "10AU-2" + GS + "21SN3");
    for (const b of qtyBoxes()) fireEvent.blur(b);
    await advance();
    expect(cartShown()).toEqual(["AU-1×1", "AU-2×3"]);
  });

  it.each([
    ["Ctrl+] on a US layout", { key: "]", code: "BracketRight", ctrlKey: true }],
    ["the same key on a German layout", { key: "+", code: "BracketRight", ctrlKey: true }],
    ["the control character", { key: GS }],
  ])("never lets the separator key act as a shortcut: %s", async (_case, keys) => {
    await show();
    const seen: string[] = [];
    const listen = (e: KeyboardEvent) => seen.push(e.key);
    document.addEventListener("keydown", listen);
    try {
      expect(fireEvent.keyDown(document.body, keys)).toBe(false);
      expect(fireEvent.keyDown(searchBox(), keys)).toBe(false);
    } finally {
      document.removeEventListener("keydown", listen);
    }
    expect(seen).toEqual([]);
  });
});

describe("a scanned code names its exact barcode's product first", () => {
  // Zyrtec carries the barcode; Amoxil's name holds the same digits and sorts first by name, so
  // the search rule alone would put Amoxil first. Ventolin carries a barcode but has no sellable
  // batch, while Aerolin's name (sorting first, in stock) holds its digits.
  const ZYRTEC = "8964000000052";
  const VENTOLIN = "8964000000069";

  beforeEach(() => {
    const at = "2026-01-01T00:00:00+00:00";
    const product = double.db.prepare(
      "INSERT INTO products (id, org_id, name, salt, barcode, is_active, updated_at) VALUES (?, ?, ?, NULL, ?, ?, ?)",
    );
    product.run("20000000-0000-4000-8000-000000000011", SHOP, `Amoxil ${ZYRTEC} strip`, null, 1, at);
    product.run("20000000-0000-4000-8000-000000000012", SHOP, "Zyrtec 10mg", ZYRTEC, 1, at);
    product.run("20000000-0000-4000-8000-000000000013", SHOP, `Aerolin ${VENTOLIN}`, null, 1, at);
    product.run("20000000-0000-4000-8000-000000000014", SHOP, "Ventolin Inhaler", VENTOLIN, 1, at);
    // An inactive product with Brufen's barcode: a withdrawn product names nothing.
    product.run("20000000-0000-4000-8000-000000000015", SHOP, "Brufen (withdrawn)", "8964000000028", 0, at);
    const batch = double.db.prepare(
      "INSERT INTO batches (id, org_id, product_id, batch_no, exp_date, qty_remaining, sale_price_minor, currency_code, is_active, updated_at) " +
        "VALUES (?, ?, ?, ?, ?, ?, 700, 'PKR', 1, ?)",
    );
    batch.run("b-amx", SHOP, "20000000-0000-4000-8000-000000000011", "AM-1", "2027-05-01", 5, at);
    batch.run("b-zyr-1", SHOP, "20000000-0000-4000-8000-000000000012", "ZY-1", "2027-02-01", 5, at);
    batch.run("b-zyr-2", SHOP, "20000000-0000-4000-8000-000000000012", "ZY-2", "2027-09-01", 5, at);
    batch.run("b-aer", SHOP, "20000000-0000-4000-8000-000000000013", "AE-1", "2027-05-01", 5, at);
    batch.run("b-ven", SHOP, "20000000-0000-4000-8000-000000000014", "VE-1", "2026-12-01", 5, at);
  });

  it.each([
    ["the exact barcode beats a name that holds it and sorts first", ZYRTEC, ["ZY-1×1"], ""],
    ["a code no product carries falls back to the search: its first product", "amoxil", ["AM-1×1"], ""],
    ["an inactive product's barcode is no exact match: the search finds the active one", "8964000000028", ["BR-9×1"], ""],
    // The product scanned has nothing to sell: nothing is added, not the other product.
    ["the exact product without a sellable batch adds nothing", VENTOLIN, [], VENTOLIN],
    // The GTIN look-up of a pack's code, with its batch: untouched by the exact look-up.
    ["a GS1 code keeps its own path", "]d2" + "01" + "0" + ZYRTEC + "10ZY-2", ["ZY-2×1"], ""],
  ])("%s", async (_case, code, cart, left) => {
    await show();
    await typeKeys(code, 5);
    await advance();
    expect(cartShown()).toEqual(cart);
    expect(searchBox().value).toBe(left);
  });

  it("judges the scanned product's batches by the shop's date, not the machine's", async () => {
    // The shop keeps New York's time on a machine set to Karachi's (the tests' zone): at 02:00 UTC
    // on the 16th it is still the 15th in the shop, and the batch dated the 15th can be sold.
    double.db.prepare("UPDATE org SET timezone = 'America/New_York' WHERE id = ?").run(SHOP);
    vi.setSystemTime(Date.parse("2026-12-16T02:00:00.000Z"));
    const at = "2026-01-01T00:00:00+00:00";
    double.db
      .prepare("INSERT INTO products (id, org_id, name, salt, barcode, is_active, updated_at) VALUES (?, ?, 'Cetrizet 10mg', NULL, ?, 1, ?)")
      .run("20000000-0000-4000-8000-000000000016", SHOP, "8964000000076", at);
    const batch = double.db.prepare(
      "INSERT INTO batches (id, org_id, product_id, batch_no, exp_date, qty_remaining, sale_price_minor, currency_code, is_active, updated_at) " +
        "VALUES (?, ?, '20000000-0000-4000-8000-000000000016', ?, ?, 5, 700, 'PKR', 1, ?)",
    );
    batch.run("b-cet-1", SHOP, "CE-1", "2026-12-15", at);
    batch.run("b-cet-2", SHOP, "CE-2", "2027-03-01", at);
    await show();
    await typeKeys("8964000000076", 5);
    await advance();
    expect(cartShown()).toEqual(["CE-1×1"]);
  });
});

describe("keyboard focus", () => {
  async function chooseByKeys(name: string): Promise<void> {
    fireEvent.click(screen.getByRole("button", { name: T.methods.udhaar }));
    const box = screen.getByPlaceholderText(T.customerPlaceholder);
    box.focus();
    fireEvent.change(box, { target: { value: "a" } });
    await advance(200);
    await advance();
    for (let i = 0; i < 5 && screen.getByRole("option", { selected: true }).textContent?.startsWith(name) !== true; i += 1) {
      fireEvent.keyDown(box, { key: "ArrowDown" });
    }
    fireEvent.keyDown(box, { key: "Enter" });
    await advance();
  }

  it.each([
    ["the search box", () => searchBox()],
    ["the received box", () => screen.getByLabelText(T.received)],
    ["the save button", () => saveButton()],
    [
      "the remark box",
      () => {
        fireEvent.click(screen.getByRole("button", { name: T.addRemark }));
        return screen.getByPlaceholderText(T.remarkPlaceholder);
      },
    ],
  ])("after F9 from %s the search box has the focus, ready for the next scan", async (_case, start) => {
    await show();
    await addBySearch("panadol");
    const from = start();
    from.focus();
    fireEvent.keyDown(from, { key: "F9" });
    await advance();
    await advance();
    expect(bills()).toHaveLength(1);
    expect(searchBox()).toHaveFocus();
  });

  it("after a credit sale saved from the chosen customer's card the search box has the focus", async () => {
    await show();
    await addBySearch("brufen");
    await chooseByKeys("Bilal Traders");
    const remove = screen.getByRole("button", { name: T.remove });
    expect(remove).toHaveFocus();
    fireEvent.keyDown(remove, { key: "F9" });
    await advance();
    await advance();
    expect(bills()).toMatchObject([{ party_id: C_BILAL }]);
    expect(searchBox()).toHaveFocus();
  });

  it("starts the next credit sale with no customer chosen and an empty customer search", async () => {
    await show();
    await addBySearch("brufen");
    await chooseByKeys("Bilal Traders");
    fireEvent.keyDown(document.body, { key: "F9" });
    await advance();
    expect(bills()).toMatchObject([{ party_id: C_BILAL }]);
    fireEvent.click(screen.getByRole("button", { name: T.methods.udhaar }));
    await advance(200);
    expect(document.querySelector(".customer-name")).toBeNull();
    expect((screen.getByPlaceholderText(T.customerPlaceholder) as HTMLInputElement).value).toBe("");
  });

  it("chooses a customer with the arrows and Enter; Remove gives the focus back to the customer search", async () => {
    await show();
    await addBySearch("brufen");
    fireEvent.click(screen.getByRole("button", { name: T.methods.udhaar }));
    const box = screen.getByPlaceholderText(T.customerPlaceholder);
    box.focus();
    fireEvent.change(box, { target: { value: "a" } });
    await advance(200);
    await advance();
    const names = () => screen.getAllByRole("option").map((o) => o.firstChild?.textContent);
    const selected = () => screen.getByRole("option", { selected: true }).firstChild?.textContent;
    expect(names()).toEqual(["Ahmed Ali", "Bilal Traders"]);
    expect(selected()).toBe("Ahmed Ali");
    fireEvent.keyDown(box, { key: "ArrowDown" });
    fireEvent.keyDown(box, { key: "ArrowDown" });
    expect(selected()).toBe("Bilal Traders");
    fireEvent.keyDown(box, { key: "ArrowUp" });
    expect(selected()).toBe("Ahmed Ali");
    expect(box).toHaveAttribute("aria-activedescendant", screen.getByRole("option", { selected: true }).id);
    fireEvent.keyDown(box, { key: "Enter" });
    await advance();
    expect(document.querySelector(".customer-name")?.textContent).toBe("Ahmed Ali");
    expect(cartShown()).toEqual(["BR-9×1"]);
    const remove = screen.getByRole("button", { name: T.remove });
    expect(remove).toHaveFocus();

    fireEvent.click(remove);
    await advance();
    expect(screen.getByPlaceholderText(T.customerPlaceholder)).toHaveFocus();
  });

  it("Enter in a quantity box commits it and hands the focus to the search box", async () => {
    await show();
    await addBySearch("brufen");
    const box = qtyBoxes()[0];
    box.focus();
    typeQty(0, "3");
    fireEvent.keyDown(box, { key: "Enter" });
    await advance();
    expect(cartShown()).toEqual(["BR-9×3"]);
    expect(searchBox()).toHaveFocus();
  });

  it("gives the focus to the search box when the control holding it goes away", async () => {
    await show();
    await addBySearch("brufen");
    const minus = screen.getByRole("button", { name: "− Brufen 400mg" });
    minus.focus();
    fireEvent.click(minus);
    await advance();
    expect(cartShown()).toEqual([]);
    expect(searchBox()).toHaveFocus();
  });
});

describe("payment", () => {
  /** Four Brufen at PKR 25.00: a bill of PKR 100.00. */
  async function cartOf100(): Promise<void> {
    await addBySearch("brufen");
    typeQty(0, "4");
    fireEvent.blur(qtyBoxes()[0]);
  }

  it.each([
    ["50 short", "50", "Short by", "PKR 50.00", true],
    ["exact", "100", "Change", "PKR 0.00", false],
    ["over", "150", "Change", "PKR 50.00", false],
    ["letters", "abc", null, null, false],
    ["negative", "-20", null, null, false],
    ["huge", "1e400", null, null, false],
  ])("cash received %s", async (_case, received, box, amount, blocked) => {
    await show();
    await cartOf100();
    expect(screen.getByTestId("amount-due")).toHaveTextContent("PKR 100.00");
    fireEvent.change(screen.getByLabelText(T.received), { target: { value: received } });
    if (box) {
      const status = screen.getByText(box).closest(".pay-box") as HTMLElement;
      expect(status).toHaveTextContent(amount as string);
    } else {
      expect(screen.queryByText(T.shortBy)).toBeNull();
      expect(screen.queryByText(T.change)).toBeNull();
    }
    expect((saveButton() as HTMLButtonElement).disabled).toBe(blocked);
  });

  it("blocks a short cash bill: F9 stores nothing; Card then saves it paid in full", async () => {
    await show();
    await cartOf100();
    fireEvent.change(screen.getByLabelText(T.received), { target: { value: "50" } });
    expect(screen.getByText("Take PKR 50.00 more, or pick Credit to keep the rest on the customer's account.")).toBeInTheDocument();
    fireEvent.keyDown(document.body, { key: "F9" });
    await advance();
    expect(bills()).toEqual([]);
    expect(screen.queryByRole("alert")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: T.methods.card }));
    expect(screen.queryByText(T.shortBy)).toBeNull();
    fireEvent.keyDown(document.body, { key: "F9" });
    await advance();
    expect(bills()).toMatchObject([{ payment_method: "card", total_minor: 10_000, paid_minor: 10_000, cash_given_minor: null }]);
  });

  it.each([
    ["a discount above the subtotal gives total 0", "5000", "PKR 0.00"],
    ["a negative discount counts as none", "-5", "PKR 100.00"],
    ["letters count as none", "x", "PKR 100.00"],
    ["a decimal discount", "12.345", "PKR 87.65"],
  ])("discount box: %s", async (_case, typed, due) => {
    await show();
    await cartOf100();
    fireEvent.change(screen.getByLabelText(T.discount), { target: { value: typed } });
    expect(screen.getByTestId("amount-due")).toHaveTextContent(due);
  });

  it("hides the discount row with an empty cart", async () => {
    await show();
    expect(screen.queryByLabelText(T.discount)).toBeNull();
    await addBySearch("brufen");
    expect(screen.getByLabelText(T.discount)).toBeInTheDocument();
  });

  it("finds customers after 200 ms, by phone too, never suppliers; says when none match", async () => {
    const searched: string[] = [];
    await show({
      deps: {
        searchCustomers: (text) => {
          searched.push(text);
          return base.searchCustomers(text);
        },
      },
    });
    fireEvent.click(screen.getByRole("button", { name: T.methods.udhaar }));
    const box = screen.getByPlaceholderText(T.customerPlaceholder);
    fireEvent.change(box, { target: { value: "ahm" } });
    await advance(199);
    expect(searched).toEqual([]);
    await advance(1);
    await advance();
    expect(searched).toEqual(["ahm"]);
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["Ahmed Ali03001234567"]);

    fireEvent.change(box, { target: { value: "0300123" } });
    await advance(200);
    await advance();
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["Ahmed Ali03001234567"]);

    fireEvent.change(box, { target: { value: "zzz" } });
    await advance(200);
    await advance();
    expect(screen.getByText(T.noCustomerFound)).toBeInTheDocument();
  });
});

describe("saving", () => {
  it("stores one bill for F9 pressed twice quickly, resets the panel, prints after 100 ms", async () => {
    await show();
    await addBySearch("panadol");
    fireEvent.change(screen.getByLabelText(T.customerName), { target: { value: "  Sana  " } });
    fireEvent.keyDown(document.body, { key: "F9" });
    fireEvent.keyDown(document.body, { key: "F9" });
    await advance();
    await advance();
    expect(bills()).toMatchObject([{ provisional_no: "P-1", total_minor: 1000, billing_name: "Sana", status: "pending" }]);
    expect(cartShown()).toEqual([]);
    expect((screen.getByLabelText(T.customerName) as HTMLInputElement).value).toBe("");
    expect(screen.getByRole("button", { name: T.methods.cash })).toHaveAttribute("aria-pressed", "true");
    expect(printed).toBe(0);
    await advance(100);
    expect(printed).toBe(1);
    // Offline: the pill counts the bill and no sync starts.
    expect(screen.getByTestId("sync-pill")).toHaveTextContent("Offline · 1 to sync");
    expect(syncCalls).toEqual([]);
  });

  it("saves with F9 from the remark box and hides the remark box afterwards", async () => {
    await show();
    await addBySearch("panadol");
    fireEvent.click(screen.getByRole("button", { name: T.addRemark }));
    const remark = screen.getByPlaceholderText(T.remarkPlaceholder);
    fireEvent.change(remark, { target: { value: "Prescribed by Dr. Khan" } });
    fireEvent.keyDown(remark, { key: "F9" });
    await advance();
    expect(bills()).toMatchObject([{ notes: "Prescribed by Dr. Khan" }]);
    expect(screen.queryByPlaceholderText(T.remarkPlaceholder)).toBeNull();
    expect(screen.getByRole("button", { name: T.addRemark })).toBeInTheDocument();
  });

  it("keeps the save button for a credit sale without a customer; pressing it asks for one", async () => {
    await show();
    await addBySearch("panadol");
    fireEvent.click(screen.getByRole("button", { name: T.methods.udhaar }));
    expect(saveButton()).toBeEnabled();
    fireEvent.click(saveButton());
    await advance();
    expect(screen.getByRole("alert")).toHaveTextContent(T.udhaarNeedsParty);
    expect(bills()).toEqual([]);
  });

  it("blocks a viewer with a message and a disabled save button", async () => {
    setMetaRow("role", "viewer");
    await show();
    await addBySearch("panadol");
    expect(saveButton()).toBeDisabled();
    expect(screen.getAllByText(T.viewerBlocked).length).toBe(1);
    fireEvent.keyDown(document.body, { key: "F9" });
    await advance();
    expect(screen.getByRole("alert")).toHaveTextContent(T.viewerBlocked);
    expect(bills()).toEqual([]);
    expect(cartShown()).toEqual(["PA-01×1"]);
  });

  it.each([
    ["a percent sign", "%"],
    ["an underscore", "_"],
    ["spaces only", "   "],
  ])("finds no customer for %s and shows no broken list", async (_case, typed) => {
    await show();
    fireEvent.click(screen.getByRole("button", { name: T.methods.udhaar }));
    fireEvent.change(screen.getByPlaceholderText(T.customerPlaceholder), { target: { value: typed } });
    await advance(200);
    await advance();
    expect(screen.queryAllByRole("option")).toEqual([]);
  });

  it.each([
    ["letters", "xyz"],
    ["a percent sign", "%"],
    ["an underscore", "_"],
  ])("finds no product for %s", async (_case, typed) => {
    await show();
    await searchFor(typed);
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(searchBox().value).toBe(typed);
  });

  it("Clear cart keeps the customer name and remark; a save clears them", async () => {
    await show();
    await addBySearch("panadol");
    fireEvent.change(screen.getByLabelText(T.customerName), { target: { value: "Sana" } });
    fireEvent.click(screen.getByRole("button", { name: T.addRemark }));
    fireEvent.change(screen.getByPlaceholderText(T.remarkPlaceholder), { target: { value: "note" } });
    fireEvent.change(screen.getByLabelText(T.received), { target: { value: "5" } });
    fireEvent.click(screen.getByRole("button", { name: T.clearCart }));
    expect(cartShown()).toEqual([]);
    expect(searchBox()).toHaveFocus();
    expect((screen.getByLabelText(T.customerName) as HTMLInputElement).value).toBe("Sana");
    expect((screen.getByPlaceholderText(T.remarkPlaceholder) as HTMLInputElement).value).toBe("note");
    expect((screen.getByLabelText(T.received) as HTMLInputElement).value).toBe("");

    await addBySearch("panadol");
    fireEvent.keyDown(document.body, { key: "F9" });
    await advance();
    expect(bills()).toMatchObject([{ billing_name: "Sana", notes: "note" }]);
    expect((screen.getByLabelText(T.customerName) as HTMLInputElement).value).toBe("");
    expect(screen.queryByPlaceholderText(T.remarkPlaceholder)).toBeNull();
  });
});

describe("synchronisation", () => {
  it("syncs at once when online and every 300 s, a silent run after a save", async () => {
    await show({ online: true });
    expect(syncCalls).toEqual([{ silent: false }]);
    await advance(300_000);
    expect(syncCalls).toEqual([{ silent: false }, { silent: false }]);
    await addBySearch("panadol");
    fireEvent.keyDown(document.body, { key: "F9" });
    await advance();
    expect(syncCalls.at(-1)).toEqual({ silent: true });
  });

  it("shows the sync failure, and the uploaded count of a non-silent run for 5 seconds", async () => {
    syncReply = async () => ({ ok: false, error: "backend down" });
    await show({ online: true });
    expect(screen.getByRole("alert")).toHaveTextContent("Sync failed: backend down");
    syncReply = async () => ({ ok: true, pulled: 0, pushed: 2, rejectedBills: 0 });
    await advance(300_000);
    expect(screen.queryByText(/Sync failed/)).toBeNull();
    expect(screen.getByText("2 bill(s) uploaded")).toBeInTheDocument();
    await advance(5_000);
    expect(screen.queryByText("2 bill(s) uploaded")).toBeNull();
  });

  it("signs out with the no-shop notice when the membership is gone", async () => {
    syncReply = async () => ({ ok: false, error: "no-membership" });
    await show({ online: true });
    expect(noShopNotices).toBe(1);
    expect(signedOut).toBe(1);
    expect(screen.queryByText(/Sync failed/)).toBeNull();
  });

  it("refreshes the navigation on window focus; a lost membership starts a sync", async () => {
    await show({ online: true });
    const before = syncCalls.length;
    navOutcome = "no-membership";
    await act(async () => void window.dispatchEvent(new Event("focus")));
    await advance();
    expect(navRefreshes).toBeGreaterThan(0);
    expect(syncCalls.length).toBe(before + 1);
  });

  it.each([
    [true, 0, false, null],
    [true, 2, false, "2 to sync"],
    [true, 2, true, "Syncing 2…"],
    [false, 0, false, "Offline"],
    [false, 3, false, "Offline · 3 to sync"],
  ])("pill online=%s pending=%s syncing=%s reads %s", async (online, pending, syncingNow, text) => {
    for (let i = 0; i < pending; i += 1) {
      double.db
        .prepare(
          "INSERT INTO bills (id, org_id, provisional_no, payment_method, subtotal_minor, discount_minor, tax_minor, total_minor, paid_minor, currency_code, created_at_utc) " +
            "VALUES (?, ?, ?, 'cash', 100, 0, 0, 100, 100, 'PKR', '2026-12-01T00:00:00.000Z')",
        )
        .run(`bill-${i}`, SHOP, `P-${i + 1}`);
    }
    if (syncingNow) syncReply = () => new Promise(() => undefined);
    await show({ online });
    if (text === null) expect(screen.queryByTestId("sync-pill")).toBeNull();
    else expect(screen.getByTestId("sync-pill")).toHaveTextContent(text);
    if (online && pending > 0) {
      expect(screen.getByRole("button", { name: syncingNow ? T.syncing : T.syncNow })).toHaveProperty("disabled", syncingNow);
    }
  });

  it("lists rejected bills with their reasons and sends one again with Try again", async () => {
    double.db
      .prepare(
        "INSERT INTO bills (id, org_id, provisional_no, payment_method, subtotal_minor, discount_minor, tax_minor, total_minor, paid_minor, currency_code, created_at_utc, status, sync_error, sync_attempts) " +
          "VALUES ('r1', ?, 'P-7', 'cash', 123456, 0, 0, 123456, 123456, 'PKR', '2026-12-01T00:00:00.000Z', 'rejected', 'PRICE_MISMATCH:Panadol 500mg', 1)",
      )
      .run(SHOP);
    await show({ online: true });
    const panel = screen.getByRole("region", { name: /Bills needing review/ });
    expect(panel).toHaveTextContent("Bills needing review · 1 bill(s) need review");
    expect(panel).toHaveTextContent(
      "P-7 — The price of Panadol 500mg was changed online after this sale. Set the old price back, tap Try again, then change it.",
    );
    expect(panel).toHaveTextContent("PKR 1,234.56");
    const before = syncCalls.length;
    fireEvent.click(within(panel).getByRole("button", { name: T.tryAgain }));
    await advance();
    await advance();
    expect(double.db.prepare("SELECT status FROM bills WHERE id = 'r1'").get()).toEqual({ status: "pending" });
    expect(syncCalls.length).toBe(before + 1);
    expect(screen.queryByRole("region", { name: /Bills needing review/ })).toBeNull();
  });

  it("covers the screen when the back office serves the counter, and turns the keys off", async () => {
    setMetaRow("nav", navStorageText({ ...BUILTIN_NAV, tradeLabel: "Pharmacy", counter: "web" }));
    await show({ online: false });
    expect(screen.getByText(T.webOffline)).toBeInTheDocument();
    const jumped = fireEvent.keyDown(document.body, { key: "/" });
    expect(jumped).toBe(true);
  });
});
