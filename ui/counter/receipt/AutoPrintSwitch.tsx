// The "Print automatically" switch at the foot of the payment panel. Pressing it flips the
// setting at once; the caller stores it (saveAutoPrint).
import { TEXT } from "../texts";
import "./autoPrintSwitch.css";

/** Label of the switch. */
export const AUTO_PRINT_LABEL = TEXT.counter.autoPrint;

export interface AutoPrintSwitchProps {
  on: boolean;
  onChange: (on: boolean) => void;
  disabled?: boolean;
}

export function AutoPrintSwitch({ on, onChange, disabled = false }: AutoPrintSwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      className="auto-print-switch caption"
      data-on={on ? "true" : "false"}
      disabled={disabled}
      onClick={() => onChange(!on)}
    >
      <span className="auto-print-track" aria-hidden="true">
        <span className="auto-print-knob" />
      </span>
      <span className="auto-print-label">{AUTO_PRINT_LABEL}</span>
    </button>
  );
}
