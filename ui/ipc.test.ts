import { describe, expect, it, vi } from "vitest";
import { invoke, listen, setIpcTransport, sql, NO_SHELL_ERROR, SHELL_EVENT } from "./ipc";

describe("ipc", () => {
  it("rejects with a clear text outside the shell", async () => {
    await expect(invoke("print_page")).rejects.toBe(NO_SHELL_ERROR);
  });

  it("passes the command and arguments through the transport and keeps error texts verbatim", async () => {
    const calls: [string, unknown][] = [];
    const restore = setIpcTransport(async (cmd, args) => {
      calls.push([cmd, args]);
      if (cmd === "sql|select") throw "no such table: nope";
      return { rowsAffected: 1, lastInsertId: 7 };
    });
    try {
      await expect(sql.execute("sqlite:tavrinos.db", "DELETE FROM x WHERE id = $1", ["a"])).resolves.toEqual({
        rowsAffected: 1,
        lastInsertId: 7,
      });
      await expect(sql.select("sqlite:tavrinos.db", "SELECT * FROM nope")).rejects.toBe("no such table: nope");
      expect(calls[0]).toEqual(["sql|execute", { db: "sqlite:tavrinos.db", query: "DELETE FROM x WHERE id = $1", values: ["a"] }]);
    } finally {
      restore();
    }
  });

  it("delivers shell events to listeners and tells the shell once per event name", async () => {
    const transport = vi.fn(async (_cmd: string, _args: Record<string, unknown>) => null);
    const restore = setIpcTransport(transport);
    try {
      const a = vi.fn();
      const b = vi.fn();
      const offA = await listen("thermal-width", a);
      const offB = await listen("thermal-width", b);
      window.dispatchEvent(new CustomEvent(SHELL_EVENT, { detail: { event: "thermal-width", payload: "58" } }));
      window.dispatchEvent(new CustomEvent(SHELL_EVENT, { detail: { event: "hide-dashboard", payload: "1" } }));
      expect(a).toHaveBeenCalledWith("58");
      expect(b).toHaveBeenCalledTimes(1);
      offA();
      offB();
      window.dispatchEvent(new CustomEvent(SHELL_EVENT, { detail: { event: "thermal-width", payload: "80" } }));
      expect(a).toHaveBeenCalledTimes(1);
      expect(transport.mock.calls.map((c) => c[0])).toEqual(["event|listen", "event|unlisten"]);
    } finally {
      restore();
    }
  });
});
