// The receipt of the last saved bill: its model, its view and printing.
export * from "./model";
export { Receipt, ReceiptPage, ReceiptBody, RECEIPT_ROOT_CLASS, type ReceiptProps, type ReceiptBodyProps } from "./Receipt";
export { printReceipt, printAfterSave, AUTO_PRINT_DELAY_MS, type PrintDeps } from "./print";
export { AutoPrintSwitch, AUTO_PRINT_LABEL, type AutoPrintSwitchProps } from "./AutoPrintSwitch";
export { ReceiptPrinterPicker, type ReceiptPrinterPickerProps } from "./ReceiptPrinterPicker";
export {
  applyReceiptPrinter,
  chooseReceiptPrinter,
  chosenPrinter,
  lastPrintFailure,
  listPrinters,
  loadReceiptPrinter,
  measureReceiptPage,
  pageForReceipt,
  printFailureText,
  type PrinterInfo,
  type ReceiptPageSize,
} from "./printer";
