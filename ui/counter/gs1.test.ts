import { describe, expect, it } from "vitest";
import { GROUP_SEPARATOR as GS, KNOWN_AIS, aiFormat, gs1CheckDigit, isSeparatorKey, readGs1, readGs1Date, type Gs1Problem } from "./gs1";

const TODAY = "2026-12-18";

type Read = { gtin: string; expiry: string | null; batch: string | null; serial: string | null };

/** GS1's own examples (the General Specifications and the GS1 DataMatrix guideline) and the cases around them. */
const READS: [label: string, scanned: string, expected: Read][] = [
  [
    "DataMatrix guideline: GTIN, expiry, batch",
    "]d2010950110153000317140704" + "10AB-123",
    { gtin: "09501101530003", expiry: "2014-07-04", batch: "AB-123", serial: null },
  ],
  [
    "DataMatrix guideline: a batch followed by a ship-to GLN",
    "]d2010345312000001117120508" + "10ABCD1234" + GS + "4109501101020917",
    { gtin: "03453120000011", expiry: "2012-05-08", batch: "ABCD1234", serial: null },
  ],
  [
    "General Specifications: GTIN and net weight",
    "]C1" + "0195012345678903" + "3103000123",
    { gtin: "95012345678903", expiry: null, batch: null, serial: null },
  ],
  [
    "a medicine pack: GTIN, serial, expiry, batch",
    "]d2" + "0109501101020917" + "21" + "10" + GS + "17190508" + "10ABCD1234",
    { gtin: "09501101020917", expiry: "2019-05-08", batch: "ABCD1234", serial: "10" },
  ],
  [
    "AI order: batch first, then serial, GTIN and expiry",
    "10LOT7" + GS + "21SN99" + GS + "0109506000134352" + "17281231",
    { gtin: "09506000134352", expiry: "2028-12-31", batch: "LOT7", serial: "SN99" },
  ],
  [
    "no symbology identifier",
    "0109501101530003" + "17270430" + "10B1",
    { gtin: "09501101530003", expiry: "2027-04-30", batch: "B1", serial: null },
  ],
  [
    "GS1-128 and GS1 QR Code identifiers",
    "]Q3" + "0109501101530003" + "10B1",
    { gtin: "09501101530003", expiry: null, batch: "B1", serial: null },
  ],
  [
    "a separator after each fixed-length field too",
    "]d2" + "0109501101530003" + GS + "17270430" + GS + "10B1" + GS + "21S1",
    { gtin: "09501101530003", expiry: "2027-04-30", batch: "B1", serial: "S1" },
  ],
  [
    "the leading FNC1 sent as a separator, and one at the end",
    GS + "0109501101530003" + "10B1" + GS,
    { gtin: "09501101530003", expiry: null, batch: "B1", serial: null },
  ],
  ...(["~", "|", "^"] as const).map((stand): [string, string, Read] => [
    `"${stand}" sent for the separator`,
    "]d2" + "0109501101530003" + "10B1" + stand + "21S1" + stand + "17270430",
    { gtin: "09501101530003", expiry: "2027-04-30", batch: "B1", serial: "S1" },
  ]),
  [
    "day 00 is the month's last day",
    "0109501101530003" + "17270200",
    { gtin: "09501101530003", expiry: "2027-02-28", batch: null, serial: null },
  ],
  [
    "day 00 in a leap year's February",
    "0109501101530003" + "17280200",
    { gtin: "09501101530003", expiry: "2028-02-29", batch: null, serial: null },
  ],
  [
    "a 20-character batch and a 20-character serial",
    "0109501101530003" + "10" + "ABCDEFGHIJ0123456789" + GS + "21" + "abcdefghij-./:;<=>?_",
    { gtin: "09501101530003", expiry: null, batch: "ABCDEFGHIJ0123456789", serial: "abcdefghij-./:;<=>?_" },
  ],
  [
    "no separator after a variable field: the next AI's digits are the field's",
    "0109501101530003" + "10ABC" + "17270430",
    { gtin: "09501101530003", expiry: null, batch: "ABC17270430", serial: null },
  ],
  [
    "other fixed-length fields without separators: production date, variant, trade measure, GLN",
    "0109501101530003" + "11260101" + "2001" + "3102001250" + "4149501101020917" + "10L",
    { gtin: "09501101530003", expiry: null, batch: "L", serial: null },
  ],
  [
    "a national reimbursement number (3-digit AI)",
    "0109501101530003" + "714" + "1234567" + GS + "10L",
    { gtin: "09501101530003", expiry: null, batch: "L", serial: null },
  ],
  [
    "the same AI twice with the same data",
    "0109501101530003" + "10L" + GS + "0109501101530003",
    { gtin: "09501101530003", expiry: null, batch: "L", serial: null },
  ],
];

