// What a receipt puts on paper: the receipt's markup and its print rules, beside a stand-in for
// the counter screen, printed to PDF by WebKitGTK's own print operation on a roll-sized sheet,
// then read back with poppler's pdfinfo and pdftotext. Needs a display (the test run provides
// Xvfb). With HALVO_RECEIPT_PNG_DIR set, also leaves a PNG of each receipt there.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { afterAll, describe, expect, it } from "vitest";
import type { BillLineRow, BillRow } from "../../ui/data/rows";
import { parseBillFormat, type LastSavedBill, type PaperWidth, type ReceiptShop } from "../../ui/counter/receipt/model";
import { ReceiptPage } from "../../ui/counter/receipt/Receipt";
import { expectInOrder } from "./printedText.ts";

const REPO_ROOT = resolve(import.meta.dirname, "../..");
const PRINT_TO_PDF = join(REPO_ROOT, "tests/e2e/receipt-print-to-pdf.py");
const RECEIPT_CSS = readFileSync(join(REPO_ROOT, "ui/counter/receipt/receipt.css"), "utf8");
const PT_PER_MM = 72 / 25.4;

/** Texts of the screen around the receipt; none of them may reach the paper. */
const SCREEN_TEXTS = ["SIDEBAR-ENTRY", "CART-LINE", "PAYMENT-PANEL", "OVERLAY-TEXT"];

const SHOP: ReceiptShop = {
  name: "Shifa Pharmacy",
  address: "12 Mall Road, Lahore",
  phone: "042-1234567",
  drug_licence_no: "DL-778",
  ntn: "1234567-8",
  strn: "32-77-8761-234-55",
  receipt_footer: "Get well soon",
  terms_text: "No returns after 7 days\n\nKeep away from children",
};

function line(n: number, over: Partial<BillLineRow>): BillLineRow {
  return {
    id: `l${n}`,
    bill_id: "b1",
    product_id: `p${n}`,
    product_name: "Panadol 500mg",
    batch_id: `bt${n}`,
    batch_no: "B123",
    qty: 2,
    unit_price_minor: 12_500,
    discount_bps: 0,
    tax_minor: 0,
    line_total_minor: 25_000,
    currency_code: "PKR",
    ...over,
  };
}

const LINES = [
  line(1, {}),
  line(2, {
    product_name: "Amoxicillin+ClavulanatePotassium625mgFilmCoatedTabletsExtraLongName",
    batch_no: "BATCHNUMBER0000000000000042XYZ",
    qty: 1_200,
    unit_price_minor: 123_456,
    line_total_minor: 148_147_200,
  }),
];

const BILL: BillRow = {
  id: "b1",
  org_id: "o1",
  provisional_no: "P-1042",
  party_id: null,
  payment_method: "cash",
  subtotal_minor: 148_172_200,
  discount_minor: 2_200,
  tax_minor: 0,
  total_minor: 148_170_000,
  paid_minor: 148_170_000,
  currency_code: "PKR",
  status: "pending",
  created_at_utc: "2026-03-05T08:07:00.000Z",
  billing_name: "Sara Ahmed",
  notes: "Prescribed by Dr. Khan",
  cash_given_minor: 148_200_000,
  change_minor: 30_000,
};

const SAVED: LastSavedBill = {
  bill: BILL,
  lines: LINES,
  expiryByBatch: { bt1: "2026-12-31", bt2: "2027-01-15" },
  customerName: null,
};

function pageHtml(width: PaperWidth, look: string): string {
  const receipt = renderToStaticMarkup(
    createElement(ReceiptPage, { saved: SAVED, shop: SHOP, format: parseBillFormat(look, "{}"), paperWidth: width }),
  );
  const screen = SCREEN_TEXTS.map((text) => `<div style="font-size:20px">${text}</div>`).join("");
  return `<!doctype html><html><head><meta charset="utf-8"><style>${RECEIPT_CSS}</style></head>
<body><div id="root">${screen}</div><div class="overlay" style="position:fixed;inset:0">OVERLAY-TEXT</div>${receipt}</body></html>`;
}

interface Word {
  xMin: number;
  xMax: number;
  yMax: number;
  text: string;
}

