// Everything the counter screen reaches outside itself, as one object. The screen takes it as a
// property, so tests pass fakes for the network-facing parts (sync, sign-out, navigation refresh,
// printing) while the store-facing parts run against the SQL bridge double.
import { setNoShopNotice, signOut } from "../data/auth";
import { checkCreditLimit, type CreditCheckResult } from "../data/balances";
import {
  countPendingBills,
  getRejectedBills,
  retryParkedBill,
  saveOfflineBill,
  type RejectedBill,
  type SaveBillInput,
  type SaveBillOutput,
} from "../data/outbox";
import { defaultDataDeps, type DataDeps } from "../data/deps";
import { findProductByGtin } from "../data/gtinLookup";
import { scanProducts, searchCustomers, searchProducts, type CustomerHit, type ProductHit, type Store } from "../data/store";
import { printReceipt } from "./receipt";
import { defaultBackOfficeDeps, type BackOfficeDeps } from "../sidebar/backOffice";
import { refreshNav, storeNavMeta, type LogoFailureMemory } from "../sidebar/refreshNav";
import { runSync, isSyncInFlight, type SyncOptions, type SyncResult } from "../data/sync";

/** The save input with the caller-chosen bill id that makes a repeated save complete as one bill. */
export type CounterSaveInput = SaveBillInput & { billId: string };

/** What a navigation refresh reports: the user lost the shop, or nothing to act on. */
export type NavRefreshOutcome = "no-membership" | undefined;

export interface CounterDeps {
  openStore(): Promise<Store>;
  searchProducts(text: string): Promise<ProductHit[]>;
  /** The products of a scanned code: its exact barcode's, else the product search's. */
  scanProducts(code: string): Promise<ProductHit[]>;
  /** The product whose barcode is a GTIN from a scanned pack, with its batches sellable on `today`. */
  findProductByGtin(gtin: string, today: string): Promise<ProductHit | null>;
  searchCustomers(text: string): Promise<CustomerHit[]>;
  saveOfflineBill(input: CounterSaveInput): Promise<SaveBillOutput>;
  countPendingBills(): Promise<number>;
  getRejectedBills(): Promise<RejectedBill[]>;
  retryParkedBill(id: string): Promise<void>;
  checkCreditLimit(partyId: string, billUdhaarMinor: number): Promise<CreditCheckResult>;
  runSync(options: SyncOptions): Promise<SyncResult>;
  isSyncInFlight(): boolean;
  /** Signs out of the backend on this device only. */
  signOut(): Promise<void>;
  setNoShopNotice(): void;
  /**
   * Refreshes the sidebar's navigation model and logo; calls `reload` when it stored something
   * new. `logoMemory` lives as long as the mounted screen.
   */
  refreshNav(reload: () => void, logoMemory: LogoFailureMemory): Promise<NavRefreshOutcome>;
  /** The back-office pane control's collaborators (session, pane commands). */
  backOffice: BackOfficeDeps;
  /** Prints the counter pane (only the receipt reaches the paper). */
  printReceipt(): Promise<void>;
  /** Milliseconds since the epoch. */
  nowMs(): number;
  /** A new bill id (a random version-4 UUID). */
  newBillId(): string;
}

/**
 * The counter's collaborators over one data-layer dependencies object: every store call shares its
 * store handle and clock. The network-facing parts are the real ones unless replaced.
 */
export function counterDeps(data: DataDeps, parts: Partial<CounterDeps> = {}): CounterDeps {
  return {
    openStore: data.openStore,
    searchProducts: (text) => searchProducts(text, data),
    scanProducts: (code) => scanProducts(code, data),
    findProductByGtin: (gtin, today) => findProductByGtin(gtin, today, data),
    searchCustomers: (text) => searchCustomers(text, data),
    // The bill id is the save's identity: a save whose id is already stored completes as that
    // bill instead of storing another.
    saveOfflineBill: (input) => saveOfflineBill(input, data),
    countPendingBills: () => countPendingBills(data),
    getRejectedBills: () => getRejectedBills(data),
    retryParkedBill: (id) => retryParkedBill(id, data),
    checkCreditLimit: (partyId, amount) => checkCreditLimit(partyId, amount, data),
    runSync: (options) => runSync(options, data),
    isSyncInFlight,
    signOut: () => signOut(),
    setNoShopNotice,
    refreshNav: (reload, logoMemory) => refreshNav({ reload, logoMemory, meta: storeNavMeta(data.openStore()) }),
    backOffice: defaultBackOfficeDeps,
    printReceipt: () => printReceipt(),
    nowMs: () => data.now().getTime(),
    newBillId: () => data.uuid(),
    ...parts,
  };
}

let defaults: CounterDeps | null = null;

/** The counter's real collaborators (made on first use). */
export function defaultCounterDeps(): CounterDeps {
  defaults ??= counterDeps(defaultDataDeps());
  return defaults;
}