const NOT_GS1: [label: string, scanned: string, problem: Gs1Problem, ai: string | null, plain?: string][] = [
  ["an EAN-13", "8961234567890", "unknown-ai", null],
  ["an EAN-13 with its own identifier", "]E08961234567890", "not-gs1-symbology", null, "8961234567890"],
  ["plain Code 128", "]C0ABC123", "not-gs1-symbology", null, "ABC123"],
  ["a 13-digit barcode starting 01", "0123456789012", "truncated", "01"],
  ["bad GTIN check digit", "]d2" + "0109501101530004" + "10B1", "bad-check-digit", "01"],
  ["truncated GTIN", "]d2" + "01095011015300", "truncated", "01"],
  ["separator inside the GTIN", "]d2" + "010950110153" + GS + "0003", "truncated", "01"],
  ["truncated expiry", "0109501101530003" + "172704", "truncated", "17"],
  ["empty batch", "0109501101530003" + "10" + GS + "21S", "truncated", "10"],
  ["empty batch at the end", "0109501101530003" + "10", "truncated", "10"],
  ["21-character batch", "0109501101530003" + "10" + "ABCDEFGHIJ01234567890", "too-long", "10"],
  ["a space in the batch", "0109501101530003" + "10AB 12", "bad-character", "10"],
  ["a letter in the expiry", "0109501101530003" + "1727O430", "bad-character", "17"],
  ["month 13", "0109501101530003" + "17271301", "bad-date", "17"],
  ["30 February", "0109501101530003" + "17270230", "bad-date", "17"],
  ["29 February outside a leap year", "0109501101530003" + "17270229", "bad-date", "17"],
  ["unknown AI", "0109501101530003" + "89XYZ", "unknown-ai", null],
  ["a 2-digit start of a 3-digit AI", "0109501101530003" + "23" + "1", "unknown-ai", null],
  ["two separators in a row", "0109501101530003" + "10B1" + GS + GS + "21S", "stray-separator", null],
  ["the same AI with different data", "0109501101530003" + "10L" + GS + "0109501101020917", "conflicting-ai", "01"],
  ["no GTIN", "]d2" + "10LOT7" + GS + "17270430", "no-gtin", null],
  ["an SSCC alone", "]C1" + "00" + "106141412345678908", "no-gtin", null],
  ["an SSCC with a bad check digit", "]C1" + "00" + "106141412345678907", "bad-check-digit", "00"],
  ["only the identifier", "]d2", "empty", null],
  ["a word", "panadol", "unknown-ai", null],
];

