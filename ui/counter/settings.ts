// The counter's three device settings, kept as texts in local_meta: automatic printing
// (`auto_print`), the receipt printer's paper width (`thermal_width`) and whether the sidebar hides
// the Dashboard entry (`hide_dashboard`). The first is switched on the counter screen; the other two
// are chosen in the back office and reach the counter as the shell events "thermal-width" and
// "hide-dashboard". Reading is forgiving: a missing or unexpected value gives the default.
import { useEffect, useRef } from "react";
import { listen } from "../ipc";
import { getMeta, openLocalStore, setMeta, type MetaKey } from "../data/store";
import type { PaperWidth } from "./receipt/model";

export type { PaperWidth } from "./receipt/model";
export { AutoPrintSwitch, type AutoPrintSwitchProps } from "./receipt/AutoPrintSwitch";

export const THERMAL_WIDTH_EVENT = "thermal-width";
export const HIDE_DASHBOARD_EVENT = "hide-dashboard";

export const DEFAULT_AUTO_PRINT = true;
export const DEFAULT_THERMAL_WIDTH: PaperWidth = 80;
export const DEFAULT_HIDE_DASHBOARD = false;

// ---- reading rules ---------------------------------------------------------------------------

/** Automatic printing is off only for exactly "0"; no value, "", "false" or anything else is on. */
export function readAutoPrint(text: string | null | undefined): boolean {
  return text !== "0";
}

/** 58 only for exactly "58"; anything else ("80mm", "57", no value) is 80. */
export function readThermalWidth(text: string | null | undefined): PaperWidth {
  return text === "58" ? 58 : 80;
}

/** Hidden only for exactly "1"; anything else is shown. */
export function readHideDashboard(text: string | null | undefined): boolean {
  return text === "1";
}

// ---- event payload rules ---------------------------------------------------------------------

/** 58 only for the JSON number 58 (not the text "58"); anything else is 80. */
export function thermalWidthFromEvent(payload: unknown): PaperWidth {
  return payload === 58 ? 58 : 80;
}

/** On only for exactly true (not 1, not "true"). */
export function hideDashboardFromEvent(payload: unknown): boolean {
  return payload === true;
}

// ---- stored texts ----------------------------------------------------------------------------

export function autoPrintText(on: boolean): "1" | "0" {
  return on ? "1" : "0";
}

export function thermalWidthText(width: PaperWidth): "58" | "80" {
  return width === 58 ? "58" : "80";
}

export function hideDashboardText(on: boolean): "1" | "0" {
  return on ? "1" : "0";
}

// ---- loading and saving ----------------------------------------------------------------------

/** Writes one local_meta value; the default opens the shared store. */
export type MetaWriter = (key: MetaKey, value: string) => Promise<void>;
/** Reads one local_meta value; the default opens the shared store. */
export type MetaReader = (key: MetaKey) => Promise<string | null>;

const writeMeta: MetaWriter = async (key, value) => setMeta(await openLocalStore(), key, value);
const readMeta: MetaReader = async (key) => getMeta(await openLocalStore(), key);

export interface DeviceSettings {
  autoPrint: boolean;
  thermalWidth: PaperWidth;
  hideDashboard: boolean;
}

/** Reads the three settings with their reading rules (the counter screen's load uses it). A failed read fails the whole call. */
export async function loadDeviceSettings(read: MetaReader = readMeta): Promise<DeviceSettings> {
  const [autoPrint, thermalWidth, hideDashboard] = await Promise.all([
    read("auto_print"),
    read("thermal_width"),
    read("hide_dashboard"),
  ]);
  return {
    autoPrint: readAutoPrint(autoPrint),
    thermalWidth: readThermalWidth(thermalWidth),
    hideDashboard: readHideDashboard(hideDashboard),
  };
}

/**
 * A failed write is ignored on purpose: the setting stays applied on screen for as long as the
 * screen is shown, and the cashier gets no message about it.
 */
async function writeIgnoringFailure(write: MetaWriter, key: MetaKey, value: string): Promise<void> {
  try {
    await write(key, value);
  } catch {
    // ignored: see above
  }
}

export function saveAutoPrint(on: boolean, write: MetaWriter = writeMeta): Promise<void> {
  return writeIgnoringFailure(write, "auto_print", autoPrintText(on));
}

export function saveThermalWidth(width: PaperWidth, write: MetaWriter = writeMeta): Promise<void> {
  return writeIgnoringFailure(write, "thermal_width", thermalWidthText(width));
}

export function saveHideDashboard(on: boolean, write: MetaWriter = writeMeta): Promise<void> {
  return writeIgnoringFailure(write, "hide_dashboard", hideDashboardText(on));
}

// ---- shell events ----------------------------------------------------------------------------

export type ShellListen = (event: string, handler: (payload: unknown) => void) => Promise<() => void>;

export interface PreferenceHandlers {
  /** the width to apply at once (58 or 80, by the payload rule) */
  onThermalWidth: (width: PaperWidth) => void;
  /** the hide-dashboard flag to apply at once (by the payload rule) */
  onHideDashboard: (hide: boolean) => void;
}

export interface PreferenceEventDeps {
  listen: ShellListen;
  write: MetaWriter;
}

const defaultEventDeps: PreferenceEventDeps = { listen, write: writeMeta };

/**
 * Listens to "thermal-width" and "hide-dashboard" from the shell. Each event is read by its
 * payload rule, handed to the handler to apply at once, and stored ("58"/"80", "1"/"0"; a failed
 * write is ignored). Gives back a function that stops listening; a listener that registers only
 * after the stop is removed as soon as it arrives.
 */
export function listenToPreferenceEvents(
  handlers: PreferenceHandlers,
  deps: PreferenceEventDeps = defaultEventDeps,
): () => void {
  let stopped = false;
  const removers: (() => void)[] = [];
  const register = (event: string, apply: (payload: unknown) => void) => {
    deps.listen(event, apply).then(
      (remove) => (stopped ? remove() : removers.push(remove)),
      (error: unknown) => console.error(`listening to "${event}" failed: ${String(error)}`),
    );
  };
  register(THERMAL_WIDTH_EVENT, (payload) => {
    const width = thermalWidthFromEvent(payload);
    handlers.onThermalWidth(width);
    void saveThermalWidth(width, deps.write);
  });
  register(HIDE_DASHBOARD_EVENT, (payload) => {
    const hide = hideDashboardFromEvent(payload);
    handlers.onHideDashboard(hide);
    void saveHideDashboard(hide, deps.write);
  });
  return () => {
    stopped = true;
    for (const remove of removers.splice(0)) remove();
  };
}

/**
 * While the calling component is mounted, applies and stores the shell's preference events (see
 * listenToPreferenceEvents). The handlers may change between renders; the latest ones are called.
 */
export function usePreferenceEvents(handlers: PreferenceHandlers, deps?: PreferenceEventDeps): void {
  const latest = useRef(handlers);
  latest.current = handlers;
  useEffect(
    () =>
      listenToPreferenceEvents(
        {
          onThermalWidth: (width) => latest.current.onThermalWidth(width),
          onHideDashboard: (hide) => latest.current.onHideDashboard(hide),
        },
        deps,
      ),
    // The listeners live as long as the screen; new handlers are reached through `latest`.
    [],
  );
}
