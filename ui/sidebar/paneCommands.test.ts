import { afterEach, describe, expect, it } from "vitest";
import { setIpcTransport } from "../ipc";
import { closeBackOffice, runPaneCommand, sentPaneCommands } from "./paneCommands";

interface Pending {
  cmd: string;
  args: Record<string, unknown>;
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

/** A shell whose every call waits until the test settles it. */
function manualShell() {
  const calls: Pending[] = [];
  const restore = setIpcTransport(
    (cmd, args) =>
      new Promise((resolve, reject) => {
        calls.push({ cmd, args, resolve, reject });
      }),
  );
  return { calls, restore };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

let restore: (() => void) | undefined;
afterEach(() => restore?.());

describe("runPaneCommand", () => {
  it("starts each command only after the previous one settled, in call order", async () => {
    const shell = manualShell();
    restore = shell.restore;
    const show = runPaneCommand("show_back_office", { url: "https://localhost:5443/en/dashboard" });
    const hide = runPaneCommand("hide_back_office");
    const close = runPaneCommand("close_back_office");
    await flush();
    expect(shell.calls.map((c) => c.cmd)).toEqual(["show_back_office"]);
    expect(shell.calls[0].args).toEqual({ url: "https://localhost:5443/en/dashboard" });

    shell.calls[0].resolve(null);
    await flush();
    expect(shell.calls.map((c) => c.cmd)).toEqual(["show_back_office", "hide_back_office"]);

    shell.calls[1].resolve(null);
    await flush();
    expect(shell.calls.map((c) => c.cmd)).toEqual(["show_back_office", "hide_back_office", "close_back_office"]);
    shell.calls[2].resolve({ done: true });
    await expect(show).resolves.toBeNull();
    await expect(hide).resolves.toBeNull();
    await expect(close).resolves.toEqual({ done: true });
  });

  it("gives a rejection to its caller only and carries on with the next command", async () => {
    const shell = manualShell();
    restore = shell.restore;
    const first = runPaneCommand("show_back_office", { url: "https://other.example/" });
    const second = runPaneCommand("hide_back_office");
    await flush();
    shell.calls[0].reject("back office url not allowed");
    await expect(first).rejects.toBe("back office url not allowed");
    await flush();
    expect(shell.calls.map((c) => c.cmd)).toEqual(["show_back_office", "hide_back_office"]);
    shell.calls[1].resolve(null);
    await expect(second).resolves.toBeNull();
  });

  it("survives a transport that throws instead of rejecting", async () => {
    restore = setIpcTransport(() => {
      throw "no shell";
    });
    await expect(runPaneCommand("hide_back_office")).rejects.toBe("no shell");
    restore();
    const shell = manualShell();
    restore = shell.restore;
    const next = runPaneCommand("close_back_office");
    await flush();
    shell.calls[0].resolve(null);
    await expect(next).resolves.toBeNull();
  });
});

describe("closeBackOffice", () => {
  it("queues close_back_office behind a command in flight and swallows its failure", async () => {
    const shell = manualShell();
    restore = shell.restore;
    const before = sentPaneCommands().close_back_office ?? 0;
    const show = runPaneCommand("show_back_office", { url: "https://localhost:5443/en/dashboard" });
    closeBackOffice();
    await flush();
    expect(sentPaneCommands().close_back_office ?? 0).toBe(before); // queued, not yet sent
    expect(shell.calls.map((c) => c.cmd)).toEqual(["show_back_office"]);
    shell.calls[0].resolve(null);
    await show;
    await flush();
    expect(shell.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["show_back_office", { url: "https://localhost:5443/en/dashboard" }],
      ["close_back_office", {}],
    ]);
    expect((window as unknown as { __halvoPaneCommands: Record<string, number> }).__halvoPaneCommands.close_back_office).toBe(before + 1);
    shell.calls[1].reject("pane gone"); // must not surface as an unhandled rejection
    await flush();
  });
});
