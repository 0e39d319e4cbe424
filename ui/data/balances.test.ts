import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { testDataDeps } from "ui/testing/dataDeps";
import { installSqlBridgeDouble } from "ui/testing/sqlBridgeDouble";
import { RpcFakeBackend } from "ui/testing/rpcFakeBackend";
import type { DataDeps } from "./deps";
import {
  BALANCE_REFRESH_INTERVAL_MS,
  checkCreditLimit,
  refreshPartyBalances,
  shouldRefreshBalances,
  type BalanceRefreshRuleInput,
} from "./balances";

const SHOP = "11111111-1111-4111-8111-111111111111";
const OTHER_SHOP = "22222222-2222-4222-8222-222222222222";
const PARTY = "33333333-3333-4333-8333-333333333333";

type Double = ReturnType<typeof installSqlBridgeDouble>;
let double: Double;
let backend: RpcFakeBackend;
let deps: DataDeps;
let billNo = 0;

function seedParty(id: string, limit: number | null, orgId = SHOP): void {
  double.db
    .prepare(
      "INSERT OR REPLACE INTO parties (id, org_id, type, name, phone, credit_limit_minor, is_active, updated_at) " +
        "VALUES (?, ?, 'customer', 'Ahmed Ali', NULL, ?, 1, '2026-01-01T00:00:00+00:00')",
    )
    .run(id, orgId, limit);
}

function seedSnapshot(partyId: string, balance: number, orgId = SHOP, syncedAt = "2026-12-15T04:00:00.000Z"): void {
  double.db
    .prepare("INSERT OR REPLACE INTO party_balances (party_id, org_id, balance_minor, synced_at) VALUES (?, ?, ?, ?)")
    .run(partyId, orgId, balance, syncedAt);
}

function seedBill(over: {
  partyId?: string | null;
  total: number;
  paid?: number;
  status?: "pending" | "synced" | "rejected";
  balancePending?: 0 | 1;
  orgId?: string;
}): string {
  const id = `bbbbbbbb-0000-4000-8000-${String(++billNo).padStart(12, "0")}`;
  double.db
    .prepare(
      "INSERT INTO bills (id, org_id, provisional_no, party_id, payment_method, subtotal_minor, discount_minor, tax_minor, " +
        "total_minor, paid_minor, currency_code, status, created_at_utc, balance_pending) " +
        "VALUES (?, ?, ?, ?, 'other', ?, 0, 0, ?, ?, 'PKR', ?, '2026-12-15T04:05:00.000Z', ?)",
    )
    .run(
      id,
      over.orgId ?? SHOP,
      `P-${billNo}`,
      over.partyId === undefined ? PARTY : over.partyId,
      over.total,
      over.total,
      over.paid ?? 0,
      over.status ?? "pending",
      over.balancePending ?? 0,
    );
  return id;
}

function snapshot(): { party_id: string; org_id: string; balance_minor: number; synced_at: string }[] {
  return double.db.prepare("SELECT * FROM party_balances ORDER BY party_id").all() as never;
}

function marks(): Record<string, number> {
  const rows = double.db.prepare("SELECT id, balance_pending FROM bills").all() as { id: string; balance_pending: number }[];
  return Object.fromEntries(rows.map((r) => [r.id, r.balance_pending]));
}

function refreshedAt(): string | undefined {
  return (
    double.db.prepare("SELECT value FROM local_meta WHERE key = 'balances_refreshed_at'").get() as
      | { value: string }
      | undefined
  )?.value;
}

function partyId(n: number): string {
  return `cccccccc-0000-4000-8000-${String(n).padStart(12, "0")}`;
}

beforeEach(() => {
  billNo = 0;
  double = installSqlBridgeDouble();
  backend = new RpcFakeBackend();
  deps = testDataDeps({ backend: backend.backend });
  double.db.prepare("INSERT INTO local_meta (key, value) VALUES ('org_id', ?)").run(SHOP);
});

afterEach(() => {
  double.close();
});

