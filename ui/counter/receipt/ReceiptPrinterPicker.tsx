// The receipt printer, chosen once per device beside "Print automatically": "Ask each time" (the
// print dialog) or one of the machine's printers as the print server lists them. A button shows
// the choice and opens the list; after a print that failed, "Print again" sends the held receipt
// once more.
import { useCallback, useEffect, useState } from "react";
import { TEXT, fillText } from "../texts";
import {
  chooseReceiptPrinter,
  listPrinters,
  loadReceiptPrinter,
  useReceiptPrinterState,
  type PrinterInfo,
} from "./printer";
import "./receiptPrinter.css";

const T = TEXT.counter;

export interface ReceiptPrinterPickerProps {
  /** prints the held receipt again (shown after a failed print) */
  onPrintAgain: () => void;
  /** the machine's printers; the default asks the shell */
  list?: () => Promise<PrinterInfo[]>;
}

function labelOf(p: PrinterInfo): string {
  return p.description && p.description !== p.name ? `${p.description} (${p.name})` : p.name;
}

export function ReceiptPrinterPicker({ onPrintAgain, list = listPrinters }: ReceiptPrinterPickerProps) {
  const { printer, failure } = useReceiptPrinterState();
  const [printers, setPrinters] = useState<PrinterInfo[]>([]);
  const [open, setOpen] = useState(false);

  const refresh = useCallback(() => {
    list().then(setPrinters, (error: unknown) => console.error("listing the printers failed:", error));
  }, [list]);

  useEffect(() => {
    loadReceiptPrinter().catch((error: unknown) => console.error("reading the receipt printer failed:", error));
    refresh();
  }, [refresh]);

  const listed = printers.find((p) => p.name === printer);
  const current = printer === null ? T.askEachTime : listed ? labelOf(listed) : fillText(T.printerGone, { printer });
  const choices: { value: string | null; label: string }[] = [
    { value: null, label: T.askEachTime },
    ...printers.map((p) => ({ value: p.name, label: labelOf(p) })),
    ...(printer !== null && !listed ? [{ value: printer, label: current }] : []),
  ];
  return (
    <div className="receipt-printer caption">
      <button
        type="button"
        className="receipt-printer-current"
        aria-expanded={open}
        onClick={() => {
          if (!open) refresh();
          setOpen(!open);
        }}
      >
        {T.receiptPrinter}: <strong>{current}</strong>
      </button>
      {failure !== null && printer !== null ? (
        <button type="button" className="btn-small" onClick={onPrintAgain}>
          {T.printAgain}
        </button>
      ) : null}
      {open ? (
        <div className="receipt-printer-menu" role="radiogroup" aria-label={T.receiptPrinter}>
          {choices.map((choice) => (
            <label key={choice.value ?? ""} className="receipt-printer-item">
              <input
                type="radio"
                name="receipt-printer"
                checked={choice.value === printer}
                onChange={() => {
                  setOpen(false);
                  void chooseReceiptPrinter(choice.value);
                }}
              />
              {choice.label}
            </label>
          ))}
        </div>
      ) : null}
    </div>
  );
}
