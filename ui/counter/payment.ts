// What the payment panel shows and what the save checks, derived from the cart and the texts the
// cashier typed (no React here). Nothing typed is refused: the arithmetic clamps or ignores what it
// cannot use (parseMajorToMinor, computeBillTotals, shortByMinor in ./arithmetic).
import {
  changeDueMinor,
  computeBillTotals,
  parseMajorToMinor,
  shortByMinor,
  type BillTotals,
  type CartLine,
  type PaymentMethodKey,
} from "./arithmetic";

export interface PaymentFigures extends BillTotals {
  receivedMinor: number;
  shortMinor: number;
  changeMinor: number;
  /** The "Change" box shows: cash, something received, no shortfall. */
  showChange: boolean;
}

export function paymentFigures(
  cart: readonly CartLine[],
  discountText: string,
  receivedText: string,
  method: PaymentMethodKey,
): PaymentFigures {
  const totals = computeBillTotals(cart, parseMajorToMinor(discountText));
  const receivedMinor = parseMajorToMinor(receivedText);
  const shortMinor = shortByMinor(method, receivedMinor, totals.totalMinor);
  return {
    ...totals,
    receivedMinor,
    shortMinor,
    changeMinor: changeDueMinor(receivedMinor, totals.totalMinor),
    showChange: method === "cash" && receivedMinor > 0 && shortMinor === 0,
  };
}

export type SaveBlock = "empty" | "busy" | "viewer" | "needsParty" | "short" | null;

/**
 * Steps 1 to 4 of a save, in order: an empty cart or a save under way does nothing; a viewer and a
 * credit sale without a customer get a message; a cash shortfall stops without one.
 */
export function saveBlock(input: {
  cartLength: number;
  busy: boolean;
  role: string;
  method: PaymentMethodKey;
  hasCustomer: boolean;
  shortMinor: number;
}): SaveBlock {
  if (input.cartLength === 0 || input.busy) return input.cartLength === 0 ? "empty" : "busy";
  if (input.role === "viewer") return "viewer";
  if (input.method === "udhaar" && !input.hasCustomer) return "needsParty";
  if (input.shortMinor > 0) return "short";
  return null;
}
