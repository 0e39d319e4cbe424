// The bill being built at the counter, without React: the cart and the batches remembered per
// product, the payment inputs, the credit customer, the quantity box being edited, the bill id of
// the current attempt, the saving marks, the error text and the last saved bill; the actions that
// change them; and the save sequence as one function. useBilling.ts binds one BillingControl to a
// mounted counter screen.
import { formatMoney, parseMajorToMinor, type CartLine, type PaymentMethodKey } from "./arithmetic";
import { addProduct, commitLineQty, decrement, digitsOnly, increment, productQty, readQty, stockOf, type RememberedBatches } from "./cart";
import type { CounterDeps } from "./counterDeps";
import { COUNTER_TEXT as T } from "./counterTexts";
import { paymentFigures, saveBlock, type PaymentFigures, type SaveBlock } from "./payment";
import type { LastSavedBill } from "./receipt/model";
import { fillText } from "./texts";
import { sellableOn } from "./expiry";
import { withoutExpiredLines } from "./shopToday";
import type { Gs1Code } from "./gs1";
import { planGs1Scan, type Gs1ScanOutcome } from "./gs1Scan";
import { errorMessage, isDiskFull } from "../data/errors";
import type { CustomerHit, ProductBatch, ProductHit } from "../data/store";

export interface PaymentInputs {
  discountText: string;
  receivedText: string;
  method: PaymentMethodKey;
  nameText: string;
  remarkText: string;
  remarkShown: boolean;
}

export interface CustomerState {
  text: string;
  results: CustomerHit[];
  open: boolean;
  chosen: CustomerHit | null;
}

/** The quantity box being edited: which line, and the text as typed. */
export interface QtyEdit {
  productId: string;
  batchId: string;
  text: string;
}

export const INITIAL_INPUTS: PaymentInputs = {
  discountText: "",
  receivedText: "",
  method: "cash",
  nameText: "",
  remarkText: "",
  remarkShown: false,
};
export const INITIAL_CUSTOMER: CustomerState = { text: "", results: [], open: false, chosen: null };

/** What the save reaches outside the bill. */
export type BillingDeps = Pick<CounterDeps, "checkCreditLimit" | "saveOfflineBill" | "countPendingBills" | "newBillId">;

export interface SaveContext {
  role: string;
  /** the shop's currency, for the credit-limit text */
  currency: string;
  /** runs right after the bill is reset (the screen clears its search there) */
  afterReset?: () => void;
}

export type SaveOutcome =
  /** stopped before anything ran: an empty cart, a save under way, a viewer, no customer, a shortfall */
  | { kind: "blocked"; block: Exclude<SaveBlock, null> }
  /** the customer's credit limit refused the bill; the error text says so */
  | { kind: "overLimit" }
  /** the store refused or failed; the error text holds its message, the bill is kept */
  | { kind: "failed"; message: string }
  /**
   * stored and reset; `pending` is the count of bills waiting, or null when reading it failed
   * (its message is then the error text, and nothing follows the save)
   */
  | { kind: "saved"; saved: LastSavedBill; pending: number | null };

/** The state a scan may take back: everything a burst of keys can change by typing into a box. */
export interface BillingSnapshot {
  cart: CartLine[];
  remembered: RememberedBatches;
  inputs: PaymentInputs;
  customer: CustomerState;
  qtyEdit: QtyEdit | null;
  billId: string | null;
}

export type AddResult = { added: false } | { added: true; full: number | null };

/**
 * The batches to remember once `productId` is added with `batches`: those of the products the
 * cart holds, and the added one's. A product that has left the cart is forgotten (a later add
 * brings its batches again from its search), so what is remembered never outgrows the bill
 * however many bills a day holds.
 */
export function rememberedFor(cart: readonly CartLine[], remembered: RememberedBatches, productId: string, batches: readonly ProductBatch[]) {
  const kept = new Map<string, readonly ProductBatch[]>();
  for (const line of cart) {
    const known = remembered.get(line.productId);
    if (known !== undefined) kept.set(line.productId, known);
  }
  return kept.set(productId, batches);
}

