import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setIpcTransport } from "../../ipc";
import { printReceipt } from "./print";
import {
  applyReceiptPrinter,
  chooseReceiptPrinter,
  chosenPrinter,
  lastPrintFailure,
  loadReceiptPrinter,
  pageForReceipt,
  printFailureText,
  readReceiptPrinter,
} from "./printer";
import { ReceiptPrinterPicker } from "./ReceiptPrinterPicker";

afterEach(() => applyReceiptPrinter(null));

describe("the receipt printer choice", () => {
  it.each<[string | null, string | null]>([
    [null, null],
    ["", null],
    ["Till-58", "Till-58"],
  ])("a stored %j means %j (null: ask each time)", (stored, chosen) => {
    expect(readReceiptPrinter(stored)).toBe(chosen);
  });

  it("is stored as the printer's name, or an empty text for ask each time, and applies at once even when the write fails", async () => {
    const written: string[] = [];
    await chooseReceiptPrinter("Till-58", async (value) => void written.push(value));
    expect(chosenPrinter()).toBe("Till-58");
    await chooseReceiptPrinter(null, async (value) => void written.push(value));
    expect(written).toEqual(["Till-58", ""]);
    await chooseReceiptPrinter("Kitchen", () => Promise.reject(new Error("disk full")));
    expect(chosenPrinter()).toBe("Kitchen");
    await loadReceiptPrinter(async () => "Till-80");
    expect(chosenPrinter()).toBe("Till-80");
  });
});

describe("the page of a receipt", () => {
  it.each<[58 | 80, number, number]>([
    [58, 96, 26.4], // one inch of receipt: 25.4 mm and a millimetre to spare
    [80, 378, 101.1], // 100.0125 mm and the millimetre, rounded up to the tenth
    [58, 0, 1],
  ])("%i mm roll, %f px of receipt: %f mm long", (width, px, mm) => {
    expect(pageForReceipt(width, px)).toEqual({ widthMm: width, heightMm: mm });
  });
});

describe("printing to the chosen printer", () => {
  it.each<[string, string]>([
    ["printer-missing: Till-58", "Printer Till-58 was not found. The bill is saved: print it again once the printer is back."],
    ["printer-stopped: Till-58", "Printer Till-58 is stopped. The bill is saved: print it again once the printer is started."],
    ["printer-not-accepting: Till-58", "Printer Till-58 is not accepting jobs. The bill is saved: print it again once it accepts jobs."],
    ["Printer not found", "Printing on Till-58 failed: Printer not found. The bill is saved: print it again."],
  ])("the shell's %j reads %j", (error, text) => {
    expect(printFailureText("Till-58", error)).toBe(text);
  });

  it("sends the roll's page with the printer and never opens a dialog; a refusal rejects with the worded text until a print goes through", async () => {
    const pagePrint = vi.fn();
    const log = vi.fn();
    const printPage = vi.fn(async (_args?: unknown) => null);
    const deps = { printer: () => "Till-58", measure: () => ({ widthMm: 58 as const, heightMm: 120.4 }), pagePrint, log };

    await printReceipt({ ...deps, printPage });
    expect(printPage).toHaveBeenCalledWith({ printer: "Till-58", widthMm: 58, heightMm: 120.4 });

    printPage.mockRejectedValueOnce("printer-stopped: Till-58");
    await expect(printReceipt({ ...deps, printPage })).rejects.toThrow("Printer Till-58 is stopped.");
    expect(lastPrintFailure()).toMatch(/^Printer Till-58 is stopped/);

    await printReceipt({ ...deps, printPage });
    expect(lastPrintFailure()).toBeNull();
    expect(pagePrint).not.toHaveBeenCalled();

    // Nothing saved yet: nothing is sent.
    await printReceipt({ ...deps, printPage, measure: () => null });
    expect(printPage).toHaveBeenCalledTimes(3);
  });
});

describe("ReceiptPrinterPicker", () => {
  it("lists ask each time and the machine's printers, stores the choice, and offers print again after a failure", async () => {
    const written: string[] = [];
    const restore = setIpcTransport(async (cmd, args) => {
      if (cmd === "sql|select") return [];
      if (cmd === "sql|execute") {
        const values = (args as { values?: unknown[] }).values ?? [];
        if (values.includes("receipt_printer")) written.push(String(values[values.length - 1]));
        return [0, 0];
      }
      if (cmd === "sql|load") return "sqlite:tavrinos.db";
      throw `unexpected ${cmd}`;
    });
    try {
      const user = userEvent.setup();
      const onPrintAgain = vi.fn();
      const list = async () => [
        { name: "Till-58", description: "Counter roll", default: true },
        { name: "Office", description: "Office", default: false },
      ];
      render(<ReceiptPrinterPicker onPrintAgain={onPrintAgain} list={list} />);
      const current = await screen.findByRole("button", { name: "Receipt printer: Ask each time" });
      await user.click(current);
      expect((await screen.findAllByRole("radio")).map((r) => r.parentElement?.textContent)).toEqual([
        "Ask each time",
        "Counter roll (Till-58)",
        "Office",
      ]);
      await user.click(screen.getByRole("radio", { name: "Counter roll (Till-58)" }));
      expect(chosenPrinter()).toBe("Till-58");
      expect(screen.getByRole("button", { name: "Receipt printer: Counter roll (Till-58)" })).toBeTruthy();
      expect(screen.queryByRole("button", { name: "Print again" })).toBeNull();

      await act(async () => {
        await printReceipt({
          printer: chosenPrinter,
          measure: () => ({ widthMm: 58, heightMm: 90 }),
          printPage: () => Promise.reject("printer-missing: Till-58"),
        }).catch(() => undefined);
      });
      await user.click(screen.getByRole("button", { name: "Print again" }));
      expect(onPrintAgain).toHaveBeenCalledTimes(1);
    } finally {
      restore();
    }
  });
});
