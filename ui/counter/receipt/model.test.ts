import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { BillLineRow, BillRow } from "../../data/rows";
import {
  batchLabel,
  buildReceiptModel,
  DEFAULT_BILL_FORMAT,
  effectiveLook,
  parseBillFormat,
  receiptHeaderLines,
  receiptTimeText,
  SHOW_KEYS,
  tableBatchLabel,
  type BillFormat,
  type HeaderDetails,
  type LastSavedBill,
  type ReceiptModel,
  type ReceiptShop,
  type ShowKey,
} from "./model";

const SHOP: ReceiptShop = {
  name: "Shifa Pharmacy",
  address: "12 Mall Road, Lahore",
  phone: "042-1234567",
  drug_licence_no: "DL-778",
  ntn: "1234567-8",
  strn: "32-77-8761-234-55",
  receipt_footer: "Get well soon",
  terms_text: "No returns after 7 days\nKeep medicines away from children",
};

function bill(over: Partial<BillRow> = {}): BillRow {
  return {
    id: "b1",
    org_id: "o1",
    provisional_no: "P-17",
    party_id: null,
    payment_method: "cash",
    subtotal_minor: 150_000,
    discount_minor: 0,
    tax_minor: 0,
    total_minor: 150_000,
    paid_minor: 150_000,
    currency_code: "PKR",
    status: "pending",
    created_at_utc: "2026-03-05T08:07:00.000Z",
    billing_name: null,
    notes: null,
    cash_given_minor: null,
    change_minor: null,
    ...over,
  };
}

function line(over: Partial<BillLineRow> = {}): BillLineRow {
  return {
    id: "l1",
    bill_id: "b1",
    product_id: "p1",
    product_name: "Panadol 500mg",
    batch_id: "bt1",
    batch_no: "B123",
    qty: 2,
    unit_price_minor: 75_000,
    discount_bps: 0,
    tax_minor: 0,
    line_total_minor: 150_000,
    currency_code: "PKR",
    ...over,
  };
}

function saved(billOver: Partial<BillRow> = {}, lines = [line()], customerName: string | null = null): LastSavedBill {
  return { bill: bill(billOver), lines, expiryByBatch: { bt1: "2026-12-31", bt2: "2027-01-15T00:00:00Z" }, customerName };
}

function formatWithout(...off: ShowKey[]): BillFormat {
  return parseBillFormat("classic", JSON.stringify(Object.fromEntries(off.map((key) => [key, false]))));
}

const allOn = DEFAULT_BILL_FORMAT;

describe("parseBillFormat", () => {
  it.each<[string, string | null, string | null, "classic" | "table", ShowKey[]]>([
    ["table look, all on", "table", '{"shop_phone":true}', "table", []],
    ["anything but exactly table is classic", "Table", "{}", "classic", []],
    ["empty look is classic", "", null, "classic", []],
    ["only false turns a field off", "classic", '{"shop_address":0,"shop_phone":false,"tot_tax":"false","foot_note":null}', "classic", ["shop_phone"]],
    ["invalid JSON turns every field on", "table", '{"shop_phone":false', "table", []],
    ["an array turns every field on", "classic", '[{"shop_phone":false}]', "classic", []],
    ["a JSON text that is not an object turns every field on", "classic", '"shop_phone"', "classic", []],
    ["JSON null turns every field on", "classic", "null", "classic", []],
    ["unknown keys are ignored", "classic", '{"logo":false,"foot_terms":false}', "classic", ["foot_terms"]],
  ])("%s", (_case, look, show, expectedLook, off) => {
    const format = parseBillFormat(look, show);
    expect(format.look).toBe(expectedLook);
    for (const key of SHOW_KEYS) expect([key, format.show[key]]).toEqual([key, !off.includes(key)]);
  });

  it.each<[BillFormat["look"], 58 | 80, BillFormat["look"]]>([
    ["table", 58, "classic"],
    ["table", 80, "table"],
    ["classic", 80, "classic"],
    ["classic", 58, "classic"],
  ])("the %s look on %i mm paper prints %s", (look, width, printed) => {
    expect(effectiveLook({ ...allOn, look }, width)).toBe(printed);
  });
});

describe("receiptHeaderLines", () => {
  const none: HeaderDetails = { address: null, phone: null, drug_licence_no: null, ntn: null, strn: null };
  it.each<[string, Partial<HeaderDetails>, string[]]>([
    [
      "every field",
      { address: " 12 Mall Road ", phone: "042-1", drug_licence_no: "DL-1", ntn: "N-1", strn: "S-1" },
      ["12 Mall Road", "Ph: 042-1", "DL: DL-1 · NTN: N-1 · STRN: S-1"],
    ],
    ["licence and STRN without NTN", { drug_licence_no: "DL-1", ntn: "  ", strn: "S-1" }, ["DL: DL-1 · STRN: S-1"]],
    ["only the NTN", { ntn: "N-1" }, ["NTN: N-1"]],
    ["blank address and phone are missing", { address: "   ", phone: "" }, []],
    ["nothing", {}, []],
  ])("%s", (_case, fields, expected) => {
    expect(receiptHeaderLines({ ...none, ...fields })).toEqual(expected);
  });
});

