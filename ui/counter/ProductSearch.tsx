// The search box and its result list. Typing searches 150 ms after the last change and drops
// answers to older requests; a scan (recognised by ./scanCapture.ts wherever it was typed) searches
// at once and adds the first product. The list's keys (arrows, Enter, Escape) are handled by the screen's document listener
// through `listKey`, so they also work while the focus sits on another control.
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { Search, X } from "lucide-react";
import { formatMoney } from "./arithmetic";
import { COUNTER_TEXT as T } from "./counterTexts";
import { expiryMark } from "./expiry";
import type { ProductHit } from "../data/store";

/** Wait after the last keystroke before searching, so fast typing causes one query. */
export const SEARCH_WAIT_MS = 150;
/** Wait before the list closes when the box loses the focus, so a press on a row still lands. */
export const LIST_CLOSE_WAIT_MS = 150;

export interface ProductSearchState {
  text: string;
  results: ProductHit[];
  open: boolean;
  highlight: number;
  searching: boolean;
  /** A line under the box about the last add ("Only {n} in stock"), until the next change. */
  notice: string | null;
  /** The line says that a scanned pack was refused (it reads as an error, not a note). */
  refusal: boolean;
}

const INITIAL: ProductSearchState = {
  text: "",
  results: [],
  open: false,
  highlight: 0,
  searching: false,
  notice: null,
  refusal: false,
};

export interface ProductSearchApi {
  state: ProductSearchState;
  inputRef: RefObject<HTMLInputElement | null>;
  onChange(text: string): void;
  /**
   * A scanned code: looked up at once (its exact barcode first, then as a search), the pending
   * search of typed text dropped, the first product added when it has a sellable batch. A code
   * that matches nothing stays in the search box (it is put there when the scan was typed
   * elsewhere).
   */
  scan(code: string, fromSearchBox: boolean): void;
  /** Shows a line under the box until the next change of the text; a refusal reads as an error. */
  showNotice(text: string, refusal?: boolean): void;
  onFocus(): void;
  onBlur(): void;
  /** "✕": clears the text, closes the list, keeps the focus in the box. */
  clear(): void;
  /** After an add or a save: empty text, no results, list closed, pending answers dropped. */
  reset(): void;
  /** A list key from the document; true when it was used. */
  listKey(key: string): boolean;
  choose(index: number): void;
}

export function useProductSearch(options: {
  search: (text: string) => Promise<ProductHit[]>;
  /** The look-up of a scanned code (its exact barcode first). */
  lookUpScan: (code: string) => Promise<ProductHit[]>;
  add: (hit: ProductHit) => void;
}): ProductSearchApi {
  const [state, setState] = useState<ProductSearchState>(INITIAL);
  const stateRef = useRef(state);
  stateRef.current = state;
  const optionsRef = useRef(options);
  optionsRef.current = options;
  const inputRef = useRef<HTMLInputElement | null>(null);
  const request = useRef(0);
  const waitTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const stopWait = () => {
    if (waitTimer.current !== null) clearTimeout(waitTimer.current);
    waitTimer.current = null;
  };
  useEffect(
    () => () => {
      stopWait();
      if (closeTimer.current !== null) clearTimeout(closeTimer.current);
    },
    [],
  );

  /** Takes the answer of request `mine` unless a newer request was made since. */
  const take = useCallback((mine: number, results: ProductHit[]) => {
    if (request.current !== mine) return;
    setState((s) => ({ ...s, results, open: results.length > 0, highlight: 0, searching: false }));
  }, []);

  const runSearch = useCallback(
    (text: string, mine: number) => {
      optionsRef.current.search(text).then(
        (results) => take(mine, results),
        (error: unknown) => {
          console.error("product search failed:", error);
          if (request.current === mine) setState((s) => ({ ...s, searching: false }));
        },
      );
    },
    [take],
  );

  const onChange = useCallback(
    (text: string) => {
      request.current += 1;
      const mine = request.current;
      stopWait();
      if (text.trim() === "") {
        setState((s) => ({ ...s, text, results: [], open: false, highlight: 0, searching: false, notice: null }));
        return;
      }
      setState((s) => ({ ...s, text, searching: true, notice: null }));
      waitTimer.current = setTimeout(() => {
        waitTimer.current = null;
        runSearch(text, mine);
      }, SEARCH_WAIT_MS);
    },
    [runSearch],
  );

  const reset = useCallback(() => {
    request.current += 1;
    stopWait();
    setState(INITIAL);
  }, []);

  const addHit = useCallback((hit: ProductHit | undefined) => {
    if (!hit || hit.batches.length === 0) return;
    optionsRef.current.add(hit);
  }, []);

  const scan = useCallback(
    (code: string, fromSearchBox: boolean) => {
      request.current += 1;
      const mine = request.current;
      stopWait();
      optionsRef.current.lookUpScan(code).then(
        (results) => {
          const first = results[0];
          // A scanned product is added even when more keys came since: it was scanned.
          if (first && first.batches.length > 0) {
            addHit(first);
            return;
          }
          if (!fromSearchBox && request.current === mine) {
            setState((s) => ({ ...s, text: code, notice: null }));
            inputRef.current?.focus();
          }
          take(mine, results);
        },
        (error: unknown) => {
          console.error("product search failed:", error);
          if (request.current === mine) setState((s) => ({ ...s, searching: false }));
        },
      );
    },
    [addHit, take],
  );

  const showNotice = useCallback(
    (notice: string, refusal = false) => setState((s) => ({ ...s, notice, refusal })),
    [],
  );

  const onFocus = useCallback(() => {
    if (closeTimer.current !== null) clearTimeout(closeTimer.current);
    closeTimer.current = null;
    setState((s) => (s.results.length > 0 ? { ...s, open: true } : s));
  }, []);

  const onBlur = useCallback(() => {
    if (closeTimer.current !== null) clearTimeout(closeTimer.current);
    closeTimer.current = setTimeout(() => {
      closeTimer.current = null;
      setState((s) => ({ ...s, open: false }));
    }, LIST_CLOSE_WAIT_MS);
  }, []);

  const clear = useCallback(() => {
    reset();
    inputRef.current?.focus();
  }, [reset]);

  const choose = useCallback((index: number) => addHit(stateRef.current.results[index]), [addHit]);

  const listKey = useCallback(
    (key: string): boolean => {
      const s = stateRef.current;
      if (!s.open) return false;
      switch (key) {
        case "ArrowDown":
          setState((c) => ({ ...c, highlight: Math.min(c.highlight + 1, c.results.length - 1) }));
          return true;
        case "ArrowUp":
          setState((c) => ({ ...c, highlight: Math.max(c.highlight - 1, 0) }));
          return true;
        case "Enter":
          addHit(s.results[s.highlight]);
          return true;
        case "Escape":
          reset();
          return true;
        default:
          return false;
      }
    },
    [addHit, reset],
  );

  return { state, inputRef, onChange, scan, showNotice, onFocus, onBlur, clear, reset, listKey, choose };
}

