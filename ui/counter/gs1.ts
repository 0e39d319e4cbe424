// Reading a GS1 code as a scanner hands it over: the element strings of a medicine pack's GS1
// DataMatrix (or a GS1-128 or GS1 QR code), each an application identifier (AI) followed by its
// data: (01) the GTIN, (17) the expiry, (10) the batch, (21) the serial, and so on.
//
// What a keyboard-wedge scanner types for such a code:
// - optionally a symbology identifier first: "]d2" GS1 DataMatrix, "]C1" GS1-128, "]Q3" GS1 QR
//   Code, "]e0" GS1 DataBar, "]J1" GS1 DotCode. Any other identifier ("]E0" EAN-13, "]C0" plain
//   Code 128, ...) marks a symbol that holds no GS1 data: not GS1, and the code without its
//   identifier is what the ordinary barcode rule should look up;
// - the element strings, with the group separator (ASCII 29) after a field of variable length
//   that is followed by another. Scanners are often set to send a printable stand-in instead; we
//   take "~", "|" and "^", which lie outside the characters a GS1 field may hold, so reading them
//   as separators never changes a field. A separator at the very start (the symbol's leading
//   FNC1 sent as ASCII 29) and one at the very end are ignored.
//
// A field of fixed length (the GTIN, a date, a GLN, ...) ends after its length whether a
// separator follows or not; a field of variable length ends at a separator or at the end of the
// code. Every field is checked against its AI's format: its characters, its length, the check
// digit of a GTIN, SSCC or GLN, the date of a date field. A code that breaks any of these, that
// holds an AI this table does not know, gives one AI two different values or carries no GTIN is
// not GS1, with the reason: it is never half read.

/** The group separator, ASCII 29: ends a field of variable length. */
export const GROUP_SEPARATOR = "\u001d";

/** Printable characters scanners are commonly set to send for the group separator. */
export const SEPARATOR_STAND_INS = ["~", "|", "^"] as const;

/** Symbology identifiers of the symbols that carry GS1 element strings. */
export const GS1_SYMBOLOGY_IDS = ["]d2", "]C1", "]Q3", "]e0", "]J1"] as const;

/** A symbology identifier: "]", the symbology's letter, a modifier character. */
const SYMBOLOGY_ID = /^\][A-Za-z][0-9A-Za-z]/;

