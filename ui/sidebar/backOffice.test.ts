import { act, renderHook, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { BACK_OFFICE_ORIGIN } from "../data/backoffice";
import {
  BackOfficeControl,
  HANDOFF_FAILED_EVENT,
  backOfficePath,
  bridgeUrl,
  type BackOfficeDeps,
  type SessionTokens,
} from "./backOffice";
import type { PaneCommand } from "./paneCommands";
import { SIDEBAR_TEXT } from "./sidebarTexts";
import { useBackOffice } from "./useBackOffice";

const TOKENS: SessionTokens = { access_token: "eyJ.a+b/c=.sig", refresh_token: "r/+ x&y=z" };
const HOME = `${BACK_OFFICE_ORIGIN}/en/dashboard`;

interface Call {
  name: PaneCommand;
  args?: Record<string, unknown>;
}

/** A shell that records pane commands and fails the ones the test names. */
function fakeShell(options: { session?: SessionTokens | null; fail?: Partial<Record<PaneCommand, string>> } = {}) {
  const calls: Call[] = [];
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const deps: BackOfficeDeps = {
    session: async () => (options.session === undefined ? TOKENS : options.session),
    runPaneCommand: async (name, args) => {
      calls.push(args === undefined ? { name } : { name, args });
      const failure = options.fail?.[name];
      if (failure !== undefined) throw failure;
      return null;
    },
    listen: async (event, handler) => {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      set.add(handler);
      return () => set.delete(handler);
    },
  };
  /** The shell sends an event to the counter. */
  const emit = (event: string, payload: unknown) => {
    for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
  };
  const listening = (event: string) => listeners.get(event)?.size ?? 0;
  return { calls, deps, emit, listening };
}

/** Whether the address of the last show carried the hand-off. */
function lastShowIsBridge(calls: Call[]): boolean {
  const shows = calls.filter((c) => c.name === "show_back_office");
  return String(shows.at(-1)?.args?.url).includes("/en/desktop-bridge#");
}

/** The fields of a bridge address's fragment. */
function fragmentOf(url: string): Record<string, string> {
  const u = new URL(url);
  expect(u.origin + u.pathname).toBe(`${BACK_OFFICE_ORIGIN}/en/desktop-bridge`);
  return Object.fromEntries(new URLSearchParams(u.hash.slice(1)));
}

const native = { online: true, webCounterMode: false };

describe("addresses", () => {
  it.each<[string, string]>([
    ["", "/en/dashboard"],
    ["inventory", "/en/dashboard/inventory"],
    ["repairs/new", "/en/dashboard/repairs/new"],
    ["repairs?tab=ready", "/en/dashboard/repairs?tab=ready"],
    ["account", "/en/dashboard/account"],
    ["counter", "/en/dashboard/counter"],
  ])("view %j opens %s", (view, path) => {
    expect(backOfficePath(view)).toBe(path);
  });

  it("form-encodes the tokens and the next path in the fragment, in order, so '+' and '/' arrive intact", () => {
    const url = bridgeUrl(`${BACK_OFFICE_ORIGIN}/en/dashboard/sales`, TOKENS, "/en/dashboard/sales");
    const fragment = url.slice(url.indexOf("#") + 1);
    expect(fragment).toBe(
      "access_token=eyJ.a%2Bb%2Fc%3D.sig&refresh_token=r%2F%2B+x%26y%3Dz&next=%2Fen%2Fdashboard%2Fsales",
    );
    expect(fragmentOf(url)).toEqual({ ...TOKENS, next: "/en/dashboard/sales" });
    expect(url).not.toContain("?");
  });
});

describe("bridgeAddress", () => {
  it("hands the session over once per screen; later addresses are plain", async () => {
    const control = new BackOfficeControl(fakeShell().deps);
    const first = await control.bridgeAddress("/en/dashboard/inventory");
    expect(first.startedNow).toBe(true);
    expect(fragmentOf(first.address)).toEqual({ ...TOKENS, next: "/en/dashboard/inventory" });
    expect(await control.bridgeAddress("/en/dashboard/expiry")).toEqual({
      address: `${BACK_OFFICE_ORIGIN}/en/dashboard/expiry`,
      startedNow: false,
    });
  });

  it.each<[string, string]>([
    ["no leading slash", "dashboard"],
    ["another host", "//evil.example/en/dashboard"],
  ])("a path with %s gives the home address", async (_name, path) => {
    const control = new BackOfficeControl(fakeShell().deps);
    control.handoffStarted = true;
    expect((await control.bridgeAddress(path)).address).toBe(HOME);
  });

  it("without a session gives the plain address and leaves the hand-off to come", async () => {
    const control = new BackOfficeControl(fakeShell({ session: null }).deps);
    expect(await control.bridgeAddress("/en/dashboard")).toEqual({ address: HOME, startedNow: false });
    expect(control.handoffStarted).toBe(false);
  });
});

describe("prepare", () => {
  it("sends the bridge address unseen once, and nothing more while the hand-off stands", async () => {
    const shell = fakeShell();
    const control = new BackOfficeControl(shell.deps);
    await control.prepare(true);
    await control.prepare(true);
    expect(shell.calls).toHaveLength(1);
    expect(shell.calls[0].name).toBe("prepare_back_office");
    expect(fragmentOf(shell.calls[0].args!.url as string)).toEqual({ ...TOKENS, next: "/en/dashboard" });
  });

  it.each<[string, boolean, SessionTokens | null]>([
    ["offline", false, TOKENS],
    ["signed out", true, null],
  ])("sends nothing when %s", async (_name, online, session) => {
    const shell = fakeShell({ session });
    const control = new BackOfficeControl(shell.deps);
    await control.prepare(online);
    expect(shell.calls).toEqual([]);
    expect(control.handoffStarted).toBe(false);
  });

  it("a failed preparation is silent and the next view builds the bridge address again", async () => {
    const shell = fakeShell({ fail: { prepare_back_office: "no window" } });
    const control = new BackOfficeControl(shell.deps);
    await control.prepare(true);
    expect(control.handoffStarted).toBe(false);
    expect(control.error).toBeNull();
    await control.openView("inventory", native);
    expect(shell.calls.map((c) => c.name)).toEqual(["prepare_back_office", "show_back_office"]);
    expect(fragmentOf(shell.calls[1].args!.url as string).next).toBe("/en/dashboard/inventory");
  });

  it("stops before sending when the screen went away while the session was read", async () => {
    const shell = fakeShell();
    const control = new BackOfficeControl(shell.deps);
    const running = control.prepare(true);
    control.mounted = false;
    await running;
    expect(shell.calls).toEqual([]);
  });
});

describe("openView", () => {
  it.each<[string, string, { online: boolean; webCounterMode: boolean }, Call]>([
    ["counter hides the pane", "counter", native, { name: "hide_back_office" }],
    ["counter offline in web counter mode hides the pane", "counter", { online: false, webCounterMode: true }, { name: "hide_back_office" }],
    ["counter online in web counter mode opens the site's counter", "counter", { online: true, webCounterMode: true }, { name: "show_back_office", args: { url: `${HOME}/counter` } }],
    ["the dashboard", "", native, { name: "show_back_office", args: { url: HOME } }],
    ["a repairs child keeps its query", "repairs?tab=ready", native, { name: "show_back_office", args: { url: `${HOME}/repairs?tab=ready` } }],
  ])("%s", async (_name, view, mode, expected) => {
    const shell = fakeShell();
    const control = new BackOfficeControl(shell.deps);
    control.handoffStarted = true;
    await control.openView(view, mode);
    expect(shell.calls).toEqual([expected]);
    expect(control.activeView).toBe(view);
    expect(control.error).toBeNull();
  });

  it.each<[string, PaneCommand, string]>([
    ["a failed show", "show_back_office", "inventory"],
    ["a failed hide", "hide_back_office", "counter"],
  ])("%s returns to the counter and shows the error text", async (_name, command, view) => {
    const shell = fakeShell({ fail: { [command]: "back office url not allowed" } });
    const control = new BackOfficeControl(shell.deps);
    control.handoffStarted = true;
    control.activeView = "expiry";
    await control.openView(view, native);
    expect(control.activeView).toBe("counter");
    expect(control.error).toBe("back office url not allowed");
  });

  it("a failed show that carried the hand-off lets the next show carry it again", async () => {
    let failNext = true;
    const calls: string[] = [];
    const control = new BackOfficeControl({
      session: async () => TOKENS,
      runPaneCommand: async (_name, args) => {
        calls.push(String(args?.url));
        if (failNext) {
          failNext = false;
          throw new Error("geometry unavailable");
        }
        return null;
      },
    });
    await control.openView("inventory", native);
    expect(control.error).toBe("geometry unavailable");
    await control.openView("inventory", native);
    expect(calls.map((u) => u.includes("/en/desktop-bridge#"))).toEqual([true, true]);
    expect(control.error).toBeNull();
  });

  it("quick choices reach the shell in call order, the hand-off first", async () => {
    const shell = fakeShell();
    const control = new BackOfficeControl(shell.deps);
    await Promise.all([control.prepare(true), control.openView("inventory", native), control.openView("counter", native)]);
    expect(shell.calls.map((c) => c.name)).toEqual(["prepare_back_office", "show_back_office", "hide_back_office"]);
    expect(shell.calls[1].args).toEqual({ url: `${HOME}/inventory` });
    expect(control.activeView).toBe("counter");
  });
});

describe("autoReturn", () => {
  it.each<[string, boolean, boolean, string, PaneCommand | null]>([
    ["online, native, on a back-office view: nothing", true, false, "inventory", null],
    ["online, native, on the counter: nothing", true, false, "counter", null],
    ["online, web counter mode, on the counter: the site's counter", true, true, "counter", "show_back_office"],
    ["online, web counter mode, on a back-office view: nothing", true, true, "inventory", null],
    ["offline on a back-office view: hide", false, false, "inventory", "hide_back_office"],
    ["offline, native, on the counter: nothing", false, false, "counter", null],
    ["offline, web counter mode, on the counter: hide", false, true, "counter", "hide_back_office"],
  ])("%s", async (_name, online, webCounterMode, active, expected) => {
    const shell = fakeShell();
    const control = new BackOfficeControl(shell.deps);
    control.handoffStarted = true;
    control.activeView = active;
    await control.autoReturn({ online, webCounterMode });
    expect(shell.calls.map((c) => c.name)).toEqual(expected === null ? [] : [expected]);
    if (expected !== null) expect(control.activeView).toBe("counter");
  });
});

describe("a hand-off the shell gave up", () => {
  it.each<[string, unknown, string | null, string]>([
    ["while the counter waited to see the pane", { shown: true }, SIDEBAR_TEXT.backOfficeNotOpened, "counter"],
    ["of the unseen preparation", { shown: false }, null, "inventory"],
    ["with a payload of another shape", "shown", null, "inventory"],
    ["with no payload", null, null, "inventory"],
  ])("%s: the next show carries the hand-off again", async (_name, payload, error, view) => {
    const shell = fakeShell();
    const control = new BackOfficeControl(shell.deps);
    await control.openView("inventory", native);
    expect(lastShowIsBridge(shell.calls)).toBe(true);
    await control.openView("inventory", native);
    expect(lastShowIsBridge(shell.calls)).toBe(false);

    control.handoffFailed(payload);
    expect(control.error).toBe(error);
    expect(control.activeView).toBe(view);
    await control.openView("expiry", native);
    expect(lastShowIsBridge(shell.calls)).toBe(true);
    expect(fragmentOf(String(shell.calls.at(-1)?.args?.url)).next).toBe("/en/dashboard/expiry");
    expect(control.error).toBeNull();
  });
});

describe("useBackOffice", () => {
  it("shows the error when the shell gives up the hand-off, and the next show hands over again", async () => {
    const shell = fakeShell();
    const { result, unmount } = renderHook(() => useBackOffice(native, shell.deps));
    await waitFor(() => expect(shell.calls.map((c) => c.name)).toEqual(["prepare_back_office"]));
    await waitFor(() => expect(shell.listening(HANDOFF_FAILED_EVENT)).toBe(1));
    await act(() => result.current.openView("inventory"));
    expect(lastShowIsBridge(shell.calls)).toBe(false);
    expect(result.current.activeView).toBe("inventory");

    act(() => shell.emit(HANDOFF_FAILED_EVENT, { shown: true }));
    expect(result.current.backOfficeError).toBe(SIDEBAR_TEXT.backOfficeNotOpened);
    expect(result.current.activeView).toBe("counter");

    await act(() => result.current.openView("inventory"));
    expect(lastShowIsBridge(shell.calls)).toBe(true);
    expect(result.current.backOfficeError).toBeNull();
    expect(result.current.activeView).toBe("inventory");

    unmount();
    expect(shell.listening(HANDOFF_FAILED_EVENT)).toBe(0);
  });

  it("prepares on mount, opens a view, and returns to the counter when the device goes offline", async () => {
    const shell = fakeShell();
    const { result, rerender } = renderHook((mode: { online: boolean; webCounterMode: boolean }) => useBackOffice(mode, shell.deps), {
      initialProps: native,
    });
    await waitFor(() => expect(shell.calls.map((c) => c.name)).toEqual(["prepare_back_office"]));
    await act(() => result.current.openView("inventory"));
    expect(result.current.activeView).toBe("inventory");
    expect(shell.calls[1]).toEqual({ name: "show_back_office", args: { url: `${HOME}/inventory` } });

    rerender({ online: false, webCounterMode: false });
    await waitFor(() => expect(result.current.activeView).toBe("counter"));
    expect(shell.calls.map((c) => c.name)).toEqual(["prepare_back_office", "show_back_office", "hide_back_office"]);
  });

  it("prepares when the device comes online after starting offline", async () => {
    const shell = fakeShell();
    const { rerender } = renderHook((mode: { online: boolean; webCounterMode: boolean }) => useBackOffice(mode, shell.deps), {
      initialProps: { online: false, webCounterMode: false },
    });
    await new Promise((r) => setTimeout(r, 0));
    expect(shell.calls).toEqual([]);
    rerender(native);
    await waitFor(() => expect(shell.calls.map((c) => c.name)).toEqual(["prepare_back_office"]));
  });

  it("shows the error of a failed show until the next choice", async () => {
    const shell = fakeShell({ fail: { show_back_office: "invalid url" } });
    const { result } = renderHook(() => useBackOffice(native, shell.deps));
    await act(() => result.current.openView("expiry"));
    expect(result.current.backOfficeError).toBe("invalid url");
    expect(result.current.activeView).toBe("counter");
    await act(() => result.current.openView("counter"));
    expect(result.current.backOfficeError).toBeNull();
  });
});
