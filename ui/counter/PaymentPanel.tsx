// The payment panel: what the bill comes to, the discount, the method, the cash handed over with
// the shortfall or the change, the customer name and remark, and for a credit sale the customer.
// It ends, outside its scrolling part, with the save button and the automatic-printing switch.
// The state belongs to the counter screen; this component renders it and reports changes.
import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { formatMoney, formatPlainAmount, BILLING_NAME_MAX, NOTES_MAX, PAYMENT_METHOD_KEYS, type PaymentMethodKey } from "./arithmetic";
import { COUNTER_TEXT as T } from "./counterTexts";
import type { CustomerState, PaymentInputs } from "./billing";
import type { PaymentFigures } from "./payment";
import { fillText } from "./texts";
import type { CustomerHit } from "../data/store";

export type { CustomerState, PaymentInputs } from "./billing";

export interface PaymentPanelProps {
  figures: PaymentFigures;
  currency: string;
  hasLines: boolean;
  inputs: PaymentInputs;
  customer: CustomerState;
  errorText: string | null;
  onInputs(change: Partial<PaymentInputs>): void;
  onMethod(method: PaymentMethodKey): void;
  onCustomerText(text: string): void;
  onCustomerFocus(): void;
  onChooseCustomer(customer: CustomerHit): void;
  onRemoveCustomer(): void;
  /** The foot: save button, automatic-printing switch, viewer line. */
  foot: ReactNode;
}

