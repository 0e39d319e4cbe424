import { render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { BillLineRow, BillRow } from "../../data/rows";
import { DEFAULT_BILL_FORMAT, parseBillFormat, type BillFormat, type LastSavedBill, type ReceiptShop } from "./model";
import { AUTO_PRINT_DELAY_MS, KEYS_STILL_MS, keyClock, printAfterSave, printReceipt } from "./print";
import { Receipt, RECEIPT_ROOT_CLASS } from "./Receipt";

const SHOP: ReceiptShop = {
  name: "Shifa Pharmacy",
  address: "12 Mall Road",
  phone: "042-1234567",
  drug_licence_no: "DL-778",
  ntn: null,
  strn: "S-55",
  receipt_footer: "Get well soon",
  terms_text: "No returns\n\nKeep cool",
};

const BILL: BillRow = {
  id: "b1",
  org_id: "o1",
  provisional_no: "P-17",
  party_id: null,
  payment_method: "cash",
  subtotal_minor: 160_000,
  discount_minor: 10_000,
  tax_minor: 0,
  total_minor: 150_000,
  paid_minor: 150_000,
  currency_code: "PKR",
  status: "pending",
  created_at_utc: "2026-03-05T08:07:00.000Z",
  billing_name: "Sara",
  notes: "Prescribed by Dr. Khan",
  cash_given_minor: 200_000,
  change_minor: 50_000,
};

const LINES: BillLineRow[] = [
  {
    id: "l1",
    bill_id: "b1",
    product_id: "p1",
    product_name: "Panadol 500mg",
    batch_id: "bt1",
    batch_no: "B123",
    qty: 2,
    unit_price_minor: 80_000,
    discount_bps: 0,
    tax_minor: 0,
    line_total_minor: 160_000,
    currency_code: "PKR",
  },
];

const SAVED: LastSavedBill = { bill: BILL, lines: LINES, expiryByBatch: { bt1: "2026-12-31" }, customerName: null };
const TABLE: BillFormat = parseBillFormat("table", "{}");

/** The receipt's texts in document order, one per element that holds text of its own. */
function receiptTexts(): string[] {
  const root = document.body.querySelector(`.${RECEIPT_ROOT_CLASS}`);
  if (!root) return [];
  const texts: string[] = [];
  root.querySelectorAll("*").forEach((el) => {
    const own = [...el.childNodes]
      .filter((n) => n.nodeType === Node.TEXT_NODE)
      .map((n) => n.textContent)
      .join("");
    if (own.trim() !== "") texts.push(own);
  });
  return texts;
}

describe("Receipt", () => {
  it("sits directly in the body, outside the screen's tree, and holds nothing before the first save", () => {
    const { container } = render(<Receipt saved={null} shop={SHOP} format={DEFAULT_BILL_FORMAT} paperWidth={80} />);
    const root = document.body.querySelector(`:scope > .${RECEIPT_ROOT_CLASS}`);
    expect(root).not.toBeNull();
    expect(container.contains(root)).toBe(false);
    expect(root?.textContent).toBe("");
  });

  it.each<[string, BillFormat, 58 | 80, string[]]>([
    [
      "classic on 58 mm",
      DEFAULT_BILL_FORMAT,
      58,
      [
        "Shifa Pharmacy",
        "12 Mall Road",
        "Ph: 042-1234567",
        "DL: DL-778 · STRN: S-55",
        "P-17",
        "Customer: Sara",
        "Remarks: Prescribed by Dr. Khan",
        "Panadol 500mg",
        "B123 12/26  2 × 800.00",
        "1,600.00",
        "Items 1 · Qty 2",
        "Subtotal 1,600.00",
        "Discount",
        "- 100.00",
        "TOTAL",
        "PKR 1,500.00",
        "Received · Cash",
        "2,000.00",
        "Change",
        "500.00",
        "PAID - Thank you!",
        "Terms",
        "• No returns",
        "• Keep cool",
        "Get well soon",
        "Powered by Halvo",
      ],
    ],
    [
      "the table look is printed classic on 58 mm",
      TABLE,
      58,
      ["Shifa Pharmacy", "12 Mall Road", "Ph: 042-1234567", "DL: DL-778 · STRN: S-55", "P-17", "Customer: Sara"],
    ],
    [
      "table on 80 mm",
      TABLE,
      80,
      [
        "Shifa Pharmacy",
        "12 Mall Road",
        "Ph: 042-1234567",
        "DL: DL-778 · STRN: S-55",
        "P-17",
        "Customer: Sara",
        "Remarks: Prescribed by Dr. Khan",
        "Item",
        "Qty",
        "Rate",
        "Amount",
        "Panadol 500mg",
        "B123 · 12/26",
        "2",
        "800.00",
        "1,600.00",
        "Items 1",
        "Qty 2",
        "Discount 100.00",
        "Subtotal",
        "1,600.00",
        "Discount",
        "100.00",
        "TOTAL",
        "PKR 1,500.00",
        "Received · Cash",
        "2,000.00",
        "Change",
        "500.00",
        "PAID - Thank you!",
        "Terms",
        "• No returns",
        "• Keep cool",
        "Get well soon",
        "Powered by Halvo",
      ],
    ],
  ])("%s reads top to bottom", (_case, format, width, expectedStart) => {
    render(<Receipt saved={SAVED} shop={SHOP} format={format} paperWidth={width} />);
    const texts = receiptTexts().filter((t) => !/\d{2}-\w{3}-\d{4}/.test(t)); // the time has its own test
    expect(texts.slice(0, expectedStart.length)).toEqual(expectedStart);
    const section = document.body.querySelector(".receipt");
    expect(section?.getAttribute("data-look")).toBe(format.look === "table" && width === 80 ? "table" : "classic");
    expect(section?.getAttribute("data-paper")).toBe(String(width));
  });

  it("follows a change of paper width at once", () => {
    const view = render(<Receipt saved={SAVED} shop={SHOP} format={TABLE} paperWidth={80} />);
    expect(document.body.querySelector(".receipt")?.getAttribute("data-look")).toBe("table");
    view.rerender(<Receipt saved={SAVED} shop={SHOP} format={TABLE} paperWidth={58} />);
    expect(document.body.querySelector(".receipt")?.getAttribute("data-look")).toBe("classic");
    expect(document.body.querySelector(`.${RECEIPT_ROOT_CLASS}`)?.getAttribute("data-paper")).toBe("58");
    view.unmount();
    expect(document.body.querySelector(`.${RECEIPT_ROOT_CLASS}`)).toBeNull();
  });
});

describe("printReceipt", () => {
  it.each<[string, () => Promise<unknown>, boolean]>([
    ["the shell prints", async () => null, false],
    ["the shell refuses: the page's own print", async () => Promise.reject("print_page is not available"), true],
  ])("%s", async (_case, printPage, fellBack) => {
    const pagePrint = vi.fn();
    const log = vi.fn();
    await printReceipt({ printPage, pagePrint, log });
    expect(pagePrint).toHaveBeenCalledTimes(fellBack ? 1 : 0);
    expect(log).toHaveBeenCalledTimes(fellBack ? 1 : 0);
  });
});

describe("printAfterSave", () => {
  it.each<[string, boolean, number]>([
    ["prints 100 ms after the save", false, 1],
    ["a cancel before then prints nothing", true, 0],
  ])("%s", (_case, cancel, prints) => {
    vi.useFakeTimers();
    try {
      const print = vi.fn(async () => undefined);
      const stop = printAfterSave(print);
      vi.advanceTimersByTime(AUTO_PRINT_DELAY_MS - 1);
      expect(print).not.toHaveBeenCalled();
      if (cancel) stop();
      vi.advanceTimersByTime(1);
      expect(print).toHaveBeenCalledTimes(prints);
      expect(AUTO_PRINT_DELAY_MS).toBe(100);
    } finally {
      vi.useRealTimers();
    }
  });

  // While the cashier types, the print starts just after a key has been handled, in the gap before
  // the next: a key typed while WebKit lays the page out for paper would leave the caret behind.
  // [case, keys (ms after the save, and whether a box took the key in), when the print starts]
  it.each<[string, [number, boolean][], number]>([
    ["a key long before: at once", [[-200, true]], AUTO_PRINT_DELAY_MS],
    ["typing: just after the next key a box took in", [[60, true], [170, true], [280, true]], 170],
    ["keys no box took in (F9, an arrow): at once", [[60, false], [90, false]], AUTO_PRINT_DELAY_MS],
    ["typing that stops: once the boxes have been still", [[60, true]], 60 + KEYS_STILL_MS],
  ])("%s", (_case, keys, startsAt) => {
    vi.useFakeTimers();
    const box = document.createElement("input");
    document.body.append(box);
    try {
      const t0 = Date.now();
      const clock = () => Date.now() - t0;
      keyClock.now = clock;
      const printed: number[] = [];
      const print = vi.fn(async () => void printed.push(clock()));
      const press = (takenIn: boolean) => {
        box.dispatchEvent(new KeyboardEvent("keydown", { key: "a", bubbles: true }));
        if (takenIn) box.dispatchEvent(new Event("input", { bubbles: true }));
      };
      vi.setSystemTime(t0 - 200);
      for (const [, takenIn] of keys.filter(([ms]) => ms < 0)) press(takenIn);
      vi.setSystemTime(t0);
      const stop = printAfterSave(print, document);
      for (const [ms, takenIn] of keys.filter(([ms]) => ms >= 0)) {
        vi.advanceTimersByTime(ms - clock());
        press(takenIn);
      }
      vi.advanceTimersByTime(1_000);
      expect(printed).toEqual([startsAt]);
      stop();
    } finally {
      keyClock.now = () => performance.now();
      keyClock.lastInputAt = -Infinity;
      box.remove();
      vi.useRealTimers();
    }
  });
});
