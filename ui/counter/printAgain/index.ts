// Printing a receipt again: the last saved bill and any bill saved on this counter.
export { usePrintAgain, PRINT_KEY, type PrintAgainApi, type PrintAgainDeps, type HeldReceipt } from "./usePrintAgain";
export { BillsPanel, PrintAgainActions, BILL_SEARCH_WAIT_MS } from "./BillsPanel";