export function PaymentPanel(props: PaymentPanelProps) {
  const { figures, currency, inputs, customer } = props;
  const remarkRef = useRef<HTMLTextAreaElement>(null);
  const focusRemark = useRef(false);
  useEffect(() => {
    if (inputs.remarkShown && focusRemark.current) {
      focusRemark.current = false;
      remarkRef.current?.focus();
    }
  }, [inputs.remarkShown]);

  // The customer list's keys: Down and Up move the highlight, Enter chooses the highlighted
  // customer. Choosing moves the focus to the card's "Remove" (the search box is gone); "Remove"
  // moves it back to the search box.
  const [highlight, setHighlight] = useState(0);
  useEffect(() => setHighlight(0), [customer.results]);
  useEffect(() => {
    if (customer.results.length > 0) document.getElementById(`customer-hit-${highlight}`)?.scrollIntoView?.({ block: "nearest" });
  }, [highlight, customer.results]);
  const customerInputRef = useRef<HTMLInputElement>(null);
  const removeRef = useRef<HTMLButtonElement>(null);
  const focusAfterCustomer = useRef<"remove" | "search" | null>(null);
  useEffect(() => {
    const target = focusAfterCustomer.current;
    focusAfterCustomer.current = null;
    if (target === "remove") removeRef.current?.focus();
    if (target === "search") customerInputRef.current?.focus();
  }, [customer.chosen]);
  const listShown = customer.open && customer.results.length > 0;
  const choose = (hit: CustomerHit) => {
    focusAfterCustomer.current = "remove";
    props.onChooseCustomer(hit);
  };
  const onCustomerKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (!listShown) return;
    const last = customer.results.length - 1;
    if (e.key === "ArrowDown") setHighlight((h) => Math.min(h + 1, last));
    else if (e.key === "ArrowUp") setHighlight((h) => Math.max(h - 1, 0));
    else if (e.key === "Enter") choose(customer.results[Math.min(highlight, last)]);
    else return;
    e.preventDefault();
  };

  const money = (minor: number) => formatMoney(minor, currency);

  return (
    <aside className="pay" aria-label={T.payment}>
      <div className="pay-scroll">
        <div className="pay-row">
          <span className="pay-label">{T.subtotal}</span>
          <span className="num">{money(figures.subtotalMinor)}</span>
        </div>
        {props.hasLines && (
          <div className="pay-row">
            <label className="pay-label" htmlFor="pay-discount">
              {T.discount}
            </label>
            <input
              id="pay-discount"
              className="field field-num num"
              type="number"
              min={0}
              step={1}
              placeholder="0"
              value={inputs.discountText}
              onChange={(e) => props.onInputs({ discountText: e.target.value })}
            />
          </div>
        )}
        <hr className="pay-rule" />
        <div className="pay-due">
          <span className="pay-label">{T.amountDue}</span>
          <span className="pay-total num" data-testid="amount-due">
            {money(figures.totalMinor)}
          </span>
        </div>

        <div className="pay-section">
          <span className="pay-label" id="pay-methods">
            {T.payment}
          </span>
          <div className="methods" role="group" aria-labelledby="pay-methods">
            {PAYMENT_METHOD_KEYS.map((key) => (
              <button
                key={key}
                type="button"
                className={`method${inputs.method === key ? " method-on" : ""}`}
                aria-pressed={inputs.method === key}
                onClick={() => props.onMethod(key)}
              >
                {T.methods[key]}
              </button>
            ))}
          </div>
        </div>

        {inputs.method === "cash" && (
          <div className="pay-section">
            <label className="pay-label" htmlFor="pay-received">
              {T.received}
            </label>
            <input
              id="pay-received"
              className="field num"
              type="number"
              min={0}
              step={1}
              placeholder={formatPlainAmount(figures.totalMinor)}
              value={inputs.receivedText}
              onChange={(e) => props.onInputs({ receivedText: e.target.value })}
            />
            {figures.shortMinor > 0 && (
              <div className="pay-box pay-short" role="status">
                <div className="pay-row">
                  <span>{T.shortBy}</span>
                  <span className="num">{money(figures.shortMinor)}</span>
                </div>
                <p className="caption">{fillText(T.shortHelp, { amount: money(figures.shortMinor) })}</p>
              </div>
            )}
            {figures.showChange && (
              <div className="pay-box pay-change" role="status">
                <div className="pay-row">
                  <span>{T.change}</span>
                  <span className="num">{money(figures.changeMinor)}</span>
                </div>
              </div>
            )}
          </div>
        )}

        {inputs.method !== "udhaar" && (
          <div className="pay-section">
            <label className="pay-label" htmlFor="pay-name">
              {T.customerName}
            </label>
            <input
              id="pay-name"
              className="field"
              type="text"
              maxLength={BILLING_NAME_MAX}
              placeholder={T.customerNamePlaceholder}
              value={inputs.nameText}
              onChange={(e) => props.onInputs({ nameText: e.target.value })}
            />
          </div>
        )}

        <div className="pay-section">
          {inputs.remarkShown ? (
            <>
              <label className="pay-label" htmlFor="pay-remark">
                {T.remark}
              </label>
              <textarea
                id="pay-remark"
                ref={remarkRef}
                className="field field-area"
                rows={2}
                maxLength={NOTES_MAX}
                placeholder={T.remarkPlaceholder}
                value={inputs.remarkText}
                onChange={(e) => props.onInputs({ remarkText: e.target.value })}
              />
            </>
          ) : (
            <button
              type="button"
              className="link"
              onClick={() => {
                focusRemark.current = true;
                props.onInputs({ remarkShown: true });
              }}
            >
              {T.addRemark}
            </button>
          )}
        </div>

        {inputs.method === "udhaar" && (
          <div className="pay-section">
            <label className="pay-label" htmlFor="pay-customer">
              {T.customer} <span className="required">*</span>
            </label>
            {customer.chosen ? (
              <div className="customer-card">
                <div>
                  <div className="customer-name">{customer.chosen.name}</div>
                  {customer.chosen.phone ? <div className="caption customer-phone">{customer.chosen.phone}</div> : null}
                </div>
                <button
                  type="button"
                  ref={removeRef}
                  className="btn-quiet"
                  onClick={() => {
                    focusAfterCustomer.current = "search";
                    props.onRemoveCustomer();
                  }}
                >
                  {T.remove}
                </button>
              </div>
            ) : (
              <div className="customer-search">
                <input
                  id="pay-customer"
                  ref={customerInputRef}
                  className="field"
                  type="text"
                  role="combobox"
                  aria-expanded={listShown}
                  aria-controls="customer-results"
                  aria-autocomplete="list"
                  aria-activedescendant={listShown ? `customer-hit-${Math.min(highlight, customer.results.length - 1)}` : undefined}
                  autoComplete="off"
                  placeholder={T.customerPlaceholder}
                  value={customer.text}
                  onChange={(e) => props.onCustomerText(e.target.value)}
                  onFocus={props.onCustomerFocus}
                  onKeyDown={onCustomerKey}
                />
                {customer.open && (customer.results.length > 0 || customer.text.trim() !== "") && (
                  // A list box only while it offers customers (its message alone is a plain list);
                  // focusable then, so that a list taller than its 224 px scrolls from the keyboard too.
                  <ul
                    className="customer-list"
                    id="customer-results"
                    role={customer.results.length > 0 ? "listbox" : undefined}
                    aria-label={T.customer}
                    tabIndex={customer.results.length > 0 ? 0 : undefined}
                  >
                    {customer.results.length === 0 ? (
                      <li className="customer-none caption">{T.noCustomerFound}</li>
                    ) : (
                      customer.results.map((hit, index) => (
                        <li
                          key={hit.id}
                          id={`customer-hit-${index}`}
                          role="option"
                          aria-selected={index === highlight}
                          className={`customer-hit${index === highlight ? " customer-on" : ""}`}
                          onMouseDown={(e) => e.preventDefault()}
                          onClick={() => choose(hit)}
                        >
                          <span>{hit.name}</span>
                          {hit.phone ? <span className="caption customer-phone">{hit.phone}</span> : null}
                        </li>
                      ))
                    )}
                  </ul>
                )}
              </div>
            )}
            <p className="caption pay-note">{T.udhaarNote}</p>
          </div>
        )}

        {props.errorText ? (
          <div className="pay-box pay-error" role="alert">
            {props.errorText}
          </div>
        ) : null}
      </div>
      <div className="pay-foot">{props.foot}</div>
    </aside>
  );
}
