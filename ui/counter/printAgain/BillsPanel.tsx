// The bills saved on this counter, newest first, searchable by bill number, each with a button
// that prints its receipt again. Read from the local database alone, so it works offline.
import { useEffect, useRef, useState } from "react";
import { Printer, X } from "lucide-react";
import { formatMoney } from "../arithmetic";
import { COUNTER_TEXT as T } from "../counterTexts";
import { receiptTimeText } from "../receipt";
import { fillText } from "../texts";
import { listCounterBills, type BillUploadState, type CounterBill } from "../../data/billHistory";
import type { Store } from "../../data/store";
import type { PrintAgainApi } from "./usePrintAgain";
import "./printAgain.css";

/** Wait after the search text last changed before reading the list again. */
export const BILL_SEARCH_WAIT_MS = 150;

const STATE_TEXT: Record<BillUploadState, string> = {
  waiting: T.billWaiting,
  uploaded: T.billUploaded,
  review: T.billReview,
};

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** The header's two actions: print the last receipt, open the list. */
export function PrintAgainActions({ api }: { api: PrintAgainApi }) {
  return (
    <>
      <button type="button" className="btn-quiet" disabled={!api.canPrintLast} onClick={() => void api.printLast()}>
        <Printer size={14} aria-hidden="true" /> {T.printReceipt}
      </button>
      <button type="button" className="btn-quiet" aria-haspopup="dialog" onClick={() => api.setListOpen(true)}>
        {T.bills}
      </button>
    </>
  );
}

export function BillsPanel({ api, openStore }: { api: PrintAgainApi; openStore: () => Promise<Store> }) {
  if (!api.listOpen) return null;
  return <BillsDialog api={api} openStore={openStore} />;
}

function BillsDialog({ api, openStore }: { api: PrintAgainApi; openStore: () => Promise<Store> }) {
  const [text, setText] = useState("");
  const [bills, setBills] = useState<CounterBill[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const request = useRef(0);
  const storeRef = useRef(openStore);
  storeRef.current = openStore;

  useEffect(() => {
    const mine = ++request.current;
    const timer = setTimeout(
      () => {
        listCounterBills(text, { openStore: () => storeRef.current() }).then(
          (rows) => {
            if (request.current === mine) setBills(rows);
          },
          (e: unknown) => {
            if (request.current === mine) setError(messageOf(e));
          },
        );
      },
      text === "" ? 0 : BILL_SEARCH_WAIT_MS,
    );
    return () => clearTimeout(timer);
  }, [text]);

  const close = () => api.setListOpen(false);
  const print = (id: string) => {
    setError(null);
    api.printBill(id).catch((e: unknown) => setError(fillText(T.billPrintFailed, { error: messageOf(e) })));
  };

  return (
    <div
      className="bills-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) close();
      }}
    >
      <div
        className="bills-panel"
        role="dialog"
        aria-modal="true"
        aria-label={T.billsTitle}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            close();
          }
        }}
      >
        <header className="bills-head">
          <h2 className="bills-title">{T.billsTitle}</h2>
          <button type="button" className="btn-quiet bills-close" aria-label={T.close} onClick={close}>
            <X size={16} aria-hidden="true" />
          </button>
        </header>
        <input
          className="bills-search"
          type="search"
          autoFocus
          value={text}
          placeholder={T.billsSearch}
          aria-label={T.billsSearch}
          onChange={(e) => setText(e.target.value)}
        />
        {error !== null ? (
          <div className="banner banner-error" role="alert">
            {error}
          </div>
        ) : null}
        {bills !== null && bills.length === 0 ? (
          <p className="bills-empty caption">{text.trim() === "" ? T.billsEmpty : T.billsNoMatch}</p>
        ) : null}
        {bills !== null && bills.length > 0 ? (
          <div className="bills-scroll">
            <table className="bills-table">
              <thead>
                <tr>
                  <th>{T.billsNumber}</th>
                  <th>{T.billsTime}</th>
                  <th>{T.billsCustomer}</th>
                  <th className="num">{T.billsTotal}</th>
                  <th>{T.billsState}</th>
                  <th aria-hidden="true" />
                </tr>
              </thead>
              <tbody>
                {bills.map((bill) => (
                  <tr key={bill.id} data-bill={bill.provisionalNo}>
                    <td className="bills-no">
                      {bill.provisionalNo}
                      {bill.invoiceNo ? <span className="caption bills-invoice">{bill.invoiceNo}</span> : null}
                    </td>
                    <td>{receiptTimeText(bill.createdAtUtc)}</td>
                    <td className="bills-customer">{bill.customer ?? "—"}</td>
                    <td className="num">{formatMoney(bill.totalMinor, bill.currencyCode)}</td>
                    <td>
                      <span className={`bills-state bills-state-${bill.state}`}>{STATE_TEXT[bill.state]}</span>
                    </td>
                    <td>
                      <button
                        type="button"
                        className="btn-small"
                        aria-label={`${T.print} ${bill.provisionalNo}`}
                        onClick={() => print(bill.id)}
                      >
                        <Printer size={14} aria-hidden="true" /> {T.print}
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        ) : null}
      </div>
    </div>
  );
}
