// The counter screen: where the cashier builds a bill, takes payment and saves it. It owns all
// billing state (cart, payment inputs, last saved bill, shop details, device settings), loads it
// from the local store, listens to the keyboard ("/", F9, the result list's keys), runs the save
// sequence and keeps the device in sync. Saving never needs the internet: the bill is stored
// locally first and uploaded by a later sync run.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { CloudOff } from "lucide-react";
import { FALLBACK_CURRENCY, formatMoney, parseMajorToMinor, type CartLine, type PaymentMethodKey } from "./arithmetic";
import { CartTable, type CartActions } from "./CartTable";
import { addProduct, commitLineQty, decrement, increment, type RememberedBatches } from "./cart";
import { defaultCounterDeps, type CounterDeps } from "./counterDeps";
import { COUNTER_TEXT as T } from "./counterTexts";
import { loadCounter, DEFAULT_ROLE, type ShopRow } from "./load";
import { paymentFigures, saveBlock } from "./payment";
import { PaymentPanel, type CustomerState, type PaymentInputs } from "./PaymentPanel";
import { useFocusRescue } from "./focusRescue";
import { ProductSearch, useProductSearch } from "./ProductSearch";
import {
  AUTO_PRINT_DELAY_MS,
  DEFAULT_BILL_FORMAT,
  lastPrintFailure,
  parseBillFormat,
  Receipt,
  ReceiptPrinterPicker,
  type BillFormat,
  type LastSavedBill,
} from "./receipt";
import { AutoPrintSwitch, saveAutoPrint, usePreferenceEvents, type PaperWidth } from "./settings";
import { ReviewPanel, SyncPill } from "./SyncParts";
import { syncPill } from "./syncStatus";
import { fillText } from "./texts";
import { NO_MEMBERSHIP } from "../data/sync";
import { currentLogo, readStoredNav, withoutDashboard } from "../sidebar/navModel";
import { newLogoFailureMemory } from "../sidebar/refreshNav";
import { Sidebar } from "../sidebar/Sidebar";
import { useBackOffice } from "../sidebar/useBackOffice";
import type { RejectedBill } from "../data/outbox";
import type { CustomerHit, ProductHit } from "../data/store";
import "./counter.css";

/** A sync run every 5 minutes while online. */
export const SYNC_INTERVAL_MS = 300_000;
/** How long the "bills uploaded" banner stays. */
export const UPLOADED_BANNER_MS = 5_000;
/** Wait after the customer search text last changed before searching. */
export const CUSTOMER_SEARCH_WAIT_MS = 200;

const INITIAL_INPUTS: PaymentInputs = {
  discountText: "",
  receivedText: "",
  method: "cash",
  nameText: "",
  remarkText: "",
  remarkShown: false,
};
const INITIAL_CUSTOMER: CustomerState = { text: "", results: [], open: false, chosen: null };

export interface CounterScreenProps {
  online: boolean;
  deps?: CounterDeps;
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}

/** Whether the focus is in a box that takes typing (where "/" is typed, not a shortcut). */
function isTextField(element: Element | null): boolean {
  if (!element) return false;
  if (element instanceof HTMLTextAreaElement) return true;
  if (element instanceof HTMLInputElement) {
    return !["button", "checkbox", "radio", "submit", "reset", "range", "color", "file", "image"].includes(element.type);
  }
  return (element as HTMLElement).isContentEditable === true;
}

