// Binds one SyncControl (./syncControl.ts) to a mounted counter screen: at first display and on
// every change of the online state the rejected bills are read, and while online a sync runs at
// once and every 5 minutes; when the window gains focus while online and idle, the navigation is
// refreshed (a lost membership starts a sync, which signs out).
import { useEffect, useReducer, useRef } from "react";
import type { NavRefreshOutcome } from "./counterDeps";
import { SyncControl, type SyncDeps } from "./syncControl";
import { NO_MEMBERSHIP } from "../data/sync";

/** A sync run every 5 minutes while online. */
export const SYNC_INTERVAL_MS = 300_000;

export interface SyncBinding {
  online: boolean;
  deps: () => SyncDeps & { isSyncInFlight(): boolean };
  /** after a successful run: refresh the navigation and repeat the load */
  afterSuccess: () => Promise<void>;
  refreshNav: () => Promise<NavRefreshOutcome>;
}

export function useSyncControl(binding: SyncBinding): SyncControl {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const latest = useRef(binding);
  latest.current = binding;
  const ref = useRef<SyncControl | null>(null);
  ref.current ??= new SyncControl(binding.deps, () => latest.current.afterSuccess(), rerender);
  const control = ref.current;

  useEffect(() => {
    control.mounted = true;
    return () => control.dispose();
  }, [control]);

  const { online } = binding;
  useEffect(() => {
    control.loadRejected();
    if (!online) return;
    void control.run(false);
    const timer = setInterval(() => void control.run(false), SYNC_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [control, online]);

  useEffect(() => {
    const onFocus = () => {
      const b = latest.current;
      if (!b.online || control.syncing || b.deps().isSyncInFlight()) return;
      b.refreshNav().then(
        (outcome) => {
          if (outcome === NO_MEMBERSHIP) void control.run(false);
        },
        (error: unknown) => console.error("navigation refresh failed:", error),
      );
    };
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [control]);

  return control;
}
