// The cart: one row per product and batch, grouped by product (the product that entered last at
// the top), with "−", the quantity box and "+" on each line. Every change re-allocates the whole
// product first-expiry-first-out (./cart.ts); this component only renders and dispatches.
import { Fragment, useRef, useState, type FocusEvent } from "react";
import { ShoppingCart } from "lucide-react";
import { formatMoney, lineAmountMinor, type CartLine } from "./arithmetic";
import { COUNTER_TEXT as T } from "./counterTexts";
import { canIncrement, digitsOnly, displayGroups, productQty, readQty, type RememberedBatches } from "./cart";
import { fillText } from "./texts";

export interface CartActions {
  increment(productId: string): void;
  decrement(productId: string): void;
  commit(productId: string, batchId: string, qty: number): void;
  clear(): void;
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
  const [editing, setEditing] = useState<string | null>(null);

  const onChange = (raw: string) => {
    const digits = digitsOnly(raw);
    setEditing(digits);
    const qty = readQty(digits);
    // Empty changes nothing; 0 waits for the blur; a number above 0 is committed at once.
    if (qty !== null && qty > 0) actions.commit(line.productId, line.batchId, qty);
  };

  const onBlur = (e: FocusEvent<HTMLInputElement>) => {
    const qty = readQty(editing ?? "");
    setEditing(null);
    if (qty === null) return;
    if (qty === 0) {
      // Pressing "−" or "+" of this line is a change of mind, not a removal.
      const next = e.relatedTarget;
      if (next !== null && (next === minus.current || next === plus.current)) return;
      actions.commit(line.productId, line.batchId, 0);
      return;
    }
    actions.commit(line.productId, line.batchId, qty);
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
          setEditing(String(line.qty));
          e.currentTarget.select();
        }}
        onChange={(e) => onChange(e.target.value)}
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
