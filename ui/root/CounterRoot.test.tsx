import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { TEXT } from "../counter/texts";
import {
  installFetchFake,
  json,
  passwordGrantReply,
  storedSession,
  tokenPair,
  userRecord,
  type FakeHandler,
} from "../testing/backendFetchFake";

// Each test loads the root with a fresh module graph, so the shared backend client reads the
// local storage prepared for that test, like a program start.
async function startRoot({ stored }: { stored: boolean }) {
  vi.resetModules();
  const backend = await import("../data/backend");
  if (stored) localStorage.setItem(backend.SESSION_STORAGE_KEY, JSON.stringify(storedSession()));
  const subscriptions = { open: 0 };
  const subscribe = backend.backendClient.auth.onAuthStateChange.bind(backend.backendClient.auth);
  vi.spyOn(backend.backendClient.auth, "onAuthStateChange").mockImplementation((callback) => {
    const result = subscribe(callback);
    subscriptions.open += 1;
    const unsubscribe = result.data.subscription.unsubscribe;
    result.data.subscription.unsubscribe = () => {
      subscriptions.open -= 1;
      unsubscribe();
    };
    return result;
  });
  const shellCalls: string[] = [];
  // The counter screen's store runs on the SQL bridge double; shell commands are recorded and
  // other service operations ("event|listen", ...) answered with nothing.
  const { installSqlBridgeDouble } = await import("../testing/sqlBridgeDouble");
  bridge = installSqlBridgeDouble({
    fallback: async (cmd) => {
      if (!cmd.includes("|")) shellCalls.push(cmd);
      return null;
    },
  });
  const { CounterRoot } = await import("./CounterRoot");
  const view = render(<CounterRoot />);
  return { view, shellCalls, subscriptions, backendClient: backend.backendClient };
}

let bridge: { close(): void } | undefined;

const fakeBackend: FakeHandler = (request) => {
  switch (request.url.pathname) {
    case "/sb/auth/v1/token":
      return json(200, passwordGrantReply());
    case "/sb/auth/v1/user":
      return json(200, userRecord());
    case "/sb/auth/v1/logout":
      return new Response(null, { status: 204 });
    case "/sb/rest/v1/org_members":
      return json(200, [{ org_id: "o1" }]);
    default:
      return json(404, {});
  }
};

const closes = (calls: string[]) => calls.filter((c) => c === "close_back_office").length;
const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 20)));
const signInHeading = () => screen.findByRole("heading", { name: TEXT.login.heading });
const signedInHeading = () => screen.findByRole("heading", { name: TEXT.counter.title });

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  installFetchFake(fakeBackend);
});
afterEach(() => {
  bridge?.close();
  bridge = undefined;
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("CounterRoot", () => {
  it("without a stored session: renders nothing until the first read, then the sign-in screen, and closes the back office once", async () => {
    const { view, shellCalls } = await startRoot({ stored: false });
    expect(view.container).toBeEmptyDOMElement();
    expect(await signInHeading()).toBeInTheDocument();
    await settle();
    expect(closes(shellCalls)).toBe(1);
    expect(shellCalls).toEqual(["close_back_office"]);
  });

  it("with a stored session: shows the counter directly and sends no close", async () => {
    const { shellCalls } = await startRoot({ stored: true });
    expect(await signedInHeading()).toBeInTheDocument();
    expect(screen.queryByRole("heading", { name: TEXT.login.heading })).toBeNull();
    await settle();
    // The counter prepares the back-office pane; nothing closes it.
    expect(shellCalls).toEqual(["prepare_back_office"]);
  });

  it("signs in from the screen, keeps a renewal quiet, and closes the back office again on log-out", async () => {
    const user = userEvent.setup();
    const { shellCalls, backendClient } = await startRoot({ stored: false });
    await signInHeading();
    await user.type(screen.getByLabelText(TEXT.login.identifierLabel), "cashier@demo.halvo.test");
    await user.type(screen.getByLabelText(TEXT.login.passwordLabel), "pw");
    await user.click(screen.getByRole("button", { name: TEXT.login.submit }));
    const heading = await signedInHeading();
    expect(closes(shellCalls)).toBe(1);

    // A new session object replacing the current one (as a renewal does) changes nothing.
    const renewed = tokenPair();
    await act(async () => {
      await backendClient.auth.setSession({ access_token: renewed.access_token, refresh_token: "refresh-2" });
    });
    await settle();
    expect(screen.getByRole("heading", { name: TEXT.counter.title })).toBe(heading);
    expect(closes(shellCalls)).toBe(1);

    await user.click(screen.getByRole("button", { name: "Log out" }));
    expect(await signInHeading()).toBeInTheDocument();
    await settle();
    expect(closes(shellCalls)).toBe(2);
  });

  it("logs out while offline too", async () => {
    vi.stubGlobal("fetch", () => Promise.reject(new TypeError("fetch failed")));
    const user = userEvent.setup();
    const { shellCalls } = await startRoot({ stored: true });
    await signedInHeading();
    await user.click(screen.getByRole("button", { name: "Log out" }));
    expect(await signInHeading()).toBeInTheDocument();
    await settle();
    expect(closes(shellCalls)).toBe(1);
  });

  it("follows the web view's online and offline events, starting from its own flag", async () => {
    vi.spyOn(navigator, "onLine", "get").mockReturnValue(false);
    await startRoot({ stored: false });
    await signInHeading();
    expect(screen.getByRole("status")).toHaveTextContent(TEXT.login.offline);
    act(() => void window.dispatchEvent(new Event("online")));
    expect(screen.queryByRole("status")).toBeNull();
    act(() => void window.dispatchEvent(new Event("offline")));
    expect(screen.getByRole("status")).toHaveTextContent(TEXT.login.offline);
  });

  it("removes its listeners and its session subscription on unmount", async () => {
    const added = vi.spyOn(window, "addEventListener");
    const removed = vi.spyOn(window, "removeEventListener");
    const { view, shellCalls, subscriptions, backendClient } = await startRoot({ stored: true });
    await signedInHeading();
    expect(subscriptions.open).toBe(1);
    const handlerOf = (spy: typeof added, type: string) => spy.mock.calls.find(([t]) => t === type)?.[1];
    view.unmount();
    for (const type of ["online", "offline"]) {
      expect(handlerOf(added, type)).toBeDefined();
      expect(handlerOf(removed, type)).toBe(handlerOf(added, type));
    }
    expect(subscriptions.open).toBe(0);
    // A sign-out after unmounting reaches no root: nothing is closed.
    const sentBefore = [...shellCalls];
    await backendClient.auth.signOut({ scope: "local" });
    await settle();
    expect(shellCalls).toEqual(sentBefore);
    expect(shellCalls).not.toContain("close_back_office");
  });
});
