// The counter screen: where the cashier builds a bill, takes payment and saves it. It loads the
// shop's details and the device settings from the local store and draws the bill column and the
// payment panel. The bill and its save sequence live in ./billing.ts, synchronisation in
// ./syncControl.ts and the keyboard shortcuts in ./keys.ts; this component binds them. Saving never
// needs the internet: the bill is stored locally first and uploaded by a later sync run.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { CloudOff } from "lucide-react";
import { FALLBACK_CURRENCY } from "./arithmetic";
import { CartTable, type CartActions } from "./CartTable";
import { defaultCounterDeps, type CounterDeps } from "./counterDeps";
import { COUNTER_TEXT as T } from "./counterTexts";
import { useCounterKeys } from "./keys";
import { useScanCapture } from "./scanCapture";
import { hasSeparator, readGs1, type Gs1Code } from "./gs1";
import { packExpired } from "./gs1Scan";
import { loadCounter, DEFAULT_ROLE, type ShopRow } from "./load";
import { PaymentPanel } from "./PaymentPanel";
import { useFocusRescue } from "./focusRescue";
import { useShopToday } from "./shopToday";
import { BillsPanel, PrintAgainActions, PRINT_KEY, usePrintAgain } from "./printAgain";
import { ProductSearch, useProductSearch } from "./ProductSearch";
import {
  DEFAULT_BILL_FORMAT,
  lastPrintFailure,
  parseBillFormat,
  printAfterSave,
  Receipt,
  ReceiptPrinterPicker,
  type BillFormat,
} from "./receipt";
import { AutoPrintSwitch, saveAutoPrint, usePreferenceEvents, type PaperWidth } from "./settings";
import { ReviewPanel, SyncPill } from "./SyncParts";
import { syncPill } from "./syncStatus";
import { fillText } from "./texts";
import { useBilling } from "./useBilling";
import { useSyncControl } from "./useSyncControl";
import { errorMessage } from "../data/errors";
import { setMeta, type CustomerHit, type ProductHit } from "../data/store";
import { currentLogo, readStoredNav, withoutDashboard } from "../sidebar/navModel";
import { newLogoFailureMemory } from "../sidebar/refreshNav";
import { Sidebar } from "../sidebar/Sidebar";
import { useBackOffice } from "../sidebar/useBackOffice";
import "./counter.css";

export { SYNC_INTERVAL_MS } from "./useSyncControl";
export { UPLOADED_BANNER_MS } from "./syncControl";
/** Wait after the customer search text last changed before searching. */
export const CUSTOMER_SEARCH_WAIT_MS = 200;

export interface CounterScreenProps {
  online: boolean;
  deps?: CounterDeps;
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

