import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import {
  AutoPrintSwitch,
  hideDashboardFromEvent,
  listenToPreferenceEvents,
  loadDeviceSettings,
  readAutoPrint,
  readHideDashboard,
  readThermalWidth,
  saveAutoPrint,
  saveHideDashboard,
  saveThermalWidth,
  thermalWidthFromEvent,
  usePreferenceEvents,
  type MetaWriter,
  type PaperWidth,
  type PreferenceEventDeps,
} from "./settings";
import type { MetaKey } from "../data/store";

describe("reading stored settings", () => {
  it.each<[string | null, boolean]>([
    [null, true],
    ["", true],
    ["false", true],
    ["off", true],
    ["1", true],
    [" 0", true],
    ["0", false],
  ])("auto_print %j reads as %j", (text, on) => {
    expect(readAutoPrint(text)).toBe(on);
  });

  it.each<[string | null, PaperWidth]>([
    [null, 80],
    ["58", 58],
    ["80", 80],
    ["80mm", 80],
    ["57", 80],
    ["58mm", 80],
    [" 58", 80],
    ["", 80],
  ])("thermal_width %j reads as %j", (text, width) => {
    expect(readThermalWidth(text)).toBe(width);
  });

  it.each<[string | null, boolean]>([
    [null, false],
    ["1", true],
    ["0", false],
    ["true", false],
    [" 1", false],
  ])("hide_dashboard %j reads as %j", (text, hide) => {
    expect(readHideDashboard(text)).toBe(hide);
  });

  it("loads the three keys with their rules", async () => {
    const stored: Partial<Record<MetaKey, string>> = { thermal_width: "58", auto_print: "0" };
    const read = vi.fn(async (key: MetaKey) => stored[key] ?? null);
    await expect(loadDeviceSettings(read)).resolves.toEqual({ autoPrint: false, thermalWidth: 58, hideDashboard: false });
    expect(read.mock.calls.map(([key]) => key).sort()).toEqual(["auto_print", "hide_dashboard", "thermal_width"]);
  });
});

describe("event payloads", () => {
  it.each<[unknown, PaperWidth]>([
    [58, 58],
    [80, 80],
    ["58", 80],
    [58.5, 80],
    [null, 80],
    [[58], 80],
  ])("thermal-width %j applies %j", (payload, width) => {
    expect(thermalWidthFromEvent(payload)).toBe(width);
  });

  it.each<[unknown, boolean]>([
    [true, true],
    [false, false],
    [1, false],
    ["true", false],
    [null, false],
  ])("hide-dashboard %j applies %j", (payload, hide) => {
    expect(hideDashboardFromEvent(payload)).toBe(hide);
  });
});

describe("saving", () => {
  it.each<[string, () => (write: MetaWriter) => Promise<void>, MetaKey, string]>([
    ["auto print on", () => (w) => saveAutoPrint(true, w), "auto_print", "1"],
    ["auto print off", () => (w) => saveAutoPrint(false, w), "auto_print", "0"],
    ["width 58", () => (w) => saveThermalWidth(58, w), "thermal_width", "58"],
    ["width 80", () => (w) => saveThermalWidth(80, w), "thermal_width", "80"],
    ["hide dashboard on", () => (w) => saveHideDashboard(true, w), "hide_dashboard", "1"],
    ["hide dashboard off", () => (w) => saveHideDashboard(false, w), "hide_dashboard", "0"],
  ])("%s writes its text", async (_case, make, key, value) => {
    const write = vi.fn<MetaWriter>(async () => undefined);
    await make()(write);
    expect(write).toHaveBeenCalledWith(key, value);
  });

  it("ignores a failed write", async () => {
    const write = vi.fn<MetaWriter>(async () => {
      throw new Error("database is locked");
    });
    await expect(saveThermalWidth(58, write)).resolves.toBeUndefined();
  });
});