describe("batchLabel", () => {
  it.each<[string | null, string | null | undefined, string | null]>([
    ["B123", "2026-12-31", "B123 12/26"],
    [" B123 ", "2027-01-15T00:00:00Z", "B123 01/27"],
    ["B123", "31-12-2026", "B123"],
    ["B123", "2026-1-5", "B123"],
    ["B123", undefined, "B123"],
    ["   ", "2026-12-31", null],
    [null, "2026-12-31", null],
  ])("%j expiring %j gives %j", (batch, expiry, expected) => {
    expect(batchLabel(batch, expiry)).toBe(expected);
  });

  it.each([
    ["B123 12/26", "B123 · 12/26"],
    ["B123", "B123"],
    ["LOT 7", "LOT 7"],
  ])("the table look writes %j as %j", (label, expected) => {
    expect(tableBatchLabel(label)).toBe(expected);
  });
});

describe("buildReceiptModel", () => {
  type Case = [string, LastSavedBill, ReceiptShop | null, BillFormat, Partial<ReceiptModel>, (keyof ReceiptModel)[]];
  const cashWithChange = saved({ cash_given_minor: 200_000, change_minor: 50_000 });

  it.each<Case>([
    [
      "cash with change, every toggle on",
      cashWithChange,
      SHOP,
      allOn,
      {
        received: { label: "Received · Cash", value: "2,000.00" },
        change: "500.00",
        status: "PAID - Thank you!",
        total: "PKR 1,500.00",
      },
      [],
    ],
    [
      "cash with change, cash given off",
      cashWithChange,
      SHOP,
      formatWithout("tot_cash_given"),
      { received: { label: "Received · Cash", value: "1,500.00" } },
      ["change"],
    ],
    [
      "cash with change, method off",
      cashWithChange,
      SHOP,
      formatWithout("tot_method"),
      { received: { label: "Received", value: "2,000.00" }, change: "500.00" },
      [],
    ],
    [
      "exact cash",
      saved({ cash_given_minor: 150_000, change_minor: 0 }),
      SHOP,
      allOn,
      { received: { label: "Received · Cash", value: "1,500.00" }, status: "PAID - Thank you!" },
      ["change"],
    ],
    [
      "card",
      saved({ payment_method: "card" }),
      SHOP,
      allOn,
      { received: { label: "Received · Card", value: "1,500.00" } },
      ["change"],
    ],
    [
      "bank transfer has its label",
      saved({ payment_method: "bank_transfer" }),
      SHOP,
      allOn,
      { received: { label: "Received · Bank transfer", value: "1,500.00" } },
      [],
    ],
    [
      "credit: no received row, the customer's name from the context",
      saved({ payment_method: "other", paid_minor: 0, party_id: "c1" }, [line()], "Ahmed Ali"),
      SHOP,
      allOn,
      { status: "CREDIT", customer: "Ahmed Ali" },
      ["received", "change"],
    ],
    [
      "credit with customer name off",
      saved({ payment_method: "other", paid_minor: 0, party_id: "c1" }, [line()], "Ahmed Ali"),
      SHOP,
      formatWithout("cust_name"),
      { status: "CREDIT" },
      ["customer", "received"],
    ],
    [
      "partial payment",
      saved({ paid_minor: 100_000, payment_method: "cash", cash_given_minor: 100_000, change_minor: 0 }),
      SHOP,
      allOn,
      { status: "PARTIAL PAYMENT", received: { label: "Received · Cash", value: "1,000.00" } },
      ["change"],
    ],
    [
      "a total of 0 is paid",
      saved({ subtotal_minor: 500, discount_minor: 500, total_minor: 0, paid_minor: 0 }),
      SHOP,
      allOn,
      { status: "PAID - Thank you!", discount: "5.00", total: "PKR 0.00" },
      ["received", "change"],
    ],
    [
      "discount and tax rows",
      saved({ subtotal_minor: 160_000, discount_minor: 10_000, tax_minor: 1_234 }),
      SHOP,
      allOn,
      { subtotal: "1,600.00", discount: "100.00", tax: "12.34" },
      [],
    ],
    [
      "discount and tax toggled off",
      saved({ subtotal_minor: 160_000, discount_minor: 10_000, tax_minor: 1_234 }),
      SHOP,
      formatWithout("tot_discount", "tot_tax"),
      {},
      ["discount", "tax"],
    ],
    [
      "the bill's name wins over the context's; notes without a toggle",
      saved({ billing_name: "Walk-in Sara", notes: "Prescribed by Dr. Khan" }, [line()], "Other"),
      SHOP,
      formatWithout("cust_name", "foot_note"),
      { notes: "Prescribed by Dr. Khan" },
      ["customer", "footer"],
    ],
    [
      "a footer of spaces prints the default",
      saved(),
      { ...SHOP, receipt_footer: "   " },
      allOn,
      { footer: "Thank you for your business" },
      [],
    ],
    [
      "footer off: no footer at all",
      saved(),
      SHOP,
      formatWithout("foot_note"),
      {},
      ["footer"],
    ],
    [
      "terms with blank lines",
      saved(),
      { ...SHOP, terms_text: "\n  First term  \r\n\n   \nSecond term\n" },
      allOn,
      { terms: ["First term", "Second term"] },
      [],
    ],
    [
      "terms off",
      saved(),
      SHOP,
      formatWithout("foot_terms"),
      { terms: [] },
      [],
    ],
    [
      "heading fields toggled off",
      saved(),
      SHOP,
      formatWithout("shop_address", "shop_phone", "shop_tax_ids"),
      { headerLines: ["DL: DL-778"] },
      [],
    ],
    [
      "licence off keeps the tax ids",
      saved(),
      SHOP,
      formatWithout("shop_licence"),
      { headerLines: ["12 Mall Road, Lahore", "Ph: 042-1234567", "NTN: 1234567-8 · STRN: 32-77-8761-234-55"] },
      [],
    ],
    [
      "no shop row: no heading lines, the default footer",
      saved(),
      null,
      allOn,
      { headerLines: [], terms: [], footer: "Thank you for your business" },
      [],
    ],
  ])("%s", (_case, input, shop, format, expected, absent) => {
    const model = buildReceiptModel(input, shop, format);
    expect(model).toMatchObject(expected);
    for (const key of absent) expect(model, key).not.toHaveProperty(key);
  });

  it("lists batch lines in order with counts, labels and amounts", () => {
    const lines = [
      line({ product_name: "Panadol 500mg", batch_id: "bt1", batch_no: "B123", qty: 1_200, unit_price_minor: 1_250, line_total_minor: 1_500_000 }),
      line({ id: "l2", product_name: "Panadol 500mg", batch_id: "bt2", batch_no: " LOT-9 ", qty: 3, unit_price_minor: 1_250, line_total_minor: 3_750 }),
      line({ id: "l3", product_name: "Cotton", batch_id: "bt3", batch_no: "", qty: 1, unit_price_minor: 99, line_total_minor: 99 }),
      line({ id: "l4", product_name: "Syrup", batch_id: "unknown", batch_no: "S1", qty: 1, unit_price_minor: 100, line_total_minor: 100 }),
    ];
    const model = buildReceiptModel(saved({}, lines), SHOP, allOn);
    expect(model.lines).toEqual([
      { name: "Panadol 500mg", batch: "B123 12/26", qty: "1,200", rate: "12.50", amount: "15,000.00" },
      { name: "Panadol 500mg", batch: "LOT-9 01/27", qty: "3", rate: "12.50", amount: "37.50" },
      { name: "Cotton", qty: "1", rate: "0.99", amount: "0.99" },
      { name: "Syrup", batch: "S1", qty: "1", rate: "1.00", amount: "1.00" },
    ]);
    expect(model.itemCount).toBe("4");
    expect(model.qtyTotal).toBe("1,205");
    expect(buildReceiptModel(saved({}, lines), SHOP, formatWithout("item_batch")).lines.map((l) => l.batch)).toEqual([
      undefined,
      undefined,
      undefined,
      undefined,
    ]);
  });

  it("keeps the bill's own currency in the total", () => {
    expect(buildReceiptModel(saved({ currency_code: "USD", total_minor: 5 }), SHOP, allOn).total).toBe("USD 0.05");
  });
});

describe("receiptTimeText in the device's time zone", () => {
  const zone = process.env.TZ;
  beforeAll(() => {
    process.env.TZ = "Asia/Karachi"; // UTC+5, no daylight saving
  });
  afterAll(() => {
    process.env.TZ = zone;
  });

  it.each([
    ["2026-03-05T08:07:00.000Z", "05-Mar-2026 01:07 pm"],
    ["2026-03-04T19:07:00.000Z", "05-Mar-2026 12:07 am"],
    ["2026-03-05T07:00:00.000Z", "05-Mar-2026 12:00 pm"],
    ["2026-09-30T18:59:59.999Z", "30-Sep-2026 11:59 pm"],
    ["2026-12-31T19:00:00.000Z", "01-Jan-2027 12:00 am"],
    ["not a time", "not a time"],
  ])("%s reads %s", (iso, expected) => {
    expect(receiptTimeText(iso)).toBe(expected);
  });
});
