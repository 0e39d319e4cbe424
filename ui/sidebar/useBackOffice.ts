// Binds the back-office control to the mounted counter screen: prepares the pane (with the
// sign-in hand-off) on mount and whenever the device comes online, returns to the counter by
// itself when it goes offline, hears when the shell gave up a hand-off, and gives the sidebar its
// navigation action.
import { useCallback, useEffect, useReducer, useRef } from "react";
import { BackOfficeControl, defaultBackOfficeDeps, type BackOfficeDeps, type BackOfficeMode } from "./backOffice";

export { bridgeUrl, backOfficePath, BackOfficeControl } from "./backOffice";

export interface BackOfficeState {
  /** The sidebar view on screen: "counter", "" (dashboard) or a site view. */
  activeView: string;
  /** Text of the last failed show or hide, for the counter's red banner; null when none. */
  backOfficeError: string | null;
  /** The sidebar's navigation action. */
  openView(view: string): Promise<void>;
}

export function useBackOffice(mode: BackOfficeMode, deps: BackOfficeDeps = defaultBackOfficeDeps): BackOfficeState {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const controlRef = useRef<BackOfficeControl | null>(null);
  if (controlRef.current === null) controlRef.current = new BackOfficeControl(deps, rerender);
  const control = controlRef.current;

  const modeRef = useRef(mode);
  modeRef.current = mode;

  useEffect(() => {
    control.mounted = true;
    return () => {
      control.mounted = false;
    };
  }, [control]);

  useEffect(() => control.listenForHandoffFailure(), [control]);

  useEffect(() => {
    void control.prepare(mode.online);
  }, [control, mode.online]);

  const { activeView } = control;
  useEffect(() => {
    void control.autoReturn({ online: mode.online, webCounterMode: mode.webCounterMode });
  }, [control, mode.online, mode.webCounterMode, activeView]);

  const openView = useCallback((view: string) => control.openView(view, modeRef.current), [control]);

  return { activeView, backOfficeError: control.error, openView };
}
