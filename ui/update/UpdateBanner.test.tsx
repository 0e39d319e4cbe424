import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setIpcTransport, type Update } from "../ipc";
import { readyText, UPDATE_CHECK_INTERVAL_MS, UpdateBanner, type UpdateServices } from "./UpdateBanner";

const NEWER: Update = { rid: 7, version: "0.3.24", currentVersion: "0.3.23", date: null, body: null, rawJson: {} };

interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

/** A hand-written update service: each call takes the next scripted answer (a value, an error or a pending promise). */
type Answer<T> = T | Error | Deferred<T>;
class FakeServices implements UpdateServices {
  calls: string[] = [];
  checks: Answer<Update | null>[] = [];
  downloads: Answer<null>[] = [];
  installs: Answer<null>[] = [];
  restarts: Answer<null>[] = [];

  private answer<T>(queue: Answer<T>[], fallback: T): Promise<T> {
    const next = queue.length > 0 ? queue.shift()! : fallback;
    if (next instanceof Error) return Promise.reject(next.message);
    if (next && typeof next === "object" && "promise" in next) return (next as Deferred<T>).promise;
    return Promise.resolve(next as T);
  }
  check() {
    this.calls.push("check");
    return this.answer(this.checks, null);
  }
  download(update: Update) {
    this.calls.push(`download ${update.version}`);
    return this.answer(this.downloads, null);
  }
  install(update: Update) {
    this.calls.push(`install ${update.version}`);
    return this.answer(this.installs, null);
  }
  restart() {
    this.calls.push("restart");
    return this.answer(this.restarts, null);
  }
}

/** Lets pending promise reactions run (inside act, so React applies the state they set). */
const flush = () => act(async () => {});
const nextHour = () => act(async () => {
  await vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL_MS);
});
const banner = () => screen.queryByRole("status");

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("UpdateBanner", () => {
  it.each([
    ["0.3.24", "Update ready (v0.3.24) — restart to apply."],
    ["", "Update ready — restart to apply."],
  ])("ready text for version %j", (version, text) => {
    expect(readyText(version)).toBe(text);
  });

  it("shows nothing while the feed offers nothing newer, and checks once an hour", async () => {
    const services = new FakeServices();
    render(<UpdateBanner services={services} />);
    await flush();
    expect(services.calls).toEqual(["check"]);
    expect(banner()).toBeNull();
    await nextHour();
    await nextHour();
    expect(services.calls).toEqual(["check", "check", "check"]);
    expect(banner()).toBeNull();
  });

  it("offers the restart only after the download has been verified, then stops checking", async () => {
    const services = new FakeServices();
    const download = deferred<null>();
    services.checks = [NEWER];
    services.downloads = [download];
    render(<UpdateBanner services={services} />);
    await flush();
    expect(services.calls).toEqual(["check", "download 0.3.24"]);
    expect(banner()).toBeNull(); // downloading shows nothing
    download.resolve(null);
    await flush();
    expect(banner()).toHaveTextContent("Update ready (v0.3.24) — restart to apply.");
    expect(screen.getByRole("button", { name: "Restart now" })).toBeInTheDocument();
    await nextHour();
    await nextHour();
    expect(services.calls).toEqual(["check", "download 0.3.24"]);
  });

  it.each([
    ["the check fails (offline, feed unreachable or malformed)", [new Error("download of latest.json failed"), NEWER], [null]],
    ["the download fails (signature of another key)", [NEWER, NEWER], [new Error("the downloaded update 0.3.24 was discarded"), null]],
  ])("stays silent when %s and finds the update at the next hourly step", async (_what, checks, downloads) => {
    const services = new FakeServices();
    services.checks = checks as Answer<Update | null>[];
    services.downloads = downloads as Answer<null>[];
    render(<UpdateBanner services={services} />);
    await flush();
    expect(banner()).toBeNull();
    await nextHour();
    expect(banner()).toHaveTextContent("Update ready (v0.3.24) — restart to apply.");
  });

  it("keeps an earlier error hidden while later checks find nothing newer", async () => {
    const services = new FakeServices();
    services.checks = [NEWER, null];
    services.downloads = [new Error("signature")];
    render(<UpdateBanner services={services} />);
    await flush();
    await nextHour();
    expect(services.calls).toEqual(["check", "download 0.3.24", "check"]);
    expect(banner()).toBeNull();
  });

  it("installs, then restarts, when the cashier presses Restart now", async () => {
    const services = new FakeServices();
    services.checks = [NEWER];
    render(<UpdateBanner services={services} />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Restart now" }));
    await flush();
    expect(services.calls).toEqual(["check", "download 0.3.24", "install 0.3.24", "restart"]);
  });

  it.each([
    ["install", [new Error("cannot install the update")], [], ["check", "download 0.3.24", "install 0.3.24"]],
    ["restart", [], [new Error("restarting failed")], ["check", "download 0.3.24", "install 0.3.24", "restart"]],
  ])("hides the banner when %s fails and checks no more", async (_what, installs, restarts, calls) => {
    const services = new FakeServices();
    services.checks = [NEWER, NEWER];
    services.installs = installs as Answer<null>[];
    services.restarts = restarts as Answer<null>[];
    render(<UpdateBanner services={services} />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Restart now" }));
    await flush();
    expect(banner()).toBeNull();
    await nextHour();
    expect(services.calls).toEqual(calls);
  });

  it("does nothing more once removed, even when a download finishes later", async () => {
    const services = new FakeServices();
    const download = deferred<null>();
    services.checks = [NEWER];
    services.downloads = [download];
    const view = render(<UpdateBanner services={services} />);
    await flush();
    view.unmount();
    download.resolve(null);
    await flush();
    await nextHour();
    expect(services.calls).toEqual(["check", "download 0.3.24"]);
  });

  it("speaks to the shell's update and process services with the update's rid", async () => {
    const calls: [string, unknown][] = [];
    const restore = setIpcTransport(async (cmd, args) => {
      calls.push([cmd, args]);
      return cmd === "updater|check" ? NEWER : null;
    });
    try {
      render(<UpdateBanner />);
      await flush();
      fireEvent.click(screen.getByRole("button", { name: "Restart now" }));
      await flush();
      expect(calls).toEqual([
        ["updater|check", {}],
        ["updater|download", { rid: 7 }],
        ["updater|install", { rid: 7 }],
        ["process|restart", {}],
      ]);
    } finally {
      restore();
    }
  });
});
