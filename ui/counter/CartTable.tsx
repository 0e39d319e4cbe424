// The cart: one row per product and batch, grouped by product (the product that entered last at
// the top), with "−", the quantity box and "+" on each line. Every change re-allocates the whole
// product first-expiry-first-out (./cart.ts); this component only renders and dispatches.
import { Fragment, useRef, type FocusEvent } from "react";
import { ShoppingCart } from "lucide-react";
import { formatMoney, lineAmountMinor, type CartLine } from "./arithmetic";
import { COUNTER_TEXT as T } from "./counterTexts";
import { canIncrement, displayGroups, productQty, type RememberedBatches } from "./cart";
import { fillText } from "./texts";

export interface CartActions {
  increment(productId: string): void;
  decrement(productId: string): void;
  clear(): void;
  /** The text a line's box shows while it is edited, or null when it shows the line's quantity. */
  qtyText(line: CartLine): string | null;
  /** The box gets the focus: editing starts. */
  qtyFocus(line: CartLine): void;
  /** A change typed into the box (committed at once when it is a number above 0). */
  qtyType(line: CartLine, raw: string): void;
  /** The box loses the focus; `toOwnStep` when the focus goes to the same line's "−" or "+". */
  qtyLeave(line: CartLine, toOwnStep: boolean): void;
  /** Enter in a quantity box: the box is done with; the focus goes where the next scan lands. */
  leaveQty(): void;
}

export function CartTable({
  cart,
  remembered,
  currency,
  actions,
}: {
  cart: readonly CartLine[];
  remembered: RememberedBatches;
  currency: string;
  actions: CartActions;
}) {
  if (cart.length === 0) {
    return (
      <div className="cart-empty">
        <ShoppingCart className="cart-empty-icon" size={28} aria-hidden="true" />
        <p className="cart-empty-title section">{T.emptyCart}</p>
        <p className="cart-empty-hint">
          Press <kbd>/</kbd> {T.emptyCartHint}
        </p>
      </div>
    );
  }
  const groups = displayGroups(cart);
  return (
    <div className="cart">
      <table className="cart-table">
        <thead>
          <tr className="caption">
            <th scope="col" className="col-product">{T.productCol}</th>
            <th scope="col" className="col-price">{T.priceCol}</th>
            <th scope="col" className="col-qty">{T.qtyCol}</th>
            <th scope="col" className="col-total">{T.totalCol}</th>
          </tr>
        </thead>
        {groups.map((group) => {
          const total = productQty(cart, group.productId);
          const batches = remembered.get(group.productId);
          const canAdd = canIncrement(cart, group.productId, batches);
          return (
            <tbody key={group.productId} className="cart-group">
              {group.lines.map((line) => (
                <Fragment key={line.batchId}>
                  {/* The name has the table's whole width, so a narrow bill column never squeezes it away. */}
                  <tr className="cart-line-name">
                    <td colSpan={4}>
                      <div className="line-name" title={line.productName}>
                        {line.productName}
                      </div>
                    </td>
                  </tr>
                  <tr className="cart-line" data-qty={line.qty}>
                    <td className="col-product">
                      <div className="line-batch mono" title={line.batchNo}>
                        {line.batchNo}
                      </div>
                    </td>
                    <td className="col-price num">{formatMoney(line.unitPriceMinor, currency)}</td>
                    <td className="col-qty">
                      <QtyControls
                        line={line}
                        canAdd={canAdd}
                        capHint={canAdd ? null : fillText(T.stockCap, { n: total })}
                        actions={actions}
                      />
                    </td>
                    <td className="col-total num">{formatMoney(lineAmountMinor(line.qty, line.unitPriceMinor), currency)}</td>
                  </tr>
                </Fragment>
              ))}
            </tbody>
          );
        })}
      </table>
      <div className="cart-foot">
        <button type="button" className="btn-quiet" onClick={actions.clear}>
          {T.clearCart}
        </button>
      </div>
    </div>
  );
}

function QtyControls({
  line,
  canAdd,
  capHint,
  actions,
}: {
  line: CartLine;
  canAdd: boolean;
  capHint: string | null;
  actions: CartActions;
}) {
  const minus = useRef<HTMLButtonElement>(null);
  const plus = useRef<HTMLButtonElement>(null);
  // While editing, the box shows the text as typed; otherwise the line's quantity.
  const editing = actions.qtyText(line);

  const onBlur = (e: FocusEvent<HTMLInputElement>) => {
    // Pressing "−" or "+" of this line is a change of mind about a 0, not a removal.
    const next = e.relatedTarget;
    actions.qtyLeave(line, next !== null && (next === minus.current || next === plus.current));
  };

  return (
    <div className="qty">
      <button
        ref={minus}
        type="button"
        className="qty-step"
        aria-label={`− ${line.productName}`}
        onClick={() => actions.decrement(line.productId)}
      >
        −
      </button>
      <input
        className="qty-box mono"
        type="text"
        inputMode="numeric"
        aria-label={T.qtyAria}
        value={editing ?? String(line.qty)}
        onFocus={(e) => {
          actions.qtyFocus(line);
          e.currentTarget.select();
        }}
        onChange={(e) => actions.qtyType(line, e.target.value)}
        onBlur={onBlur}
        onKeyDown={(e) => {
          if (e.key !== "Enter") return;
          e.preventDefault();
          // Leaving the box commits what was typed (onBlur); the focus must not fall to the page.
          e.currentTarget.blur();
          actions.leaveQty();
        }}
      />
      <button
        ref={plus}
        type="button"
        className="qty-step"
        aria-label={`+ ${line.productName}`}
        title={capHint ?? undefined}
        disabled={!canAdd}
        onClick={() => actions.increment(line.productId)}
      >
        +
      </button>
      {capHint ? <span className="qty-cap caption">{capHint}</span> : null}
    </div>
  );
}