export function CounterScreen({ online, deps = defaultCounterDeps() }: CounterScreenProps) {
  // ---- loaded state ----
  const [loaded, setLoaded] = useState(false);
  const [shop, setShop] = useState<ShopRow | null>(null);
  const [billFormat, setBillFormat] = useState<BillFormat>(DEFAULT_BILL_FORMAT);
  const [role, setRole] = useState(DEFAULT_ROLE);
  const [navText, setNavText] = useState<string | null>(null);
  const [navLogoText, setNavLogoText] = useState<string | null>(null);
  const [orgId, setOrgId] = useState<string | null>(null);
  const [paperWidth, setPaperWidth] = useState<PaperWidth>(80);
  const [autoPrint, setAutoPrint] = useState(true);
  const [hideDashboard, setHideDashboard] = useState(false);
  const currency = shop?.currency_code || FALLBACK_CURRENCY;

  // ---- bill state ----
  const [cart, setCart] = useState<CartLine[]>([]);
  const [remembered, setRemembered] = useState<RememberedBatches>(() => new Map());
  const [inputs, setInputs] = useState<PaymentInputs>(INITIAL_INPUTS);
  const [customer, setCustomer] = useState<CustomerState>(INITIAL_CUSTOMER);
  const [saving, setSaving] = useState(false);
  const [errorText, setErrorText] = useState<string | null>(null);
  const [lastSaved, setLastSaved] = useState<LastSavedBill | null>(null);

  // ---- sync state ----
  const [syncRuns, setSyncRuns] = useState(0);
  const [syncError, setSyncError] = useState<string | null>(null);
  const [pending, setPending] = useState(0);
  const [uploaded, setUploaded] = useState<number | null>(null);
  const [rejected, setRejected] = useState<RejectedBill[]>([]);
  const syncing = syncRuns > 0;

  const depsRef = useRef(deps);
  depsRef.current = deps;
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // ---- load ----
  const firstLoadDone = useRef(false);
  const load = useCallback(async () => {
    const first = !firstLoadDone.current;
    const result = await loadCounter(depsRef.current.openStore);
    if (!mounted.current) return;
    // A later load that fails changes nothing; the first one keeps what it read.
    if (first || !result.failed) {
      if (result.shop !== undefined) {
        setShop(result.shop);
        if (result.shop) setBillFormat(parseBillFormat(result.shop.sale_look, result.shop.sale_show));
      }
      if (result.settings) {
        setRole(result.settings.role);
        setNavText(result.settings.navText);
        setNavLogoText(result.settings.navLogoText);
        setOrgId(result.settings.orgId);
        setPaperWidth(result.settings.paperWidth);
        setAutoPrint(result.settings.autoPrint);
        setHideDashboard(result.settings.hideDashboard);
      }
    }
    if (first) {
      firstLoadDone.current = true;
      setLoaded(true);
    }
    if (result.failed) return;
    try {
      const n = await depsRef.current.countPendingBills();
      if (mounted.current) setPending(n);
    } catch (error) {
      console.error("pending bill count failed:", error);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  usePreferenceEvents({ onThermalWidth: setPaperWidth, onHideDashboard: setHideDashboard });

  // ---- synchronisation ----
  const reloadLists = useCallback(async () => {
    const d = depsRef.current;
    const [n, bills] = await Promise.all([d.countPendingBills(), d.getRejectedBills()]);
    if (!mounted.current) return;
    setPending(n);
    setRejected(bills);
  }, []);

  const uploadedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (uploadedTimer.current !== null) clearTimeout(uploadedTimer.current);
    },
    [],
  );

  const logoMemory = useRef(newLogoFailureMemory());
  const refreshNav = useCallback(() => depsRef.current.refreshNav(() => void load(), logoMemory.current), [load]);

  const runSyncNow = useCallback(
    async (silent: boolean) => {
      const d = depsRef.current;
      setSyncRuns((n) => n + 1);
      try {
        const result = await d.runSync({ silent });
        if (!result.ok && result.error === NO_MEMBERSHIP) {
          d.setNoShopNotice();
          await d.signOut();
          return;
        }
        if (!mounted.current) return;
        setSyncError(result.ok ? null : result.error);
        if (result.ok && !silent && result.pushed > 0) {
          setUploaded(result.pushed);
          if (uploadedTimer.current !== null) clearTimeout(uploadedTimer.current);
          uploadedTimer.current = setTimeout(() => {
            uploadedTimer.current = null;
            setUploaded(null);
          }, UPLOADED_BANNER_MS);
        }
        await reloadLists().catch((error: unknown) => console.error("reading the bill lists failed:", error));
        if (result.ok) {
          await refreshNav().catch((error: unknown) => console.error("navigation refresh failed:", error));
          await load();
        }
      } catch (error) {
        if (mounted.current) setSyncError(messageOf(error));
      } finally {
        if (mounted.current) setSyncRuns((n) => n - 1);
      }
    },
    [load, refreshNav, reloadLists],
  );

  // At first display and on every change of the online state: the rejected list, and while
  // online a sync at once and every 5 minutes.
  useEffect(() => {
    depsRef.current.getRejectedBills().then(
      (bills) => mounted.current && setRejected(bills),
      (error: unknown) => console.error("reading rejected bills failed:", error),
    );
    if (!online) return;
    void runSyncNow(false);
    const timer = setInterval(() => void runSyncNow(false), SYNC_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [online, runSyncNow]);

  // Window focus while online and idle: refresh the navigation; a lost membership syncs (and signs out).
  const focusState = useRef({ online, syncing });
  focusState.current = { online, syncing };
  useEffect(() => {
    const onFocus = () => {
      const { online: on, syncing: busy } = focusState.current;
      if (!on || busy || depsRef.current.isSyncInFlight()) return;
      refreshNav().then(
        (outcome) => {
          if (outcome === NO_MEMBERSHIP) void runSyncNow(false);
        },
        (error: unknown) => console.error("navigation refresh failed:", error),
      );
    };
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [refreshNav, runSyncNow]);

  // ---- search and cart ----
  const rememberedRef = useRef(remembered);
  rememberedRef.current = remembered;

  const search = useProductSearch({
    search: (text) => depsRef.current.searchProducts(text),
    now: () => depsRef.current.now(),
    add: (hit: ProductHit) => addHit(hit),
  });

  function addHit(hit: ProductHit) {
    if (hit.batches.length === 0) return;
    setRemembered((map) => new Map(map).set(hit.id, hit.batches));
    setCart((c) => addProduct(c, hit));
    search.reset();
    search.inputRef.current?.focus();
  }

  const cartActions: CartActions = {
    increment: (productId) => setCart((c) => increment(c, productId, rememberedRef.current.get(productId) ?? [])),
    decrement: (productId) => setCart((c) => decrement(c, productId, rememberedRef.current.get(productId) ?? [])),
    commit: (productId, batchId, qty) =>
      setCart((c) => commitLineQty(c, productId, batchId, qty, rememberedRef.current.get(productId) ?? [])),
    clear: () => {
      setCart([]);
      setInputs((i) => ({ ...i, discountText: "", receivedText: "", method: "cash" }));
      setCustomer(INITIAL_CUSTOMER);
      setErrorText(null);
      search.inputRef.current?.focus();
    },
    leaveQty: () => search.inputRef.current?.focus(),
  };

  // ---- payment ----
  const figures = useMemo(
    () => paymentFigures(cart, inputs.discountText, inputs.receivedText, inputs.method),
    [cart, inputs.discountText, inputs.receivedText, inputs.method],
  );

  const customerRequest = useRef(0);
  const customerSearching = inputs.method === "udhaar" && customer.chosen === null;
  useEffect(() => {
    if (!customerSearching) return;
    const mine = ++customerRequest.current;
    const text = customer.text;
    const timer = setTimeout(() => {
      const answer = text.trim() === "" ? Promise.resolve([] as CustomerHit[]) : depsRef.current.searchCustomers(text);
      answer.then(
        (results) => {
          if (customerRequest.current === mine && mounted.current) setCustomer((c) => ({ ...c, results }));
        },
        (error: unknown) => console.error("customer search failed:", error),
      );
    }, CUSTOMER_SEARCH_WAIT_MS);
    return () => clearTimeout(timer);
  }, [customerSearching, customer.text]);

  // One bill id per attempt: kept until a save is confirmed, drawn anew when the bill changes,
  // so a save repeated after an unclear failure completes as the same bill.
  const billId = useRef<string | null>(null);
  useEffect(() => {
    billId.current = null;
  }, [cart, inputs, customer.chosen]);

  // ---- the save sequence ----
  const inFlight = useRef(false);
  const printTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (printTimer.current !== null) clearTimeout(printTimer.current);
    },
    [],
  );

  // Prints the held receipt; a printer that cannot print puts its message in the error area (the
  // bill stays saved), and a later print that goes through takes that message away.
  const printHeld = useCallback(() => {
    const failed = lastPrintFailure();
    depsRef.current.printReceipt().then(
      () => mounted.current && failed !== null && setErrorText((text) => (text === failed ? null : text)),
      (error: unknown) => mounted.current && setErrorText(messageOf(error)),
    );
  }, []);

  const current = useRef({ cart, inputs, customer, role, saving, figures, currency, autoPrint, online, remembered });
  current.current = { cart, inputs, customer, role, saving, figures, currency, autoPrint, online, remembered };

  const save = useCallback(async () => {
    const s = current.current;
    const d = depsRef.current;
    const blocked = saveBlock({
      cartLength: s.cart.length,
      busy: s.saving || inFlight.current,
      role: s.role,
      method: s.inputs.method,
      hasCustomer: s.customer.chosen !== null,
      shortMinor: s.figures.shortMinor,
    });
    if (blocked === "viewer") setErrorText(T.viewerBlocked);
    if (blocked === "needsParty") setErrorText(T.udhaaarNeedsParty);
    if (blocked !== null) return;

    inFlight.current = true;
    setSaving(true);
    setErrorText(null);
    try {
      const credit = s.inputs.method === "udhaar";
      const chosen = s.customer.chosen;
      if (credit && chosen) {
        let verdict;
        try {
          verdict = await d.checkCreditLimit(chosen.id, s.figures.totalMinor);
        } catch (error) {
          console.error("udhaar limit check failed; saving the bill anyway:", error);
          verdict = { ok: true } as const;
        }
        if (!verdict.ok) {
          setErrorText(
            fillText(T.udhaarLimitReached, {
              owed: formatMoney(verdict.owedMinor, s.currency),
              limit: formatMoney(verdict.limitMinor, s.currency),
              bill: formatMoney(verdict.billUdhaarMinor, s.currency),
            }),
          );
          return;
        }
      }

      billId.current ??= d.newBillId();
      let saved;
      try {
        saved = await d.saveOfflineBill({
          billId: billId.current,
          lines: s.cart,
          discountRequestMinor: parseMajorToMinor(s.inputs.discountText),
          paymentMethod: s.inputs.method,
          receivedMinor: parseMajorToMinor(s.inputs.receivedText),
          partyId: credit && chosen ? chosen.id : null,
          billingName: credit ? null : s.inputs.nameText,
          notes: s.inputs.remarkText,
        });
      } catch (error) {
        setErrorText(messageOf(error));
        return;
      }
      billId.current = null;

      const expiryByBatch: Record<string, string> = {};
      for (const batches of s.remembered.values()) {
        for (const batch of batches) expiryByBatch[batch.batch_id] = batch.exp_date;
      }
      setLastSaved({
        bill: saved.bill,
        lines: saved.lines,
        expiryByBatch,
        customerName: credit && chosen ? chosen.name : null,
      });

      setCart([]);
      setInputs(INITIAL_INPUTS);
      setCustomer(INITIAL_CUSTOMER);
      search.reset();
      // Ready for the next scan, wherever the save was started from.
      search.inputRef.current?.focus();
      try {
        const n = await d.countPendingBills();
        if (mounted.current) setPending(n);
      } catch (error) {
        setErrorText(messageOf(error));
        return;
      }

      if (s.autoPrint) {
        printTimer.current = setTimeout(() => {
          printTimer.current = null;
          printHeld();
        }, AUTO_PRINT_DELAY_MS);
      }
      if (s.online) void runSyncNow(true);
    } finally {
      inFlight.current = false;
      if (mounted.current) setSaving(false);
    }
  }, [runSyncNow, search, printHeld]);

  // ---- back office and keyboard ----
  const nav = useMemo(() => readStoredNav(navText), [navText]);
  const webCounter = nav.counter === "web";
  const backOffice = useBackOffice({ online, webCounterMode: webCounter }, deps.backOffice);
  const keys = useRef({ save, listKey: search.listKey, input: search.inputRef });
  keys.current = { save, listKey: search.listKey, input: search.inputRef };
  useEffect(() => {
    if (webCounter) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      const k = keys.current;
      if (e.key === "F9") {
        e.preventDefault();
        void k.save();
        return;
      }
      const active = document.activeElement;
      if (e.key === "/" && !isTextField(active)) {
        e.preventDefault();
        k.input.current?.focus();
        return;
      }
      if (["ArrowDown", "ArrowUp", "Enter", "Escape"].includes(e.key)) {
        if (isTextField(active) && active !== k.input.current) return;
        if (k.listKey(e.key)) e.preventDefault();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [webCounter]);

  const screenRef = useRef<HTMLDivElement>(null);
  // Under the back office's own counter the search box is covered: nothing to fall back to.
  useFocusRescue(screenRef, webCounter ? null : search.inputRef);

  // ---- rendering ----
  // The sidebar changes rarely; keeping its element lets React skip it on every keystroke and scan.
  const shopName = shop?.name ?? "";
  const { activeView, openView } = backOffice;
  const sidebar = useMemo(
    () => (
      <Sidebar
        shopName={shopName}
        nav={withoutDashboard(nav, hideDashboard)}
        logo={currentLogo(navLogoText, orgId)}
        online={online}
        activeView={activeView}
        onNavigate={(view) => void openView(view)}
      />
    ),
    [shopName, nav, hideDashboard, navLogoText, orgId, online, activeView, openView],
  );

  if (!loaded) return <div className="counter-blank" />;

  const pill = syncPill(online, syncing, pending);
  const saveDisabled = cart.length === 0 || saving || role === "viewer" || figures.shortMinor > 0;

  const foot = (
    <>
      <button type="button" className="save" disabled={saveDisabled} onClick={() => void save()}>
        {saving ? (
          <>
            <span className="spinner" aria-hidden="true" /> {T.savingBill}
          </>
        ) : (
          <>
            {T.charge} <kbd className="kbd-on-dark">F9</kbd>
          </>
        )}
      </button>
      <AutoPrintSwitch
        on={autoPrint}
        onChange={(on) => {
          setAutoPrint(on);
          void saveAutoPrint(on);
        }}
      />
      <ReceiptPrinterPicker onPrintAgain={printHeld} />
      {role === "viewer" ? <p className="caption viewer-line">{T.viewerBlocked}</p> : null}
    </>
  );

  return (
    <div className="counter" ref={screenRef}>
      <div className="counter-side">
        {sidebar}
      </div>
      <div className="counter-work">
        <main className="bill">
          <header className="bill-head">
            <h1 className="display-sm bill-title">{T.title}</h1>
            <span className="bill-hints caption">
              <kbd>/</kbd> {T.hintSearch} <kbd>F9</kbd> {T.hintSave}
            </span>
            <span className="bill-head-end">
              <SyncPill pill={pill} />
              {online && pending > 0 ? (
                <button type="button" className="btn-small" disabled={syncing} onClick={() => void runSyncNow(false)}>
                  {syncing ? T.syncing : T.syncNow}
                </button>
              ) : null}
            </span>
          </header>
          <div className="banners">
            {syncError !== null ? (
              <div className="banner banner-error" role="alert">
                {T.syncFailed}: {syncError}
              </div>
            ) : null}
            {backOffice.backOfficeError !== null ? (
              <div className="banner banner-error" role="alert">
                {backOffice.backOfficeError}
              </div>
            ) : null}
            {uploaded !== null ? (
              <div className="banner banner-ok" role="status">
                {fillText(T.billsSynced, { n: uploaded })}
              </div>
            ) : null}
            <ReviewPanel
              bills={rejected}
              canRetry={online && !syncing}
              onRetry={(id) => {
                const d = depsRef.current;
                d.retryParkedBill(id)
                  .then(() => reloadLists())
                  .then(
                    () => runSyncNow(false),
                    (error: unknown) => setSyncError(messageOf(error)),
                  );
              }}
            />
          </div>
          <ProductSearch api={search} nowMs={deps.now()} />
          <CartTable cart={cart} remembered={remembered} currency={currency} actions={cartActions} />
        </main>
        <PaymentPanel
          figures={figures}
          currency={currency}
          hasLines={cart.length > 0}
          inputs={inputs}
          customer={customer}
          errorText={errorText}
          onInputs={(change) => setInputs((i) => ({ ...i, ...change }))}
          onMethod={(method: PaymentMethodKey) => {
            setInputs((i) => ({ ...i, method }));
            setErrorText(null);
          }}
          onCustomerText={(text) => setCustomer((c) => ({ ...c, text, open: true }))}
          onCustomerFocus={() => setCustomer((c) => ({ ...c, open: true }))}
          onChooseCustomer={(hit) => {
            setCustomer((c) => ({ ...c, chosen: hit, open: false }));
            setErrorText(null);
          }}
          onRemoveCustomer={() => setCustomer({ text: "", results: [], open: true, chosen: null })}
          foot={foot}
        />
        {webCounter ? (
          <div className="web-overlay" role="status">
            {online ? (
              <p>
                <span className="spinner" aria-hidden="true" /> {T.webOpening}
              </p>
            ) : (
              <p>
                <CloudOff size={18} aria-hidden="true" /> {T.webOffline}
              </p>
            )}
          </div>
        ) : null}
      </div>
      <Receipt saved={lastSaved} shop={shop} format={billFormat} paperWidth={paperWidth} />
    </div>
  );
}