describe("shouldRefreshBalances", () => {
  const now = Date.parse("2026-12-15T10:00:00.000Z");
  const quiet: BalanceRefreshRuleInput = {
    silent: true,
    pushedWithParty: 0,
    balancesWiped: false,
    lastRefreshedAt: new Date(now - 2 * 60_000).toISOString(),
    nowMs: now,
  };

  it.each<[string, Partial<BalanceRefreshRuleInput>, boolean]>([
    ["a quiet run two minutes after the last refresh that uploaded only cash bills", {}, false],
    ["a quiet run that uploaded a credit bill", { pushedWithParty: 1 }, true],
    ["a run that is not quiet, always", { silent: false }, true],
    ["a quiet run after the snapshot was emptied", { balancesWiped: true }, true],
    ["a quiet run with no refresh recorded", { lastRefreshedAt: null }, true],
    ["a quiet run with an empty refresh time", { lastRefreshedAt: "" }, true],
    ["a quiet run with an unreadable refresh time", { lastRefreshedAt: "yesterday-ish" }, true],
    ["a quiet run with a refresh time in the future", { lastRefreshedAt: new Date(now + 1_000).toISOString() }, true],
    ["a quiet run just under five minutes later", { lastRefreshedAt: new Date(now - BALANCE_REFRESH_INTERVAL_MS + 1).toISOString() }, false],
    ["a quiet run exactly five minutes later", { lastRefreshedAt: new Date(now - BALANCE_REFRESH_INTERVAL_MS).toISOString() }, true],
  ])("%s: %s", (_label, over, expected) => {
    expect(shouldRefreshBalances({ ...quiet, ...over })).toBe(expected);
  });
});

describe("checkCreditLimit", () => {
  it("allows a bill that reaches the limit exactly and refuses one more (snapshot 600 + pending 300, limit 1000)", async () => {
    seedParty(PARTY, 1_000);
    seedSnapshot(PARTY, 600);
    seedBill({ total: 300 });
    expect(await checkCreditLimit(PARTY, 100, deps)).toEqual({ ok: true });
    expect(await checkCreditLimit(PARTY, 101, deps)).toEqual({ ok: false, owedMinor: 900, limitMinor: 1_000, billUdhaarMinor: 101 });
  });

  it("counts only the bills the snapshot cannot know yet", async () => {
    seedParty(PARTY, 10_000);
    seedBill({ total: 1_000 }); // pending: counts
    seedBill({ total: 2_000, status: "synced", balancePending: 1 }); // uploaded, not yet in a snapshot: counts
    seedBill({ total: 4_000, status: "synced", balancePending: 0 }); // in the snapshot already
    seedBill({ total: 8_000, status: "rejected" }); // parked: stops counting
    seedBill({ total: 8_000, status: "rejected", balancePending: 1 });
    seedBill({ total: 500, paid: 500 }); // paid in full: owes nothing
    seedBill({ total: 8_000, partyId: null }); // no customer
    seedBill({ total: 8_000, orgId: OTHER_SHOP }); // another shop's
    expect(await checkCreditLimit(PARTY, 7_001, deps)).toEqual({ ok: false, owedMinor: 3_000, limitMinor: 10_000, billUdhaarMinor: 7_001 });
    expect(await checkCreditLimit(PARTY, 7_000, deps)).toEqual({ ok: true });
  });

  it.each([
    ["no limit", null, 1_000_000, true],
    ["limit 0 and a bill above 0", 0, 1, false],
    ["limit 0 and a bill of 0", 0, 0, true],
  ])("%s", async (_label, limit, bill, allowed) => {
    seedParty(PARTY, limit);
    seedSnapshot(PARTY, 5_000);
    expect((await checkCreditLimit(PARTY, bill, deps)).ok).toBe(allowed);
  });

  it("treats a customer not found in the current shop as having no limit, and a missing snapshot row as 0 owed", async () => {
    seedParty(PARTY, 100, OTHER_SHOP);
    expect(await checkCreditLimit(PARTY, 5_000, deps)).toEqual({ ok: true });
    seedParty(PARTY, 100);
    expect(await checkCreditLimit(PARTY, 100, deps)).toEqual({ ok: true });
    expect(await checkCreditLimit(PARTY, 101, deps)).toMatchObject({ ok: false, owedMinor: 0 });
  });
});