export class BillingControl {
  cart: CartLine[] = [];
  /** the batches of the products in the cart (rememberedFor): empty again once the cart is */
  remembered: RememberedBatches = new Map();
  inputs: PaymentInputs = INITIAL_INPUTS;
  customer: CustomerState = INITIAL_CUSTOMER;
  qtyEdit: QtyEdit | null = null;
  /** One bill id per attempt: kept until a save is confirmed, drawn anew when the bill changes. */
  billId: string | null = null;
  /** the "Saving…" display */
  saving = false;
  /** set and cleared synchronously around the save; a save asked for meanwhile is ignored */
  inFlight = false;
  errorText: string | null = null;
  lastSaved: LastSavedBill | null = null;
  /** the shop's calendar date (YYYY-MM-DD) expiry is judged by; null until the screen knows it */
  today: string | null = null;

  constructor(
    private readonly deps: () => BillingDeps,
    private readonly changed: () => void = () => undefined,
  ) {}

  figures(): PaymentFigures {
    const i = this.inputs;
    return paymentFigures(this.cart, i.discountText, i.receivedText, i.method);
  }

  // ---- cart ----

  private setCart(cart: CartLine[]): void {
    this.cart = cart;
    this.billId = null;
    this.changed();
  }

  /** The product's remembered batches that can still be sold on the shop's date. */
  private batchesOf(productId: string) {
    const batches = this.remembered.get(productId) ?? [];
    return this.today === null ? batches : sellableOn(batches, this.today);
  }

  /**
   * The shop's date turned (or became known): lines taken from a batch that has just expired are
   * allocated again over the batches still sellable, so a cart built before midnight never sells
   * an expired batch.
   */
  setToday(today: string): void {
    if (this.today === today) return;
    this.today = today;
    const cart = withoutExpiredLines(this.cart, this.remembered, today);
    if (cart !== this.cart) this.setCart(cart);
  }

  /**
   * Adds one unit of a product from a search; a product without a sellable batch is not added.
   * `full` is the product's quantity when the cart already held all of its stock (nothing more
   * could be added), else null.
   */
  addHit(hit: ProductHit): AddResult {
    if (hit.batches.length === 0) return { added: false };
    // The focus leaves a quantity box being edited for the search box: what it holds counts now,
    // before the add, not after it (a scan typed into the box has already been taken back out).
    const editing = this.qtyEdit;
    if (editing !== null) this.qtyLeave(editing, false);
    const had = productQty(this.cart, hit.id);
    this.remembered = rememberedFor(this.cart, this.remembered, hit.id, hit.batches);
    this.setCart(addProduct(this.cart, hit));
    return { added: true, full: had > 0 && had >= stockOf(hit.batches) ? productQty(this.cart, hit.id) : null };
  }

  /**
   * A scanned pack's GS1 code with the product of its GTIN (null when there is none): refused when
   * the pack has expired by `today`, else one unit from the scanned batch when it can be sold, or
   * first expiry, first out (./gs1Scan.ts). The product's batch list becomes its remembered one.
   */
  addPack(code: Gs1Code, hit: ProductHit | null, today: string): Gs1ScanOutcome {
    // The focus goes to the search box whatever the outcome: a quantity box being edited counts
    // now, as in addHit.
    const editing = this.qtyEdit;
    if (editing !== null) this.qtyLeave(editing, false);
    const outcome = planGs1Scan(code, hit, this.cart, today);
    if (outcome.kind === "added") {
      this.remembered = rememberedFor(this.cart, this.remembered, outcome.hit.id, outcome.hit.batches);
      this.setCart(outcome.cart);
    }
    return outcome;
  }

  increment(productId: string): void {
    this.setCart(increment(this.cart, productId, this.batchesOf(productId)));
  }

  decrement(productId: string): void {
    this.setCart(decrement(this.cart, productId, this.batchesOf(productId)));
  }