describe("reading a GS1 code", () => {
  it.each(READS)("%s", (_label, scanned, expected) => {
    const read = readGs1(scanned, TODAY);
    expect(read.ok ? { gtin: read.code.gtin, expiry: read.code.expiry, batch: read.code.batch, serial: read.code.serial } : read).toEqual(
      expected,
    );
  });

  // `plain` is the code without its symbology identifier unless the row says otherwise.
  it.each(NOT_GS1)("not GS1: %s", (_label, scanned, problem, ai, plain = scanned.replace(/^\](d2|C1|Q3)/, "")) => {
    const read = readGs1(scanned, TODAY);
    expect(read).toMatchObject({ ok: false, problem, ai, plain });
    if (!read.ok) expect(read.detail).not.toBe("");
  });

  it("keeps every element in the code's order, with the symbology identifier", () => {
    const read = readGs1("]d2" + "0109501101530003" + "17270400" + "10AB-123" + GS + "21X" + GS + "7141234567", TODAY);
    expect(read.ok && read.code.elements).toEqual([
      { ai: "01", value: "09501101530003" },
      { ai: "17", value: "270400" },
      { ai: "10", value: "AB-123" },
      { ai: "21", value: "X" },
      { ai: "714", value: "1234567" },
    ]);
    expect(read.ok && read.code.symbology).toBe("]d2");
    expect(read.ok && read.code.expiry).toBe("2027-04-30");
  });
});

describe("GS1 dates and check digits", () => {
  it.each([
    ["the year of today", "261218", "2026-12-18"],
    ["50 years ahead", "760101", "2076-01-01"],
    ["51 years ahead is the last century's", "770101", "1977-01-01"],
    ["49 years back", "260101", "2026-01-01", "2075-06-01"],
    ["50 years back is the next century's", "260101", "2126-01-01", "2076-06-01"],
    ["a century turn", "010300", "2101-03-31", "2095-01-01"],
    ["day 00 in a 30-day month", "270400", "2027-04-30"],
    ["day 32", "270132", null],
    ["month 00", "270001", null],
  ])("%s", (_label, yymmdd, expected, today = TODAY) => {
    expect(readGs1Date(yymmdd, today)).toBe(expected);
  });

  it("computes GS1's mod-10 check digit", () => {
    expect(["0950110153000", "9501234567890", "0345312000001", "0950110102091"].map(gs1CheckDigit)).toEqual([3, 3, 1, 7]);
  });

  it("knows each AI without doubt: none is the start of another", () => {
    for (const a of KNOWN_AIS) {
      expect(KNOWN_AIS.filter((b) => b !== a && b.startsWith(a)), a).toEqual([]);
      expect(a).toMatch(/^[0-9]{2,4}$/);
    }
    expect([aiFormat("01"), aiFormat("17"), aiFormat("10"), aiFormat("21"), aiFormat("3103"), aiFormat("99")]).toEqual([
      { fixed: 14, max: 14 },
      { fixed: 6, max: 6 },
      { fixed: null, max: 20 },
      { fixed: null, max: 20 },
      { fixed: 6, max: 6 },
      { fixed: null, max: 90 },
    ]);
  });
});

describe("the separator as a scanner types it", () => {
  it.each<[string, Parameters<typeof isSeparatorKey>[0], boolean]>([
    ["Ctrl+] on a US layout", { key: "]", code: "BracketRight", ctrlKey: true }, true],
    ["the same key on a German layout", { key: "+", code: "BracketRight", ctrlKey: true }, true],
    ["the same key on a French layout", { key: "$", code: "BracketRight", ctrlKey: true }, true],
    ["Ctrl with a ] typed on another key", { key: "]", code: "Digit9", ctrlKey: true }, true],
    ["the control character itself", { key: GS }, true],
    ["] alone (the start of a symbology identifier)", { key: "]", code: "BracketRight" }, false],
    ["Ctrl+[", { key: "[", code: "BracketLeft", ctrlKey: true }, false],
    ["Cmd+] (the platform's own shortcut)", { key: "]", code: "BracketRight", ctrlKey: true, metaKey: true }, false],
    ["Ctrl+5", { key: "5", code: "Digit5", ctrlKey: true }, false],
    ["AltGr reported as Ctrl+Alt: a person typing ]", { key: "]", code: "Digit9", ctrlKey: true, altKey: true }, false],
    ["AltGr reported as Ctrl+Alt: a person typing ~ on the key", { key: "~", code: "BracketRight", ctrlKey: true, altKey: true }, false],
  ])("%s", (_case, event, expected) => {
    expect(isSeparatorKey(event)).toBe(expected);
  });
});
