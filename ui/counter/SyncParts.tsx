// The header's sync pill and the review panel of bills the backend did not take.
import { CloudOff, RefreshCw } from "lucide-react";
import { formatMoney } from "./arithmetic";
import { COUNTER_TEXT as T } from "./counterTexts";
import type { SyncPill as SyncPillModel } from "./syncStatus";
import { fillText } from "./texts";
import { parkReason, parkReasonText, type RejectedBill } from "../data/outbox";

export function SyncPill({ pill }: { pill: SyncPillModel }) {
  if (pill === null) return null;
  return (
    <span className={`pill${pill.icon === "offline" ? " pill-offline" : ""}`} role="status" data-testid="sync-pill">
      {pill.icon === "offline" ? (
        <CloudOff size={14} aria-hidden="true" />
      ) : (
        <RefreshCw size={14} aria-hidden="true" className={pill.turning ? "turning" : undefined} />
      )}
      {pill.text}
    </span>
  );
}

export function ReviewPanel({
  bills,
  canRetry,
  onRetry,
}: {
  bills: readonly RejectedBill[];
  canRetry: boolean;
  onRetry: (id: string) => void;
}) {
  if (bills.length === 0) return null;
  return (
    <section className="review" aria-labelledby="review-heading">
      <h2 id="review-heading" className="review-heading">
        {T.rejectedHeading}
        <span className="review-count"> · {fillText(T.billsRejected, { n: bills.length })}</span>
      </h2>
      <p className="review-hint">{T.rejectedHint}</p>
      <ul className="review-list">
        {bills.map((bill) => (
          <li key={bill.id} className="review-row">
            <div className="review-main">
              <div>
                <span className="review-no mono">{bill.provisional_no}</span>{" "}
                <span className="review-reason">— {parkReasonText(parkReason(bill.sync_error))}</span>
              </div>
              <div className="review-error mono caption" title={bill.sync_error ?? ""}>
                {bill.sync_error ?? ""}
              </div>
            </div>
            <span className="review-total num">{formatMoney(bill.total_minor, bill.currency_code)}</span>
            <button type="button" className="btn-small" disabled={!canRetry} onClick={() => onRetry(bill.id)}>
              {T.tryAgain}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
