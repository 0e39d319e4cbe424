// The sync pill's text: hidden when online with nothing waiting; otherwise it says whether a sync
// runs, how many bills wait, and whether the device is offline.
import { COUNTER_TEXT } from "./counterTexts";
import { fillText } from "./texts";

export type SyncPill = { text: string; icon: "sync" | "offline"; turning: boolean } | null;

export function syncPill(online: boolean, syncing: boolean, pending: number): SyncPill {
  const t = COUNTER_TEXT;
  if (!online) {
    return { text: pending > 0 ? fillText(t.offlinePending, { n: pending }) : t.offline, icon: "offline", turning: false };
  }
  if (pending <= 0) return null;
  if (syncing) return { text: fillText(t.syncingN, { n: pending }), icon: "sync", turning: true };
  return { text: fillText(t.pendingN, { n: pending }), icon: "sync", turning: false };
}