export function ProductSearch({ api, nowMs, timeZone }: { api: ProductSearchApi; nowMs: number; timeZone?: string | null }) {
  const { state } = api;
  return (
    <div className="search">
      <div className="search-box">
        <Search className="search-icon" size={18} aria-hidden="true" />
        <input
          ref={api.inputRef}
          className="search-input"
          type="text"
          role="combobox"
          aria-expanded={state.open}
          aria-controls="product-results"
          aria-autocomplete="list"
          autoFocus
          autoComplete="off"
          spellCheck={false}
          placeholder={T.searchPlaceholder}
          value={state.text}
          onChange={(e) => api.onChange(e.target.value)}
          onFocus={api.onFocus}
          onBlur={api.onBlur}
        />
        {state.searching ? (
          <span className="spinner search-spinner" role="progressbar" aria-label="Searching" />
        ) : state.text !== "" ? (
          <button
            type="button"
            className="search-clear"
            aria-label="Clear search"
            onMouseDown={(e) => e.preventDefault()}
            onClick={api.clear}
          >
            ✕
          </button>
        ) : null}
      </div>
      {state.notice !== null ? (
        <p className={`search-notice caption${state.refusal ? " search-refusal" : ""}`} role={state.refusal ? "alert" : "status"}>
          {state.notice}
        </p>
      ) : null}
      {state.open && (
        <div className="search-list" id="product-results">
          <div className="search-list-head caption">
            <span>{T.dropdownProducts}</span>
            <span className="search-list-keys">
              <kbd>↑↓</kbd> {T.dropdownNav} <kbd>↵</kbd> {T.dropdownAdd}
            </span>
          </div>
          <ul role="listbox" aria-label={T.dropdownProducts}>
            {state.results.map((hit, index) => (
              <ResultRow
                key={hit.id}
                hit={hit}
                highlighted={index === state.highlight && hit.batches.length > 0}
                nowMs={nowMs}
                timeZone={timeZone}
                onPress={() => api.choose(index)}
              />
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}

function ResultRow({
  hit,
  highlighted,
  nowMs,
  timeZone,
  onPress,
}: {
  hit: ProductHit;
  highlighted: boolean;
  nowMs: number;
  timeZone?: string | null;
  onPress: () => void;
}) {
  // The list scrolls (12 rows do not fit in it): the row the arrows reach is brought into view.
  const row = useRef<HTMLLIElement>(null);
  useEffect(() => {
    if (highlighted) row.current?.scrollIntoView?.({ block: "nearest" });
  }, [highlighted]);
  const first = hit.batches[0];
  const sellable = first !== undefined;
  const mark = sellable ? expiryMark(first.exp_date, nowMs, timeZone) : null;
  return (
    <li
      ref={row}
      role="option"
      aria-selected={highlighted}
      aria-disabled={!sellable}
      className={`result${highlighted ? " result-on" : ""}${sellable ? "" : " result-out"}`}
      onMouseDown={(e) => {
        // On the press, before the box loses the focus.
        e.preventDefault();
        if (sellable) onPress();
      }}
    >
      <div className="result-name">
        <span className="result-title">{hit.name}</span>
        {hit.salt ? <span className="result-salt caption">{hit.salt}</span> : null}
      </div>
      {sellable && mark ? (
        <div className="result-side">
          <span className="result-price num">{formatMoney(first.sale_price_minor, first.currency_code)}</span>
          <span className="result-stock caption">
            {first.qty_remaining} {T.inStock}
          </span>
          <span className={`result-exp caption ${mark.kind === "warning" ? "exp-warn" : "exp-month"}`}>{mark.text}</span>
        </div>
      ) : (
        <span className="result-badge caption">{T.outOfStock}</span>
      )}
    </li>
  );
}
