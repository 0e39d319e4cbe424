// The counter's side of synchronisation, without React: the syncing mark, the error of the last
// run, the pending count, the uploaded banner and the rejected bills; one run with its after-steps
// (sign-out when the membership is gone, the lists, the navigation and the load after a success);
// "Try again" on a rejected bill. useSyncControl.ts binds it to the screen and runs the timers.
import type { CounterDeps } from "./counterDeps";
import { COUNTER_TEXT as T } from "./counterTexts";
import { errorMessage, isDiskFull } from "../data/errors";
import type { RejectedBill } from "../data/outbox";
import { NO_MEMBERSHIP } from "../data/sync";

/** How long the "bills uploaded" banner stays. */
export const UPLOADED_BANNER_MS = 5_000;

export type SyncDeps = Pick<
  CounterDeps,
  "runSync" | "countPendingBills" | "getRejectedBills" | "retryParkedBill" | "setNoShopNotice" | "signOut"
>;

export class SyncControl {
  /** runs under way on this screen (a second one joins the first in runSync) */
  runs = 0;
  error: string | null = null;
  pending = 0;
  /** bills uploaded by the last non-silent run, while its banner shows */
  uploaded: number | null = null;
  rejected: RejectedBill[] = [];
  mounted = true;
  private uploadedTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly deps: () => SyncDeps,
    /** after a successful run: refresh the navigation and repeat the load */
    private readonly afterSuccess: () => Promise<void>,
    private readonly changed: () => void = () => undefined,
  ) {}

  get syncing(): boolean {
    return this.runs > 0;
  }

  setPending(n: number): void {
    if (!this.mounted) return;
    this.pending = n;
    this.changed();
  }

  /** The pending count and the rejected bills, read again. */
  async reloadLists(): Promise<void> {
    const d = this.deps();
    const [n, bills] = await Promise.all([d.countPendingBills(), d.getRejectedBills()]);
    if (!this.mounted) return;
    this.pending = n;
    this.rejected = bills;
    this.changed();
  }

  loadRejected(): void {
    this.deps()
      .getRejectedBills()
      .then(
        (bills) => {
          if (!this.mounted) return;
          this.rejected = bills;
          this.changed();
        },
        (error: unknown) => console.error("reading rejected bills failed:", error),
      );
  }

  async run(silent: boolean): Promise<void> {
    const d = this.deps();
    this.runs += 1;
    this.changed();
    try {
      const result = await d.runSync({ silent });
      if (!result.ok && result.error === NO_MEMBERSHIP) {
        d.setNoShopNotice();
        await d.signOut();
        return;
      }
      if (!this.mounted) return;
      this.error = result.ok ? null : isDiskFull(result.error) ? T.syncDiskFull : result.error;
      if (result.ok && !silent && result.pushed > 0) this.showUploaded(result.pushed);
      this.changed();
      await this.reloadLists().catch((error: unknown) => console.error("reading the bill lists failed:", error));
      if (result.ok) await this.afterSuccess();
    } catch (error) {
      if (this.mounted) this.error = errorMessage(error);
    } finally {
      if (this.mounted) {
        this.runs -= 1;
        this.changed();
      }
    }
  }

  /** "Try again" on a rejected bill: back in the queue, the lists read again, a sync. */
  retry(id: string): void {
    this.deps()
      .retryParkedBill(id)
      .then(() => this.reloadLists())
      .then(
        () => this.run(false),
        (error: unknown) => {
          this.error = errorMessage(error);
          this.changed();
        },
      );
  }

  private showUploaded(n: number): void {
    this.uploaded = n;
    if (this.uploadedTimer !== null) clearTimeout(this.uploadedTimer);
    this.uploadedTimer = setTimeout(() => {
      this.uploadedTimer = null;
      this.uploaded = null;
      this.changed();
    }, UPLOADED_BANNER_MS);
  }

  dispose(): void {
    this.mounted = false;
    if (this.uploadedTimer !== null) clearTimeout(this.uploadedTimer);
    this.uploadedTimer = null;
  }
}