  const depsRef = useRef(deps);
  depsRef.current = deps;
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const billing = useBilling(() => depsRef.current);
  // Expiry follows the shop's calendar date; at the shop's midnight expired lines are re-allocated.
  const today = useShopToday(() => depsRef.current.nowMs(), shop?.timezone);
  useEffect(() => billing.setToday(today), [billing, today]);
  const todayRef = useRef(today);
  todayRef.current = today;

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
      // The store cannot be opened (a damaged file, an unusable directory): the bridge's text names it.
      if (result.failed) billing.reportError(errorMessage(result.failed));
    }
    if (result.failed) return;
    try {
      sync.setPending(await depsRef.current.countPendingBills());
    } catch (error) {
      console.error("pending bill count failed:", error);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  usePreferenceEvents({ onThermalWidth: setPaperWidth, onHideDashboard: setHideDashboard });

  // ---- synchronisation ----
  const logoMemory = useRef(newLogoFailureMemory());
  const refreshNav = useCallback(() => depsRef.current.refreshNav(() => void load(), logoMemory.current), [load]);
  const sync = useSyncControl({
    online,
    deps: () => depsRef.current,
    refreshNav,
    afterSuccess: async () => {
      await refreshNav().catch((error: unknown) => console.error("navigation refresh failed:", error));
      await load();
    },
  });

  // ---- search and cart ----
  const search = useProductSearch({
    search: (text) => depsRef.current.searchProducts(text),
    lookUpScan: (code) => depsRef.current.scanProducts(code),
    add: (hit: ProductHit) => addHit(hit),
  });

  function addHit(hit: ProductHit) {
    const result = billing.addHit(hit);
    if (!result.added) return;
    search.reset();
    // The cart already held the whole stock: nothing was added, and the cashier is told why.
    if (result.full !== null) search.showNotice(fillText(T.stockCap, { n: result.full }));
    search.inputRef.current?.focus();
  }

  // ---- scans ----
  /** A recognised scan: a pack's GS1 code, or an ordinary barcode (its exact product, else a search). */
  function scanCode(code: string, fromSearchBox: boolean) {
    // A pack's printed expiry is judged by the shop's date, as the product search sells by it.
    const day = todayRef.current;
    const read = readGs1(code, day);
    if (read.ok) void scanPack(read.code, code, day);
    else search.scan(read.plain, fromSearchBox);
  }

  async function scanPack(code: Gs1Code, raw: string, day: string) {
    // The code's text is no search: it leaves the box, and so does a search it started.
    search.reset();
    let hit: ProductHit | null = null;
    if (!packExpired(code, day)) {
      try {
        hit = await depsRef.current.findProductByGtin(code.gtin, day);
      } catch (error) {
        console.error("product search failed:", error);
        return;
      }
    }
    if (!mounted.current) return;
    const outcome = billing.addPack(code, hit, day);
    switch (outcome.kind) {
      case "added":
        search.reset();
        if (outcome.instead !== null) search.showNotice(fillText(T.packOtherBatch, outcome.instead));
        break;
      case "expired":
        search.showNotice(fillText(T.packExpired, { date: outcome.expiry }), true);
        break;
      case "stock-cap":
        search.showNotice(fillText(T.stockCap, { n: outcome.inCart }));
        break;
      case "no-stock":
        search.showNotice(fillText(T.packNoStock, { name: outcome.hit.name }));
        break;
      case "unknown-product":
        // Digits alone that happen to read as GS1 may still be an ordinary barcode.
        if (code.symbology === null && !hasSeparator(raw)) {
          search.scan(raw, false);
          return;
        }
        search.showNotice(fillText(T.packUnknown, { gtin: code.gtin }));
        break;
    }
    search.inputRef.current?.focus();
  }

  const cartActions: CartActions = {
    increment: (productId) => billing.increment(productId),
    decrement: (productId) => billing.decrement(productId),
    clear: () => {
      billing.clear();
      search.inputRef.current?.focus();
    },
    leaveQty: () => search.inputRef.current?.focus(),
    qtyText: (line) => billing.qtyText(line),
    qtyFocus: (line) => billing.qtyFocus(line),
    qtyType: (line, raw) => billing.qtyType(line, raw),
    qtyLeave: (line, toOwnStep) => billing.qtyLeave(line, toOwnStep),
  };

  // ---- payment ----
  const { cart, inputs, customer } = billing;
  const figures = useMemo(() => billing.figures(), [billing, cart, inputs]);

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
          if (customerRequest.current === mine && mounted.current) billing.customerResults(results);
        },
        (error: unknown) => console.error("customer search failed:", error),
      );
    }, CUSTOMER_SEARCH_WAIT_MS);
    return () => clearTimeout(timer);
  }, [billing, customerSearching, customer.text]);

  // ---- the save sequence ----
  const cancelPrint = useRef<(() => void) | null>(null);
  useEffect(() => () => cancelPrint.current?.(), []);

  // Prints the held receipt; a printer that cannot print puts its message in the error area (the
  // bill stays saved), and a later print that goes through takes that message away.
  const printHeld = useCallback(async () => {
    const failed = lastPrintFailure();
    try {
      await depsRef.current.printReceipt();
      if (failed !== null) billing.clearError(failed);
    } catch (error) {
      if (mounted.current) billing.reportError(errorMessage(error));
    }
  }, [billing]);

  const current = useRef({ role, currency, autoPrint, online });
  current.current = { role, currency, autoPrint, online };

  const save = useCallback(async () => {
    const s = current.current;
    const outcome = await billing.save({
      role: s.role,
      currency: s.currency,
      afterReset: () => {
        search.reset();
        // Ready for the next scan, wherever the save was started from.
        search.inputRef.current?.focus();
      },
    });
    if (outcome.kind !== "saved" || outcome.pending === null) return;
    sync.setPending(outcome.pending);
    if (s.autoPrint) {
      cancelPrint.current?.();
      cancelPrint.current = printAfterSave(printHeld);
    }
    if (s.online) void sync.run(true);
  }, [billing, search, sync, printHeld]);

  // ---- back office and keyboard ----
  const nav = useMemo(() => readStoredNav(navText), [navText]);
  const webCounter = nav.counter === "web";
  const backOffice = useBackOffice({ online, webCounterMode: webCounter }, deps.backOffice);
  const printDeps = useMemo(
    () => ({ openStore: () => depsRef.current.openStore(), nowMs: () => depsRef.current.nowMs(), printReceipt: printHeld }),
    [printHeld],
  );
  const printAgain = usePrintAgain({ lastSaved: billing.lastSaved, autoPrint, deps: printDeps });
  useCounterKeys(
    !webCounter,
    {
      save: () => void save(),
      printLast: () => void printAgain.printLast(),
      focusSearch: () => search.inputRef.current?.focus(),
      listKey: search.listKey,
    },
    search.inputRef,
  );

  // A scan typed into any control: what its keys typed is taken back out, then the product is
  // added as from the search box (where the burst's text is the search box's own).
  useScanCapture(!webCounter, {
    snapshot: () => billing.snapshot(),
    scanned: (code, before, target) => {
      const fromSearchBox = target === search.inputRef.current;
      if (!fromSearchBox) billing.restore(before);
      scanCode(code, fromSearchBox);
    },
  });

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

  const { syncing, pending } = sync;
  const pill = syncPill(online, syncing, pending);
  // A credit sale without a customer keeps the button: pressing it says what is missing.
  const block = billing.saveBlock(role);
  const saveDisabled = block !== null && block !== "needsParty";

  const foot = (
    <>
      <button type="button" className="save" disabled={saveDisabled} onClick={() => void save()}>
        {billing.saving ? (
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
          void saveAutoPrint(on, async (key, value) => setMeta(await depsRef.current.openStore(), key, value));
        }}
      />
      <ReceiptPrinterPicker onPrintAgain={() => void printHeld()} />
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
              <kbd>/</kbd> {T.hintSearch} <kbd>F9</kbd> {T.hintSave} <kbd>{PRINT_KEY}</kbd> {T.hintPrint}
            </span>
            <span className="bill-head-end">
              <PrintAgainActions api={printAgain} />
              <SyncPill pill={pill} />
              {online && pending > 0 ? (
                <button type="button" className="btn-small" disabled={syncing} onClick={() => void sync.run(false)}>
                  {syncing ? T.syncing : T.syncNow}
                </button>
              ) : null}
            </span>
          </header>
          <div className="banners">
            {sync.error !== null ? (
              <div className="banner banner-error" role="alert">
                {T.syncFailed}: {sync.error}
              </div>
            ) : null}
            {backOffice.backOfficeError !== null ? (
              <div className="banner banner-error" role="alert">
                {backOffice.backOfficeError}
              </div>
            ) : null}
            {sync.uploaded !== null ? (
              <div className="banner banner-ok" role="status">
                {fillText(T.billsSynced, { n: sync.uploaded })}
              </div>
            ) : null}
            <ReviewPanel bills={sync.rejected} canRetry={online && !syncing} onRetry={(id) => sync.retry(id)} />
          </div>
          <ProductSearch api={search} nowMs={deps.nowMs()} timeZone={shop?.timezone} />
          <CartTable cart={cart} remembered={billing.remembered} currency={currency} actions={cartActions} />
        </main>
        <PaymentPanel
          figures={figures}
          currency={currency}
          hasLines={cart.length > 0}
          inputs={inputs}
          customer={customer}
          errorText={billing.errorText}
          onInputs={(change) => billing.setInputs(change)}
          onMethod={(method) => billing.chooseMethod(method)}
          onCustomerText={(text) => billing.customerText(text)}
          onCustomerFocus={() => billing.customerFocus()}
          onChooseCustomer={(hit) => billing.chooseCustomer(hit)}
          onRemoveCustomer={() => billing.removeCustomer()}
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
      <BillsPanel api={printAgain} openStore={deps.openStore} />
      <Receipt
        saved={printAgain.held?.bill ?? null}
        reprintedAtUtc={printAgain.held?.reprintedAtUtc}
        shop={shop}
        format={billFormat}
        paperWidth={paperWidth}
      />
    </div>
  );
}