/** GS1's character set 82: the characters a field of letters may hold. */
const CSET82 = /^[!"%&'()*+,\-./0-9:;<=>?A-Z_a-z]*$/;
const DIGITS = /^[0-9]*$/;

// ---------------------------------------------------------------------------------------------
// The AIs: each AI's data as a list of parts, written "N14c" (14 digits with a check digit),
// "N6d" (a date YYMMDD), "N..8" (1 to 8 digits), "X..20" (1 to 20 characters of set 82),
// "N6..12" (6 to 12 digits). Every part but the last has a fixed length.

interface Part {
  digits: boolean;
  min: number;
  max: number;
  check: boolean;
  date: boolean;
}

interface AiFormat {
  parts: Part[];
  /** The data's length when every part has a fixed length, else null. */
  fixed: number | null;
}

function parsePart(text: string): Part {
  const m = /^([NX])(\d*)(\.\.(\d+))?([cd]?)$/.exec(text);
  if (m === null) throw new Error(`bad AI format part ${text}`);
  const min = m[2] === "" ? 1 : Number(m[2]);
  const max = m[3] === undefined ? min : Number(m[4]);
  return { digits: m[1] === "N", min, max, check: m[5] === "c", date: m[5] === "d" };
}

function format(text: string): AiFormat {
  const parts = text.split(" ").map(parsePart);
  const fixed = parts.every((p) => p.min === p.max) ? parts.reduce((sum, p) => sum + p.max, 0) : null;
  return { parts, fixed };
}

/** AI → format. Ranges such as 310n are listed one AI at a time below. */
const AI_TABLE: Record<string, string> = {
  "00": "N18c", // SSCC
  "01": "N14c", // GTIN
  "02": "N14c", // GTIN of contained trade items
  "03": "N14c", // GTIN of a made-to-order item
  "10": "X..20", // batch or lot
  "11": "N6d", // production date
  "12": "N6d", // due date
  "13": "N6d", // packaging date
  "15": "N6d", // best before
  "16": "N6d", // sell by
  "17": "N6d", // expiry
  "20": "N2", // variant
  "21": "X..20", // serial number
  "22": "X..20", // consumer product variant
  "235": "X..28",
  "240": "X..30",
  "241": "X..30",
  "242": "N..6",
  "243": "X..20",
  "250": "X..30",
  "251": "X..30",
  "253": "N13c X..17",
  "254": "X..20",
  "255": "N13c N..12",
  "30": "N..8", // variable count
  "37": "N..8", // count of trade items
  "400": "X..30",
  "401": "X..30",
  "402": "N17c",
  "403": "X..30",
  "410": "N13c",
  "411": "N13c",
  "412": "N13c",
  "413": "N13c",
  "414": "N13c",
  "415": "N13c",
  "416": "N13c",
  "417": "N13c",
  "420": "X..20",
  "421": "N3 X..9",
  "422": "N3",
  "423": "N3 N..12",
  "424": "N3",
  "425": "N3 N..12",
  "426": "N3",
  "427": "X..3",
  "7001": "N13",
  "7002": "X..30",
  "7003": "N10",
  "7004": "N..4",
  "7005": "X..12",
  "7006": "N6d",
  "7007": "N6..12",
  "7008": "X..3",
  "7009": "X..10",
  "7010": "X..2",
  "7011": "N..10",
  "7020": "X..20",
  "7021": "X..20",
  "7022": "X..20",
  "7023": "X..30",
  "710": "X..20", // national healthcare reimbursement numbers: Germany
  "711": "X..20", // France
  "712": "X..20", // Spain
  "713": "X..20", // Brazil
  "714": "X..20", // Portugal
  "715": "X..20", // United States
  "716": "X..20", // Italy
  "7240": "X..20",
  "8001": "N14",
  "8002": "X..20",
  "8003": "N14c X..16",
  "8004": "X..30",
  "8005": "N6",
  "8006": "N14c N4",
  "8007": "X..34",
  "8008": "N8 N..4",
  "8009": "X..50",
  "8010": "X..30",
  "8011": "N..12",
  "8012": "X..20",
  "8013": "X..25",
  "8017": "N18c",
  "8018": "N18c",
  "8019": "N..10",
  "8020": "X..25",
  "8026": "N14c N4",
  "8110": "X..70",
  "8111": "N4",
  "8112": "X..70",
  "8200": "X..70",
  "90": "X..30",
};
// Trade measures (net weight, length, area, volume, ... with the decimal point's place as the
// last digit) and amounts.
for (const head of ["310", "311", "312", "313", "314", "315", "316", "320", "321", "322", "323", "324", "325", "326", "327",
  "328", "329", "330", "331", "332", "333", "334", "335", "336", "337", "340", "341", "342", "343", "344", "345", "346", "347",
  "348", "349", "350", "351", "352", "353", "354", "355", "356", "357", "360", "361", "362", "363", "364", "365", "366",
  "367", "368", "369"]) {
  for (let d = 0; d <= 9; d++) AI_TABLE[`${head}${d}`] = "N6";
}
for (let d = 0; d <= 9; d++) {
  AI_TABLE[`390${d}`] = "N..15";
  AI_TABLE[`391${d}`] = "N3 N..15";
  AI_TABLE[`392${d}`] = "N..15";
  AI_TABLE[`393${d}`] = "N3 N..15";
  AI_TABLE[`703${d}`] = "N3 X..27"; // approval number of a processor, by country
}
for (let d = 0; d <= 3; d++) AI_TABLE[`394${d}`] = "N4";
for (let d = 0; d <= 5; d++) AI_TABLE[`395${d}`] = "N6";
for (let d = 1; d <= 9; d++) AI_TABLE[`9${d}`] = "X..90"; // company internal information

const FORMATS: ReadonlyMap<string, AiFormat> = new Map(Object.entries(AI_TABLE).map(([ai, f]) => [ai, format(f)]));

/** The AIs this reader knows (no AI is the start of another, so an AI is read without doubt). */
export const KNOWN_AIS: readonly string[] = [...FORMATS.keys()];

/** The format of an AI: its fixed data length (null when variable) and its longest data. */
export function aiFormat(ai: string): { fixed: number | null; max: number } | null {
  const f = FORMATS.get(ai);
  return f === undefined ? null : { fixed: f.fixed, max: f.parts.reduce((sum, p) => sum + p.max, 0) };
}

// ---------------------------------------------------------------------------------------------
// Checks

/** GS1's mod-10 check digit of the digits before it (weights 3, 1, 3, ... from the right). */
export function gs1CheckDigit(body: string): number {
  let sum = 0;
  let weight = 3;
  for (let i = body.length - 1; i >= 0; i--) {
    sum += (body.charCodeAt(i) - 48) * weight;
    weight = 4 - weight;
  }
  return (10 - (sum % 10)) % 10;
}

/** Whether a string of digits ends with its right check digit. */
export function hasValidCheckDigit(digits: string): boolean {
  return digits.length >= 2 && DIGITS.test(digits) && gs1CheckDigit(digits.slice(0, -1)) === Number(digits.at(-1));
}

function daysInMonth(year: number, month: number): number {
  return new Date(Date.UTC(year, month, 0)).getUTCDate();
}

/**
 * A YYMMDD date as YYYY-MM-DD, or null when it is not a date. The century is GS1's: the year lies
 * within 49 years before and 50 years after the year of `today`. Day 00 stands for the month's
 * last day.
 */
export function readGs1Date(yymmdd: string, today: string): string | null {
  if (!/^[0-9]{6}$/.test(yymmdd)) return null;
  const yy = Number(yymmdd.slice(0, 2));
  const month = Number(yymmdd.slice(2, 4));
  const day = Number(yymmdd.slice(4, 6));
  const thisYear = Number(today.slice(0, 4));
  const century = Math.floor(thisYear / 100) * 100;
  const diff = yy - (thisYear % 100);
  const year = century + yy + (diff >= 51 ? -100 : diff <= -50 ? 100 : 0);
  if (month < 1 || month > 12) return null;
  const last = daysInMonth(year, month);
  if (day > last) return null;
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${String(year).padStart(4, "0")}-${pad(month)}-${pad(day === 0 ? last : day)}`;
}

// ---------------------------------------------------------------------------------------------
// Reading

export interface Gs1Element {
  ai: string;
  value: string;
}

export interface Gs1Code {
  /** (01), 14 digits. */
  gtin: string;
  /** (17) as YYYY-MM-DD (day 00 read as the month's last day), or null when the code has none. */
  expiry: string | null;
  /** (10), or null. */
  batch: string | null;
  /** (21), or null. */
  serial: string | null;
  /** Every element in the order of the code. */
  elements: Gs1Element[];
  /** The symbology identifier the scanner sent, or null. */
  symbology: string | null;
}

export type Gs1Problem =
  | "empty"
  | "not-gs1-symbology"
  | "unknown-ai"
  | "truncated"
  | "too-long"
  | "bad-character"
  | "bad-check-digit"
  | "bad-date"
  | "stray-separator"
  | "conflicting-ai"
  | "no-gtin";

export type Gs1Read =
  | { ok: true; code: Gs1Code }
  | {
      ok: false;
      problem: Gs1Problem;
      /** The AI the problem is in, when there is one. */
      ai: string | null;
      /** The reason in words, for the diagnostic log. */
      detail: string;
      /** The code without a symbology identifier: what the ordinary barcode rule looks up. */
      plain: string;
    };

const STAND_IN = new RegExp(`[${SEPARATOR_STAND_INS.map((c) => `\\${c}`).join("")}]`, "g");

/** Whether a scanned code holds a group separator or one of its stand-ins. */
export function hasSeparator(code: string): boolean {
  return code.includes(GROUP_SEPARATOR) || SEPARATOR_STAND_INS.some((c) => code.includes(c));
}

/** The code with a leading symbology identifier removed. */
export function withoutSymbologyId(code: string): string {
  return SYMBOLOGY_ID.test(code) ? code.slice(3) : code;
}

function checkPart(part: Part, value: string, today: string): Gs1Problem | null {
  if (value.length < part.min) return "truncated";
  if (value.length > part.max) return "too-long";
  if (!(part.digits ? DIGITS : CSET82).test(value)) return "bad-character";
  if (part.check && !hasValidCheckDigit(value)) return "bad-check-digit";
  if (part.date && readGs1Date(value, today) === null) return "bad-date";
  return null;
}

/** Checks a field's data against its AI's format: the first problem, or null. */
function checkField(f: AiFormat, value: string, today: string): Gs1Problem | null {
  let at = 0;
  for (let i = 0; i < f.parts.length; i++) {
    const part = f.parts[i];
    const last = i === f.parts.length - 1;
    const piece = last ? value.slice(at) : value.slice(at, at + part.max);
    const problem = checkPart(part, piece, today);
    if (problem !== null) return problem;
    at += piece.length;
  }
  return null;
}

const DETAIL: Record<Gs1Problem, string> = {
  empty: "nothing after the symbology identifier",
  "not-gs1-symbology": "the symbology identifier is not one of a GS1 symbol",
  "unknown-ai": "unknown application identifier",
  truncated: "field shorter than its format",
  "too-long": "field longer than its format",
  "bad-character": "character not allowed in the field",
  "bad-check-digit": "wrong check digit",
  "bad-date": "not a date",
  "stray-separator": "separator where a field should start",
  "conflicting-ai": "application identifier given twice with different data",
  "no-gtin": "no GTIN (01)",
};

/**
 * Reads a scanned code as GS1 element strings. `today` (YYYY-MM-DD) places two-digit years in
 * their century. A code that is not a well-formed GS1 code with a GTIN gives the problem found
 * first and `plain`, the code to look up as an ordinary barcode.
 */
export function readGs1(scanned: string, today: string): Gs1Read {
  let symbology: string | null = null;
  let text = scanned;
  const fail = (problem: Gs1Problem, ai: string | null = null, at: number | null = null): Gs1Read => ({
    ok: false,
    problem,
    ai,
    detail: `${DETAIL[problem]}${ai !== null ? ` in (${ai})` : ""}${at !== null ? ` at character ${at + 1}` : ""}`,
    plain: withoutSymbologyId(scanned),
  });
  if (SYMBOLOGY_ID.test(text)) {
    const id = text.slice(0, 3);
    if (!(GS1_SYMBOLOGY_IDS as readonly string[]).includes(id)) return fail("not-gs1-symbology");
    symbology = id;
    text = text.slice(3);
  }
  text = text.replace(STAND_IN, GROUP_SEPARATOR);
  if (text.startsWith(GROUP_SEPARATOR)) text = text.slice(1);
  if (text.endsWith(GROUP_SEPARATOR)) text = text.slice(0, -1);
  if (text === "") return fail("empty");

  const elements: Gs1Element[] = [];
  const seen = new Map<string, string>();
  let pos = 0;
  while (pos < text.length) {
    if (text[pos] === GROUP_SEPARATOR) return fail("stray-separator", null, pos);
    let ai: string | null = null;
    for (let len = 2; len <= 4 && ai === null; len++) {
      const candidate = text.slice(pos, pos + len);
      if (candidate.length === len && DIGITS.test(candidate) && FORMATS.has(candidate)) ai = candidate;
    }
    if (ai === null) return fail("unknown-ai", null, pos);
    const f = FORMATS.get(ai) as AiFormat;
    pos += ai.length;
    let value: string;
    if (f.fixed !== null) {
      value = text.slice(pos, pos + f.fixed);
      if (value.length < f.fixed || value.includes(GROUP_SEPARATOR)) return fail("truncated", ai);
    } else {
      const end = text.indexOf(GROUP_SEPARATOR, pos);
      value = end === -1 ? text.slice(pos) : text.slice(pos, end);
    }
    pos += value.length;
    // The separator ending the field (after a field of fixed length it is allowed, not needed)
    // must be followed by another field.
    if (text[pos] === GROUP_SEPARATOR) {
      pos += 1;
      if (pos === text.length) return fail("stray-separator", null, pos - 1);
    }
    const problem = checkField(f, value, today);
    if (problem !== null) return fail(problem, ai);
    const before = seen.get(ai);
    if (before !== undefined && before !== value) return fail("conflicting-ai", ai);
    if (before === undefined) {
      seen.set(ai, value);
      elements.push({ ai, value });
    }
  }
  const gtin = seen.get("01");
  if (gtin === undefined) return fail("no-gtin");
  const expiry = seen.get("17");
  return {
    ok: true,
    code: {
      gtin,
      expiry: expiry === undefined ? null : readGs1Date(expiry, today),
      batch: seen.get("10") ?? null,
      serial: seen.get("21") ?? null,
      elements,
      symbology,
    },
  };
}

// ---------------------------------------------------------------------------------------------
// The separator as keys

/** What a key event tells about the key (a KeyboardEvent has all of it). */
export interface KeyFacts {
  key: string;
  code?: string;
  ctrlKey?: boolean;
  altKey?: boolean;
  metaKey?: boolean;
}

/**
 * Whether a key event is the group separator as a keyboard-wedge scanner types it: Ctrl+] (ASCII
 * 29 is Ctrl and the key of "]" on a US keyboard). A scanner set to a US layout presses that
 * physical key whatever the machine's layout, so the key's position counts ("BracketRight", which
 * reads "+" on a German layout and "$" on a French one), and so does a "]" typed with Ctrl on
 * another key (a scanner set to the machine's own layout). Ctrl with Alt is left alone: on some
 * systems that is AltGr, with which a person types "]" or "~". Some systems hand the control
 * character itself over as the key.
 */
export function isSeparatorKey(e: KeyFacts): boolean {
  if (e.key === GROUP_SEPARATOR) return true;
  if (e.ctrlKey !== true || e.altKey === true || e.metaKey === true) return false;
  return e.code === "BracketRight" || e.key === "]";
}