  commit(productId: string, batchId: string, qty: number): void {
    this.setCart(commitLineQty(this.cart, productId, batchId, qty, this.batchesOf(productId)));
  }

  /** "Clear cart": the cart, the amounts, the method and the customer; the name and remark stay. */
  clear(): void {
    this.cart = [];
    this.remembered = new Map();
    this.inputs = { ...this.inputs, discountText: "", receivedText: "", method: "cash" };
    this.customer = INITIAL_CUSTOMER;
    this.errorText = null;
    this.billId = null;
    this.changed();
  }

  // ---- the quantity box ----

  /** The text a line's box shows while it is edited, or null when it is not. */
  qtyText(line: { productId: string; batchId: string }): string | null {
    const e = this.qtyEdit;
    return e !== null && e.productId === line.productId && e.batchId === line.batchId ? e.text : null;
  }

  /** Focus on a line's box: editing starts from the line's quantity. */
  qtyFocus(line: CartLine): void {
    this.qtyEdit = { productId: line.productId, batchId: line.batchId, text: String(line.qty) };
    this.changed();
  }

  /** A change in a line's box: digits only; a number above 0 is committed at once, 0 waits. */
  qtyType(line: CartLine, raw: string): void {
    const digits = digitsOnly(raw);
    this.qtyEdit = { productId: line.productId, batchId: line.batchId, text: digits };
    const qty = readQty(digits);
    if (qty !== null && qty > 0) this.commit(line.productId, line.batchId, qty);
    else this.changed();
  }

  /**
   * The box loses the focus: 0 removes the line (unless the focus went to the same line's "−" or
   * "+"), a number commits, empty keeps the quantity; editing ends. The line's own quantity
   * changes nothing: a number typed was committed as it was typed, and a box only visited must
   * not set the product's total to its line (which would drop the product's later lines).
   */
  qtyLeave(line: { productId: string; batchId: string }, toOwnStep: boolean): void {
    const qty = readQty(this.qtyText(line) ?? "");
    this.qtyEdit = null;
    const shown = this.cart.find((l) => l.productId === line.productId && l.batchId === line.batchId);
    if (qty === null || (qty === 0 && toOwnStep) || qty === shown?.qty) {
      this.changed();
      return;
    }
    this.commit(line.productId, line.batchId, qty);
  }

  // ---- payment inputs and customer ----

  setInputs(change: Partial<PaymentInputs>): void {
    this.inputs = { ...this.inputs, ...change };
    this.billId = null;
    this.changed();
  }

  chooseMethod(method: PaymentMethodKey): void {
    this.errorText = null;
    this.setInputs({ method });
  }

  customerText(text: string): void {
    this.customer = { ...this.customer, text, open: true };
    this.changed();
  }

  customerFocus(): void {
    this.customer = { ...this.customer, open: true };
    this.changed();
  }

  customerResults(results: CustomerHit[]): void {
    this.customer = { ...this.customer, results };
    this.changed();
  }

  chooseCustomer(hit: CustomerHit): void {
    this.customer = { ...this.customer, chosen: hit, open: false };
    this.errorText = null;
    this.billId = null;
    this.changed();
  }

  removeCustomer(): void {
    this.customer = { text: "", results: [], open: true, chosen: null };
    this.billId = null;
    this.changed();
  }

  // ---- taking back a scanner's keys ----

  snapshot(): BillingSnapshot {
    return {
      cart: this.cart,
      remembered: this.remembered,
      inputs: this.inputs,
      customer: this.customer,
      qtyEdit: this.qtyEdit,
      billId: this.billId,
    };
  }

  restore(s: BillingSnapshot): void {
    this.cart = s.cart;
    this.remembered = s.remembered;
    this.inputs = s.inputs;
    this.customer = s.customer;
    this.qtyEdit = s.qtyEdit;
    this.billId = s.billId;
    this.changed();
  }

  // ---- the save sequence ----