/** A shell that delivers events to whoever listens, and counts the listeners still registered. */
function fakeShell(registerDelay: Promise<void> = Promise.resolve()) {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const writes: [MetaKey, string][] = [];
  const deps: PreferenceEventDeps = {
    listen: async (event, handler) => {
      await registerDelay;
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      set.add(handler);
      return () => set.delete(handler);
    },
    write: async (key, value) => {
      writes.push([key, value]);
    },
  };
  const emit = (event: string, payload: unknown) => {
    for (const handler of listeners.get(event) ?? []) handler(payload);
  };
  const count = () => [...listeners.values()].reduce((n, set) => n + set.size, 0);
  return { deps, emit, count, writes };
}

describe("preference events", () => {
  it.each<[string, string, unknown, { width?: PaperWidth; hide?: boolean }, [MetaKey, string]]>([
    ["width 58", "thermal-width", 58, { width: 58 }, ["thermal_width", "58"]],
    ["width as the text 58", "thermal-width", "58", { width: 80 }, ["thermal_width", "80"]],
    ["hide on", "hide-dashboard", true, { hide: true }, ["hide_dashboard", "1"]],
    ["hide with payload 1", "hide-dashboard", 1, { hide: false }, ["hide_dashboard", "0"]],
  ])("%s is applied and stored", async (_case, event, payload, applied, stored) => {
    const shell = fakeShell();
    const seen: { width?: PaperWidth; hide?: boolean } = {};
    const stop = listenToPreferenceEvents(
      { onThermalWidth: (width) => (seen.width = width), onHideDashboard: (hide) => (seen.hide = hide) },
      shell.deps,
    );
    await Promise.resolve();
    await Promise.resolve();
    shell.emit(event, payload);
    await Promise.resolve();
    expect(seen).toEqual(applied);
    expect(shell.writes).toEqual([stored]);
    stop();
    expect(shell.count()).toBe(0);
  });

  it("stopping before the listeners are registered removes them when they arrive", async () => {
    let release!: () => void;
    const shell = fakeShell(new Promise<void>((done) => (release = done)));
    const onThermalWidth = vi.fn();
    const stop = listenToPreferenceEvents({ onThermalWidth, onHideDashboard: vi.fn() }, shell.deps);
    stop();
    release();
    await new Promise((done) => setTimeout(done, 0));
    expect(shell.count()).toBe(0);
    shell.emit("thermal-width", 58);
    expect(onThermalWidth).not.toHaveBeenCalled();
  });

  it("listens while the component is mounted and reaches its latest state", async () => {
    const shell = fakeShell();
    function Screen() {
      const [width, setWidth] = useState<PaperWidth>(80);
      const [hide, setHide] = useState(false);
      usePreferenceEvents({ onThermalWidth: setWidth, onHideDashboard: setHide }, shell.deps);
      return <output>{`${width} ${hide ? "hidden" : "shown"}`}</output>;
    }
    const view = render(<Screen />);
    await act(async () => undefined);
    expect(shell.count()).toBe(2);
    act(() => shell.emit("thermal-width", 58));
    act(() => shell.emit("hide-dashboard", true));
    expect(screen.getByRole("status")).toHaveTextContent("58 hidden");
    view.unmount();
    expect(shell.count()).toBe(0);
  });
});

describe("AutoPrintSwitch", () => {
  it.each([true, false])("starting %j, a press flips it", async (start) => {
    const changes: boolean[] = [];
    function Panel() {
      const [on, setOn] = useState(start);
      return (
        <AutoPrintSwitch
          on={on}
          onChange={(next) => {
            changes.push(next);
            setOn(next);
          }}
        />
      );
    }
    render(<Panel />);
    const control = screen.getByRole("switch", { name: "Print automatically" });
    expect(control).toHaveAttribute("aria-checked", String(start));
    await userEvent.click(control);
    expect(control).toHaveAttribute("aria-checked", String(!start));
    expect(changes).toEqual([!start]);
  });
});
