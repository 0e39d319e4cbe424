// The one ordered chain through which the counter UI sends every back-office pane command.
// The shell must never see two pane commands of the counter at once, and the last one the
// counter issued must be the one that decides what the pane shows: so each command starts only
// after the previous one has settled, in call order, and a failure reaches only its own caller.
// (Printing the counter pane is not a pane command and does not queue here.)
import { invoke } from "../ipc";

export type PaneCommand = "prepare_back_office" | "show_back_office" | "hide_back_office" | "close_back_office";

/** The tail of the chain: settles when the last queued command has settled, never rejects. */
let tail: Promise<void> = Promise.resolve();

/**
 * How many times each pane command has been sent to the shell since the page loaded. A
 * diagnostic: the pane's state lives in the shell, and this is the page's side of the story
 * (readable from a WebDriver session as `window.__halvoPaneCommands`).
 */
const sent: Partial<Record<PaneCommand, number>> = {};

export function sentPaneCommands(): Readonly<Partial<Record<PaneCommand, number>>> {
  return { ...sent };
}

if (typeof window !== "undefined") {
  Object.defineProperty(window, "__halvoPaneCommands", { get: sentPaneCommands, configurable: true });
}

/** Queues a pane command; gives the command's own result (or rejects with its error text). */
export function runPaneCommand<T = unknown>(name: PaneCommand, args: Record<string, unknown> = {}): Promise<T> {
  const run = tail.then(() => {
    sent[name] = (sent[name] ?? 0) + 1;
    return invoke<T>(name, args);
  });
  tail = run.then(
    () => undefined,
    () => undefined,
  );
  return run;
}

/**
 * Closes the back-office pane and clears the site's sign-in (at every sign-out). The outcome is
 * ignored: the sign-in screen shows whether or not the shell managed to close anything.
 */
export function closeBackOffice(): void {
  void runPaneCommand("close_back_office").catch(() => undefined);
}
