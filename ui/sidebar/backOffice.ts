// The counter's side of the back-office pane: which page a sidebar view opens, the hand-off of the
// counter's sign-in to the site (the desktop-bridge address), the unseen preparation right after
// sign-in, `openView` behind every sidebar entry, and the automatic return to the counter.
// Plain logic without React; useBackOffice.ts binds one BackOfficeControl to a mounted counter
// screen. The shell does the pane work itself; see paneCommands.ts for the ordered chain.
import { backOfficeUrl } from "../data/auth";
import { backendClient } from "../data/backend";
import { DASHBOARD_PATH } from "../data/backoffice";
import { errorMessage } from "../data/errors";
import { listen } from "../ipc";
import { COUNTER_VIEW, DASHBOARD_VIEW } from "./navModel";
import { runPaneCommand, type PaneCommand } from "./paneCommands";
import { SIDEBAR_TEXT } from "./sidebarTexts";

/** The site's hand-off page, under the back-office origin; the fields follow "#". */
export const DESKTOP_BRIDGE_PATH = "/en/desktop-bridge";

/**
 * The shell's word that a hand-off did not reach a site page in time and was given up; its
 * payload `{shown}` says whether the counter had asked to see the pane meanwhile.
 */
export const HANDOFF_FAILED_EVENT = "back-office-handoff-failed";

/** The path a sidebar view opens: "" the dashboard, any other view below it (query kept). */
export function backOfficePath(view: string): string {
  return view === DASHBOARD_VIEW ? DASHBOARD_PATH : `${DASHBOARD_PATH}/${view}`;
}

/**
 * The desktop-bridge address: the origin of `address`, the bridge page and, in the fragment,
 * the form-encoded `access_token`, `refresh_token` and `next` (the fragment never reaches the
 * server; "+" and "/" in a token survive as %2B and %2F).
 */
export function bridgeUrl(address: string, tokens: SessionTokens, next: string): string {
  const fields = new URLSearchParams([
    ["access_token", tokens.access_token],
    ["refresh_token", tokens.refresh_token],
    ["next", next],
  ]);
  return `${new URL(address).origin}${DESKTOP_BRIDGE_PATH}#${fields.toString()}`;
}

export interface SessionTokens {
  access_token: string;
  refresh_token: string;
}

