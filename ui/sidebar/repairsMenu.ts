// Whether the repairs menu is expanded: kept in the counter pane's local storage so that it
// survives restarts and is shared by every sidebar on the page. A change raises a window event
// that the other sidebars listen to (the browser's storage event covers other pages).
import { useCallback, useEffect, useState } from "react";

export const REPAIRS_MENU_KEY = "halvo-repairs-menu";
export const REPAIRS_MENU_EVENT = "halvo:repairs-menu";

/** Expanded when the stored value is "1"; any storage failure counts as collapsed. */
export function readRepairsMenu(): boolean {
  try {
    return window.localStorage.getItem(REPAIRS_MENU_KEY) === "1";
  } catch {
    return false;
  }
}

export function writeRepairsMenu(expanded: boolean): void {
  try {
    window.localStorage.setItem(REPAIRS_MENU_KEY, expanded ? "1" : "0");
  } catch {
    // ignored: the menu then reads as collapsed
  }
  window.dispatchEvent(new Event(REPAIRS_MENU_EVENT));
}

/** The shared expanded state and its setter. */
export function useRepairsMenu(): [boolean, (expanded: boolean) => void] {
  const [expanded, setExpanded] = useState(readRepairsMenu);
  useEffect(() => {
    const reread = () => setExpanded(readRepairsMenu());
    window.addEventListener(REPAIRS_MENU_EVENT, reread);
    window.addEventListener("storage", reread);
    return () => {
      window.removeEventListener(REPAIRS_MENU_EVENT, reread);
      window.removeEventListener("storage", reread);
    };
  }, []);
  const set = useCallback((next: boolean) => writeRepairsMenu(next), []);
  return [expanded, set];
}
