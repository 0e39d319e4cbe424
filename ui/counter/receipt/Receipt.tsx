// The receipt of the last saved bill. It lives outside the screen's own tree, as a direct child of
// the page body, so that the print rules can hide every other part of the page whatever the screen
// draws (sidebar, bill column, payment panel, overlays, banners) and put only the receipt on paper.
// On screen it is never shown.
import { createPortal } from "react-dom";
import type { ReactNode } from "react";
import {
  buildReceiptModel,
  effectiveLook,
  receiptTimeText,
  RECEIPT_TEXT as T,
  tableBatchLabel,
  type BillFormat,
  type LastSavedBill,
  type PaperWidth,
  type ReceiptLook,
  type ReceiptModel,
  type ReceiptShop,
} from "./model";
import { COUNTER_TEXT } from "../counterTexts";
import { fillText } from "../texts";
import "./receipt.css";

export interface ReceiptProps {
  /** the last saved bill with its receipt context; nothing is printed before the first save */
  saved: LastSavedBill | null;
  /** the shop row (name and receipt details); null before it has been read */
  shop: ReceiptShop | null;
  format: BillFormat;
  paperWidth: PaperWidth;
  /** when this print is a copy: the time of printing, shown on a "Reprint" line */
  reprintedAtUtc?: string | null;
}

/** Class of the receipt's root, the one child of the body that the print rules leave visible. */
export const RECEIPT_ROOT_CLASS = "receipt-print";

export function Receipt(props: ReceiptProps) {
  if (typeof document === "undefined") return null;
  return createPortal(<ReceiptPage {...props} />, document.body);
}

/** The receipt's root as the print rules expect it: the paper's width, the receipt inside. */
export function ReceiptPage({ saved, shop, format, paperWidth, reprintedAtUtc = null }: ReceiptProps) {
  return (
    <div className={RECEIPT_ROOT_CLASS} data-paper={paperWidth} aria-hidden="true">
      {saved && (
        <ReceiptBody
          model={buildReceiptModel(saved, shop, format)}
          shopName={shop?.name ?? ""}
          createdAtUtc={saved.bill.created_at_utc}
          look={effectiveLook(format, paperWidth)}
          paperWidth={paperWidth}
          reprintedAtUtc={reprintedAtUtc}
        />
      )}
    </div>
  );
}

export interface ReceiptBodyProps {
  model: ReceiptModel;
  shopName: string;
  createdAtUtc: string;
  look: ReceiptLook;
  paperWidth: PaperWidth;
  reprintedAtUtc?: string | null;
}

/** The receipt block itself, top to bottom. */
export function ReceiptBody({ model, shopName, createdAtUtc, look, paperWidth, reprintedAtUtc = null }: ReceiptBodyProps) {
  const table = look === "table";
  return (
    <section className={`receipt receipt-${look}`} data-paper={paperWidth} data-look={look}>
      <header className="r-heading">
        <div className="r-shop">{shopName}</div>
        {model.headerLines.map((line, i) => (
          <div className="r-header-line" key={i}>
            {line}
          </div>
        ))}
      </header>
      <hr className="r-solid" />
      <Row label={model.billNo} value={receiptTimeText(createdAtUtc)} />
      {reprintedAtUtc && (
        <div className="r-reprint">{fillText(COUNTER_TEXT.reprintLine, { time: receiptTimeText(reprintedAtUtc) })}</div>
      )}
      {model.customer !== undefined && (
        <div className="r-note">
          {T.customer}
          {model.customer}
        </div>
      )}
      {model.notes !== undefined && (
        <div className="r-note">
          {T.remarks}
          {model.notes}
        </div>
      )}
      {table ? <div className="r-space-6" /> : <hr className="r-dashed" />}
      {table ? <TableLines model={model} /> : <ClassicLines model={model} />}
      {table ? <div className="r-space-2" /> : <hr className="r-dashed" />}
      {table && (
        <div className="r-summary">
          <span>
            {T.items}
            {model.itemCount}
          </span>
          <span>
            {T.qty}
            {model.qtyTotal}
          </span>
          {model.discount !== undefined && (
            <span>
              {T.discountLead}
              {model.discount}
            </span>
          )}
        </div>
      )}
      <div className="r-totals">
        {table ? (
          <Row label={T.subtotal} value={model.subtotal} light />
        ) : (
          <Row
            label={`${T.items}${model.itemCount}${T.itemsQtyJoin}${model.qtyTotal}`}
            value={`${T.subtotalLead}${model.subtotal}`}
          />
        )}
        {model.discount !== undefined &&
          (table ? (
            <Row label={T.discount} value={model.discount} light />
          ) : (
            <Row label={T.discount} value={`- ${model.discount}`} />
          ))}
        {model.tax !== undefined && <Row label={T.tax} value={model.tax} />}
        <div className="r-space-6" />
        <div className="r-total">
          <span className="r-label">{T.total}</span>
          <span className="r-value">{model.total}</span>
        </div>
        {model.received && <Row label={model.received.label} value={model.received.value} />}
        {model.change !== undefined && <Row label={T.change} value={model.change} />}
      </div>
      <hr className="r-dashed" />
      <div className="r-status">{model.status}</div>
      {model.terms.length > 0 && (
        <>
          <hr className="r-dashed" />
          <div className="r-terms">
            <div className="r-terms-title">{T.terms}</div>
            {model.terms.map((term, i) => (
              <div className="r-term" key={i}>
                {T.termBullet}
                {term}
              </div>
            ))}
          </div>
        </>
      )}
      <footer className="r-foot">
        {model.footer !== undefined && <div className="r-footer">{model.footer}</div>}
        <div className="r-powered">{T.poweredBy}</div>
      </footer>
    </section>
  );
}

function Row({ label, value, light = false }: { label: ReactNode; value: ReactNode; light?: boolean }) {
  return (
    <div className={light ? "r-row r-light" : "r-row"}>
      <span className="r-label">{label}</span>
      <span className="r-value">{value}</span>
    </div>
  );
}

function ClassicLines({ model }: { model: ReceiptModel }) {
  return (
    <div className="r-lines">
      {model.lines.map((line, i) => (
        <div className="r-line" key={i}>
          <div className="r-line-name">{line.name}</div>
          <div className="r-row">
            <span className="r-label r-line-detail">
              {line.batch !== undefined && `${line.batch}  `}
              {line.qty}
              {T.times}
              {line.rate}
            </span>
            <span className="r-value r-line-amount">{line.amount}</span>
          </div>
        </div>
      ))}
    </div>
  );
}

function TableLines({ model }: { model: ReceiptModel }) {
  return (
    <div className="r-grid">
      <div className="r-grid-head">
        <span>{T.itemCol}</span>
        <span className="r-num">{T.qtyCol}</span>
        <span className="r-num">{T.rateCol}</span>
        <span className="r-num">{T.amountCol}</span>
      </div>
      {model.lines.map((line, i) => (
        <div className="r-grid-row" key={i}>
          <span className="r-grid-item">
            <span className="r-line-name">{line.name}</span>
            {line.batch !== undefined && <span className="r-grid-batch">{tableBatchLabel(line.batch)}</span>}
          </span>
          <span className="r-num">{line.qty}</span>
          <span className="r-num">{line.rate}</span>
          <span className="r-num">{line.amount}</span>
        </div>
      ))}
    </div>
  );
}
