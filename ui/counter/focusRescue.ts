// Keeps the keyboard focus on the counter screen. When the control that held it is removed or
// disabled (the customer search box once a customer is chosen, a line's "−" that took the last
// unit, "Sync now" while its sync runs, the payment inputs a save resets), the focus would
// otherwise fall to the page's body: Tab then starts again from the top of the window and the
// next scan types into nothing. The focus goes to a fallback control (the search box) instead.
import { useEffect, useLayoutEffect, useRef, type RefObject } from "react";

function isDisabled(element: Element): boolean {
  return (element as Partial<HTMLButtonElement>).disabled === true;
}

/**
 * Whether the focus was lost by the screen rather than moved by the cashier: the control that last
 * held it is gone or disabled, and nothing usable holds it now. A click on the empty background
 * also leaves the focus on the body, but the control it left is still there; that is not a loss.
 */
export function focusWasLost(active: Element | null, last: Element | null, body: Element | null): boolean {
  if (last === null) return false;
  if (active !== null && active !== body && !isDisabled(active)) return false;
  return !last.isConnected || isDisabled(last);
}

/**
 * After every render of the screen: when the focus was lost (see `focusWasLost`) from a control
 * inside `root`, focus `fallback`. A null fallback (the screen shows no usable control) leaves the
 * focus alone.
 */
export function useFocusRescue(root: RefObject<HTMLElement | null>, fallback: RefObject<HTMLElement | null> | null): void {
  const last = useRef<Element | null>(null);
  useEffect(() => {
    const onFocusIn = (e: FocusEvent) => {
      const target = e.target;
      if (target instanceof Element) last.current = root.current?.contains(target) ? target : null;
    };
    document.addEventListener("focusin", onFocusIn);
    return () => document.removeEventListener("focusin", onFocusIn);
  }, [root]);
  useLayoutEffect(() => {
    const target = fallback?.current;
    if (!target || !focusWasLost(document.activeElement, last.current, document.body)) return;
    last.current = null;
    target.focus();
  });
}