  /** What the save button's state and F9 check first (the save's steps 1 to 4). */
  saveBlock(role: string): SaveBlock {
    return saveBlock({
      cartLength: this.cart.length,
      busy: this.saving || this.inFlight,
      role,
      method: this.inputs.method,
      hasCustomer: this.customer.chosen !== null,
      shortMinor: this.figures().shortMinor,
    });
  }

  /**
   * The save sequence: the quantity box being edited read as on leaving it, the checks, the credit
   * limit for a credit bill, the store, the receipt context, the reset and the pending count.
   * Printing and the sync that follow are the caller's.
   */
  async save(ctx: SaveContext): Promise<SaveOutcome> {
    // The bill saved is the one on screen: a quantity box still being edited counts as left.
    const editing = this.qtyEdit;
    if (editing !== null) this.qtyLeave(editing, false);
    const block = this.saveBlock(ctx.role);
    if (block === "viewer") this.setError(T.viewerBlocked);
    if (block === "needsParty") this.setError(T.udhaarNeedsParty);
    if (block !== null) return { kind: "blocked", block };

    const d = this.deps();
    const cart = this.cart;
    const inputs = this.inputs;
    const chosen = this.customer.chosen;
    const figures = this.figures();
    this.inFlight = true;
    this.saving = true;
    this.errorText = null;
    this.changed();
    try {
      const credit = inputs.method === "udhaar";
      if (credit && chosen) {
        let verdict;
        try {
          verdict = await d.checkCreditLimit(chosen.id, figures.totalMinor);
        } catch (error) {
          console.error("udhaar limit check failed; saving the bill anyway:", error);
          verdict = { ok: true } as const;
        }
        if (!verdict.ok) {
          this.setError(
            fillText(T.udhaarLimitReached, {
              owed: formatMoney(verdict.owedMinor, ctx.currency),
              limit: formatMoney(verdict.limitMinor, ctx.currency),
              bill: formatMoney(verdict.billUdhaarMinor, ctx.currency),
            }),
          );
          return { kind: "overLimit" };
        }
      }

      this.billId ??= d.newBillId();
      let stored;
      try {
        stored = await d.saveOfflineBill({
          billId: this.billId,
          lines: cart,
          discountRequestMinor: parseMajorToMinor(inputs.discountText),
          paymentMethod: inputs.method,
          receivedMinor: parseMajorToMinor(inputs.receivedText),
          partyId: credit && chosen ? chosen.id : null,
          billingName: credit ? null : inputs.nameText,
          notes: inputs.remarkText,
        });
      } catch (error) {
        // A full disk gets words the cashier can act on; the bill id stays for the retry.
        const message = isDiskFull(error) ? T.saveDiskFull : errorMessage(error);
        this.setError(message);
        return { kind: "failed", message };
      }

      const expiryByBatch: Record<string, string> = {};
      for (const batches of this.remembered.values()) {
        for (const batch of batches) expiryByBatch[batch.batch_id] = batch.exp_date;
      }
      const saved: LastSavedBill = {
        bill: stored.bill,
        lines: stored.lines,
        expiryByBatch,
        customerName: credit && chosen ? chosen.name : null,
      };
      this.lastSaved = saved;
      this.cart = [];
      this.remembered = new Map();
      this.inputs = INITIAL_INPUTS;
      this.customer = INITIAL_CUSTOMER;
      this.qtyEdit = null;
      this.billId = null;
      this.changed();
      ctx.afterReset?.();
      try {
        return { kind: "saved", saved, pending: await d.countPendingBills() };
      } catch (error) {
        this.setError(errorMessage(error));
        return { kind: "saved", saved, pending: null };
      }
    } finally {
      this.inFlight = false;
      this.saving = false;
      this.changed();
    }
  }

  /** Shows a failure that happened outside the save (the store could not be opened, a printer failed). */
  reportError(text: string): void {
    this.setError(text);
  }

  /** Takes `text` away when it is still the error shown (a later print went through). */
  clearError(text: string): void {
    if (this.errorText === text) this.setError(null);
  }

  private setError(text: string | null): void {
    this.errorText = text;
    this.changed();
  }
}