export interface BackOfficeDeps {
  /** The current backend session's tokens, or null when no one is signed in. */
  session(): Promise<SessionTokens | null>;
  runPaneCommand(name: PaneCommand, args?: Record<string, unknown>): Promise<unknown>;
  /** Listens for a shell event; gives back the function that stops listening. */
  listen?(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

export const defaultBackOfficeDeps: BackOfficeDeps = {
  async session() {
    try {
      const { data } = await backendClient.auth.getSession();
      return data.session ?? null;
    } catch {
      return null;
    }
  },
  runPaneCommand,
  listen,
};

export interface BackOfficeMode {
  online: boolean;
  /** The navigation model's counter is the site's counter page. */
  webCounterMode: boolean;
}

/**
 * Back-office control of one mounted counter screen. All of its state starts afresh with the
 * screen (that is after every sign-in), so each sign-in hands the new session over again.
 */
export class BackOfficeControl {
  /** The bridge address has been built on this screen; later addresses are plain. */
  handoffStarted = false;
  preparing = false;
  mounted = true;
  activeView: string = COUNTER_VIEW;
  error: string | null = null;

  /**
   * Addresses are built one at a time, in call order, and each command is handed to the pane
   * chain as soon as its address is ready: so whichever call builds the bridge address also
   * reaches the shell first, and the last view chosen is the last command the shell sees.
   */
  private addressChain: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly deps: BackOfficeDeps,
    private readonly changed: () => void = () => undefined,
  ) {}

  /**
   * The address for a site path: the first one on this screen (with a session) is the bridge
   * address, and `startedNow` says so.
   */
  async bridgeAddress(path: string): Promise<{ address: string; startedNow: boolean }> {
    const address = backOfficeUrl(path);
    if (this.handoffStarted) return { address, startedNow: false };
    const session = await this.deps.session();
    // Another call may have started the hand-off while this one waited for the session.
    if (!session || this.handoffStarted) return { address, startedNow: false };
    this.handoffStarted = true;
    return { address: bridgeUrl(address, session, path), startedNow: true };
  }

  /** Queues a step behind the address builds before it; gives its outcome. */
  private inOrder<T>(step: () => Promise<T>): Promise<T> {
    const run = this.addressChain.then(step);
    this.addressChain = run.catch(() => undefined);
    return run;
  }

  /** Loads the back office unseen with the hand-off, once per screen, when online. */
  async prepare(online: boolean): Promise<void> {
    if (!online || this.handoffStarted || this.preparing) return;
    this.preparing = true;
    try {
      const sent = await this.inOrder(async () => {
        const { address, startedNow } = await this.bridgeAddress(DASHBOARD_PATH);
        if (!this.mounted || !startedNow) return null;
        return { command: this.deps.runPaneCommand("prepare_back_office", { url: address }) };
      });
      if (sent) await sent.command;
    } catch {
      // Silent: the next preparation or openView builds a bridge address again.
      this.handoffStarted = false;
    } finally {
      this.preparing = false;
    }
  }

  /** The sidebar's navigation action. */
  async openView(view: string, mode: BackOfficeMode): Promise<void> {
    this.error = null;
    this.changed();
    let bridgeSent = false;
    try {
      const sent = await this.inOrder(async () => {
        if (view === COUNTER_VIEW && !(mode.webCounterMode && mode.online)) {
          return { command: this.deps.runPaneCommand("hide_back_office") };
        }
        const { address, startedNow } = await this.bridgeAddress(backOfficePath(view));
        if (!this.mounted) return null;
        bridgeSent = startedNow;
        return { command: this.deps.runPaneCommand("show_back_office", { url: address }) };
      });
      if (!sent) return;
      await sent.command;
      this.activeView = view;
    } catch (error) {
      // A hand-off that never reached the pane must be tried again, not skipped.
      if (bridgeSent) this.handoffStarted = false;
      this.activeView = COUNTER_VIEW;
      this.error = errorMessage(error);
    }
    this.changed();
  }

  /**
   * The shell gave up a hand-off: the next address is a bridge address again. When the counter
   * was waiting to see the pane, it is back on the counter with the error; the unseen
   * preparation's hand-off fails silently.
   */
  handoffFailed(payload: unknown): void {
    this.handoffStarted = false;
    const shown = typeof payload === "object" && payload !== null && (payload as { shown?: unknown }).shown === true;
    if (!shown) return;
    this.activeView = COUNTER_VIEW;
    this.error = SIDEBAR_TEXT.backOfficeNotOpened;
    this.changed();
  }

  /** Listens for the shell's word of a given-up hand-off; gives back the function that stops. */
  listenForHandoffFailure(): () => void {
    const listenTo = this.deps.listen;
    if (!listenTo) return () => undefined;
    let stopped = false;
    let remove: (() => void) | null = null;
    listenTo(HANDOFF_FAILED_EVENT, (payload) => this.handoffFailed(payload)).then(
      (stop) => (stopped ? stop() : (remove = stop)),
      (error: unknown) => console.error(`listening to "${HANDOFF_FAILED_EVENT}" failed: ${String(error)}`),
    );
    return () => {
      stopped = true;
      remove?.();
    };
  }

  /**
   * Called whenever the online state, the active view or web counter mode changes: offline, the
   * native counter comes back; online in web counter mode, the site's counter page opens.
   */
  autoReturn(mode: BackOfficeMode): Promise<void> | undefined {
    const onCounter = this.activeView === COUNTER_VIEW;
    const openWebCounter = mode.online && mode.webCounterMode && onCounter;
    const backToNative = !mode.online && (!onCounter || mode.webCounterMode);
    return openWebCounter || backToNative ? this.openView(COUNTER_VIEW, mode) : undefined;
  }
}
