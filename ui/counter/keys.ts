// The counter's keyboard shortcuts as one table: each row names its keys, when it applies and what
// it does. The screen listens on the whole document (while the counter is not served by the back
// office) and runs the first row that matches; a row whose action reports true suppresses the
// key's own action.
import { useEffect, useRef } from "react";
import { PRINT_KEY } from "./printAgain/usePrintAgain";

/** What the shortcuts act on. */
export interface CounterKeyActions {
  /** the save sequence */
  save(): void;
  focusSearch(): void;
  /** one of the product list's keys; true when the open list used it */
  listKey(key: string): boolean;
  /** prints the last saved bill's receipt */
  printLast(): void;
}

export interface CounterKeyContext {
  key: string;
  /** the element with the focus */
  active: Element | null;
  searchInput: HTMLElement | null;
  actions: CounterKeyActions;
}

export interface CounterKey {
  keys: readonly string[];
  /** whether the row applies where the focus is */
  when(k: CounterKeyContext): boolean;
  /** true when the key's own action is to be suppressed */
  act(k: CounterKeyContext): boolean;
}

/** Whether the focus is in a box that takes typing (where "/" is typed, not a shortcut). */
export function isTextField(element: Element | null): boolean {
  if (!element) return false;
  if (element instanceof HTMLTextAreaElement) return true;
  if (element instanceof HTMLInputElement) {
    return !["button", "checkbox", "radio", "submit", "reset", "range", "color", "file", "image"].includes(element.type);
  }
  return (element as HTMLElement).isContentEditable === true;
}

export const COUNTER_KEYS: readonly CounterKey[] = [
  // F9 saves wherever the focus is.
  { keys: ["F9"], when: () => true, act: (k) => (k.actions.save(), true) },
  // The print key prints the last saved bill's receipt wherever the focus is.
  { keys: [PRINT_KEY], when: () => true, act: (k) => (k.actions.printLast(), true) },
  // "/" jumps to the search box unless it is being typed.
  { keys: ["/"], when: (k) => !isTextField(k.active), act: (k) => (k.actions.focusSearch(), true) },
  // The open product list's keys, unless the focus is in another text field.
  {
    keys: ["ArrowDown", "ArrowUp", "Enter", "Escape"],
    when: (k) => !isTextField(k.active) || k.active === k.searchInput,
    act: (k) => k.actions.listKey(k.key),
  },
];

/** Runs the first row of `table` for the key; true when the key's own action is to be suppressed. */
export function runCounterKey(table: readonly CounterKey[], k: CounterKeyContext): boolean {
  const row = table.find((r) => r.keys.includes(k.key) && r.when(k));
  return row ? row.act(k) : false;
}

/** While `enabled`, the table's keys on the whole document; the latest actions are used. */
export function useCounterKeys(
  enabled: boolean,
  actions: CounterKeyActions,
  searchInput: { current: HTMLElement | null },
  table: readonly CounterKey[] = COUNTER_KEYS,
): void {
  const latest = useRef(actions);
  latest.current = actions;
  useEffect(() => {
    if (!enabled) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      const context = { key: e.key, active: document.activeElement, searchInput: searchInput.current, actions: latest.current };
      if (runCounterKey(table, context)) e.preventDefault();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [enabled, searchInput, table]);
}