describe("refreshPartyBalances", () => {
  it("replaces the snapshot, drops customers who paid up, clears the noted marks and records the time", async () => {
    seedSnapshot(partyId(1), 700);
    seedSnapshot(partyId(2), 300); // paid everything since: not in the new list
    seedSnapshot(partyId(9), 50, OTHER_SHOP); // another shop's row is not this refresh's business
    const uploaded = seedBill({ total: 300, status: "synced", balancePending: 1 });
    const pending = seedBill({ total: 200 });
    backend.debtors = [
      { party_id: partyId(3), balance_minor: "1500" }, // numeric text
      { party_id: partyId(1), balance_minor: 900 },
    ];

    await refreshPartyBalances(SHOP, deps);

    const rows = snapshot();
    expect(rows.map((r) => [r.party_id, r.org_id, r.balance_minor])).toEqual([
      [partyId(1), SHOP, 900],
      [partyId(3), SHOP, 1_500],
      [partyId(9), OTHER_SHOP, 50],
    ]);
    expect(rows[0].synced_at).toBe(rows[1].synced_at);
    expect(marks()).toEqual({ [uploaded]: 0, [pending]: 0 });
    expect(refreshedAt()).toMatch(/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/);
    expect(backend.callsTo("get_debtors").map((c) => c.body)).toEqual([{ p_org_id: SHOP }]);
  });

  it("keeps the mark of a bill uploaded while the list was downloading", async () => {
    const before = seedBill({ total: 300, status: "synced", balancePending: 1 });
    const during = seedBill({ total: 400 });
    backend.debtors = [{ party_id: PARTY, balance_minor: 300 }];
    backend.afterHandled = () => {
      double.db.prepare("UPDATE bills SET status = 'synced', balance_pending = 1 WHERE id = ?").run(during);
    };
    await refreshPartyBalances(SHOP, deps);
    expect(marks()).toEqual({ [before]: 0, [during]: 1 });
  });

  it("downloads pages of 1,000 until a short page: exactly 1,000 debtors take two requests", async () => {
    backend.debtors = Array.from({ length: 1_000 }, (_, i) => ({ party_id: partyId(i + 1), balance_minor: i + 1 }));
    await refreshPartyBalances(SHOP, deps);
    const ranges = backend.callsTo("get_debtors").map((c) => [c.params.get("offset"), c.params.get("limit")]);
    expect(ranges).toEqual([
      ["0", "1000"],
      ["1000", "1000"],
    ]);
    expect(snapshot()).toHaveLength(1_000);
  });

  it("clears the marks of 450 bills in statements of at most 200 ids", async () => {
    const ids = Array.from({ length: 450 }, () => seedBill({ total: 10, status: "synced", balancePending: 1 }));
    await refreshPartyBalances(SHOP, deps);
    const clearing = double
      .statements()
      .filter((s) => s.query?.startsWith("UPDATE bills SET balance_pending = 0"))
      .map((s) => s.values ?? []);
    expect(clearing.map((values) => values.length)).toEqual([200, 200, 50]);
    expect(Object.values(marks()).every((m) => m === 0)).toBe(true);
    expect(clearing.flat().sort()).toEqual([...ids].sort());
  });

  it("leaves snapshot, marks and refresh time untouched when the second page fails", async () => {
    seedSnapshot(PARTY, 600);
    const uploaded = seedBill({ total: 300, status: "synced", balancePending: 1 });
    double.db.prepare("INSERT INTO local_meta (key, value) VALUES ('balances_refreshed_at', '2026-12-15T04:00:00.000Z')").run();
    backend.debtors = Array.from({ length: 1_500 }, (_, i) => ({ party_id: partyId(i + 1), balance_minor: 10 }));
    backend.fail("get_debtors", { kind: "pass" }, { kind: "status", status: 500, code: "XX000", message: "statement timeout" });
    const before = snapshot();

    await expect(refreshPartyBalances(SHOP, deps)).rejects.toThrow("get_debtors: statement timeout");
    expect(backend.callsTo("get_debtors")).toHaveLength(2);
    expect(snapshot()).toEqual(before);
    expect(marks()).toEqual({ [uploaded]: 1 });
    expect(refreshedAt()).toBe("2026-12-15T04:00:00.000Z");
  });

  it.each([
    ["a network failure", { kind: "network" } as const, /^get_debtors: TypeError: fetch failed$/],
    ["an unusable balance", null, /^get_debtors: unusable row/],
  ])("writes nothing after %s", async (_label, fault, message) => {
    seedSnapshot(PARTY, 600);
    if (fault) backend.fail("get_debtors", fault);
    else backend.debtors = [{ party_id: partyId(1), balance_minor: 5 }, { party_id: partyId(2), balance_minor: "a lot" }];
    await expect(refreshPartyBalances(SHOP, deps)).rejects.toThrow(message);
    expect(snapshot().map((r) => [r.party_id, r.balance_minor])).toEqual([[PARTY, 600]]);
    expect(refreshedAt()).toBeUndefined();
  });
});