function words(pdf: string): Word[] {
  const xml = execFileSync("pdftotext", ["-bbox", pdf, "-"], { encoding: "utf8" });
  return [...xml.matchAll(/<word xMin="([\d.]+)" yMin="[\d.]+" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)<\/word>/g)].map(
    (m) => ({ xMin: Number(m[1]), xMax: Number(m[2]), yMax: Number(m[3]), text: m[4] }),
  );
}

const work = mkdtempSync(join(tmpdir(), "halvo-receipt-"));
afterAll(() => rmSync(work, { recursive: true, force: true }));

describe("a printed receipt", () => {
  it.each<[string, PaperWidth, string, string[]]>([
    [
      "58 mm classic",
      58,
      "table", // stored table look: a 58 mm roll prints classic
      [
        "SHIFA PHARMACY",
        "12 Mall Road, Lahore",
        "Ph: 042-1234567",
        "DL: DL-778",
        "P-1042",
        "Customer: Sara Ahmed",
        "Remarks: Prescribed by Dr. Khan",
        "Panadol 500mg",
        "B123 12/26",
        "250.00",
        "Subtotal",
        "Discount",
        "- 22.00",
        "TOTAL",
        "PKR 1,481,700.00",
        "Received · Cash",
        "1,482,000.00",
        "Change",
        "300.00",
        "PAID - Thank you!",
        "Terms",
        "• No returns after 7 days",
        "• Keep away from children",
        "Get well soon",
        "Powered by Halvo",
      ],
    ],
    [
      "80 mm table",
      80,
      "table",
      [
        "SHIFA PHARMACY",
        "P-1042",
        "Item",
        "Qty",
        "Rate",
        "Amount",
        "Panadol 500mg",
        "B123 · 12/26",
        "Items 2",
        "Qty 1,202",
        "Discount 22.00",
        "Subtotal",
        "TOTAL",
        "PKR 1,481,700.00",
        "Change",
        "PAID - Thank you!",
        "Powered by Halvo",
      ],
    ],
  ])("%s: only the receipt, at the roll's width, lines in order", (name, width, look, expected) => {
    const html = join(work, `${width}.html`);
    const pdf = join(work, `${width}.pdf`);
    writeFileSync(html, pageHtml(width, look));
    execFileSync("/usr/bin/python3", [PRINT_TO_PDF, html, pdf, String(width)], { stdio: ["ignore", "ignore", "pipe"] });

    const info = execFileSync("pdfinfo", [pdf], { encoding: "utf8" });
    expect(info).toMatch(/^Pages:\s+1$/m);
    const pageWidthPt = Number(/^Page size:\s+([\d.]+) x/m.exec(info)?.[1]);
    expect(pageWidthPt).toBeCloseTo(width * PT_PER_MM, 0);

    const text = execFileSync("pdftotext", ["-layout", pdf, "-"], { encoding: "utf8" });
    for (const screenText of SCREEN_TEXTS) expect(text).not.toContain(screenText);
    expectInOrder(text, expected);

    // The receipt block is 48 / 72 mm wide, centred: nothing may reach past its edges, let alone
    // past the roll's right edge.
    const side = (width - (width === 58 ? 48 : 72)) / 2;
    const all = words(pdf);
    expect(all.length).toBeGreaterThan(20);
    const outside = all.filter((w) => w.xMin < (side - 0.5) * PT_PER_MM || w.xMax > (width - side + 0.5) * PT_PER_MM);
    expect(outside, `${name}: words outside the receipt`).toEqual([]);

    const pngDir = process.env.HALVO_RECEIPT_PNG_DIR;
    if (pngDir) {
      mkdirSync(pngDir, { recursive: true });
      // 203 dpi is a thermal printer's resolution; the picture ends 4 mm below the last line.
      const dpi = 203;
      const bottomPt = Math.max(...all.map((w) => w.yMax)) + 4 * PT_PER_MM;
      const height = String(Math.ceil((bottomPt / 72) * dpi));
      const out = join(pngDir, `receipt-${width}mm-${look}`);
      execFileSync("pdftoppm", ["-png", "-r", String(dpi), "-singlefile", "-x", "0", "-y", "0", "-W", "2000", "-H", height, pdf, out]);
    }
  });
});
