// The sidebar: the left column of the counter screen, 248 px wide. Header with the shop, the
// entries of the navigation model (grouped or plain, with the repairs menu), the alerts block,
// and the account and log-out buttons. It renders what it is given; choosing an entry calls
// `onNavigate` (the back-office control's openView). Offline, only the Counter and "Log out"
// can be chosen (the repairs menu can still be opened and closed).
import { Check, ChevronDown, ChevronUp, CircleCheck, CircleUser, Clock, Eye, List, LogOut, Plus } from "lucide-react";
import { useEffect, useId, useState, type KeyboardEvent, type ReactNode } from "react";
import { TEXT } from "../counter/texts";
import { signOut } from "../data/auth";
import { NavIcon } from "./icons";
import {
  ACCOUNT_VIEW,
  COUNTER_VIEW,
  REPAIRS_VIEW,
  repairsKind,
  type NavAlerts,
  type NavChild,
  type NavItem,
  type NavModel,
  type RepairsKind,
} from "./navModel";
import { useRepairsMenu } from "./repairsMenu";
import { SIDEBAR_TEXT } from "./sidebarTexts";
import "./sidebar.css";

export interface SidebarProps {
  shopName: string;
  /** Already without the Dashboard when hide-dashboard is on. */
  nav: NavModel;
  /** A data address of the shop logo, or null. */
  logo: string | null;
  online: boolean;
  activeView: string;
  onNavigate(view: string): void;
}

export function Sidebar({ shopName, nav, logo, online, activeView, onNavigate }: SidebarProps) {
  const ctx: EntryContext = { online, activeView, onNavigate };
  const readOnly = typeof nav.readOnly === "string" ? nav.readOnly : null;
  const grouped = readOnly === null && nav.items.some((item) => item.group !== undefined);
  const accountView = nav.account?.view ?? ACCOUNT_VIEW;

  return (
    <aside className="sb" aria-label="Sidebar" onKeyDown={moveAmongEntries}>
      <SidebarHeader shopName={shopName} nav={nav} logo={logo} />

      <nav className="sb-entries" aria-label="Places">
        {grouped ? (
          groupBlocks(nav.items).map((block, i) => (
            <div className="sb-group" key={`${block[0].group ?? ""}-${i}`}>
              {block[0].groupLabel !== undefined && <div className="sb-group-label caption">{block[0].groupLabel}</div>}
              {block.map((item, j) => (
                <Entry key={`${j}-${item.view}`} item={item} ctx={ctx} />
              ))}
            </div>
          ))
        ) : (
          <>
            {readOnly !== null && (
              <div className="sb-readonly caption" role="note">
                <Eye size={14} aria-hidden="true" />
                <span>{readOnly}</span>
              </div>
            )}
            {nav.items.map((item, i) => (
              <Entry key={`${i}-${item.view}`} item={item} ctx={ctx} />
            ))}
          </>
        )}
        {!online && <p className="sb-offline caption">{SIDEBAR_TEXT.offlineHint}</p>}
      </nav>

      {nav.alerts && <AlertsBlock alerts={nav.alerts} ctx={ctx} />}

      <div className="sb-footer">
        <button
          type="button"
          className="sb-item"
          aria-current={activeView === accountView ? "page" : undefined}
          disabled={!online}
          onClick={() => onNavigate(accountView)}
        >
          <CircleUser className="sb-icon" size={16} strokeWidth={1.75} aria-hidden="true" />
          <span className="sb-label">{nav.account?.label ?? SIDEBAR_TEXT.myAccount}</span>
        </button>
        <LogOutButton label={nav.logOut ?? SIDEBAR_TEXT.logOut} />
      </div>
    </aside>
  );
}

/**
 * Down and Up move the focus to the next or previous entry that can be chosen (Tab still walks
 * every control). The key is used up, so it does not also move the counter's product list.
 */
function moveAmongEntries(e: KeyboardEvent<HTMLElement>): void {
  if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
  const entries = [...e.currentTarget.querySelectorAll<HTMLButtonElement>("button.sb-item:not(:disabled)")];
  const at = entries.indexOf(document.activeElement as HTMLButtonElement);
  if (at < 0) return;
  e.preventDefault();
  const next = e.key === "ArrowDown" ? Math.min(at + 1, entries.length - 1) : Math.max(at - 1, 0);
  entries[next].focus();
}

function SidebarHeader({ shopName, nav, logo }: { shopName: string; nav: NavModel; logo: string | null }) {
  const subline = nav.edition ?? (nav.tradeLabel !== null ? nav.tradeLabel : SIDEBAR_TEXT.workspace);
  return (
    <header className="sb-header">
      {logo && <img className="sb-logo" src={logo} width={28} height={28} alt="" />}
      <div className="sb-shop">
        <div className="sb-shop-name section" title={shopName || TEXT.appTitle}>
          {shopName || TEXT.appTitle}
        </div>
        <div className="sb-shop-sub caption">{subline}</div>
      </div>
    </header>
  );
}

/** Consecutive items of the same group (an absent group is a group of its own). */
export function groupBlocks(items: readonly NavItem[]): NavItem[][] {
  const blocks: NavItem[][] = [];
  for (const item of items) {
    const last = blocks[blocks.length - 1];
    if (last && last[0].group === item.group) last.push(item);
    else blocks.push([item]);
  }
  return blocks;
}

interface EntryContext {
  online: boolean;
  activeView: string;
  onNavigate(view: string): void;
}

function Entry({ item, ctx }: { item: NavItem; ctx: EntryContext }) {
  if (item.view === REPAIRS_VIEW && item.children && item.children.length > 0) {
    return <RepairsMenu item={item} entries={item.children} ctx={ctx} />;
  }
  return (
    <button
      type="button"
      className="sb-item"
      aria-current={item.view === ctx.activeView ? "page" : undefined}
      disabled={!ctx.online && item.view !== COUNTER_VIEW}
      onClick={() => ctx.onNavigate(item.view)}
    >
      <NavIcon icon={item.icon} />
      <span className="sb-label">{item.label}</span>
      {item.chip !== undefined && <span className="sb-chip caption">{item.chip}</span>}
    </button>
  );
}

const CHILD_GLYPHS: Partial<Record<RepairsKind, ReactNode>> = {
  new: <Plus className="sb-icon" size={14} aria-hidden="true" />,
  all: <List className="sb-icon" size={14} aria-hidden="true" />,
  ready: <Check className="sb-icon" size={14} aria-hidden="true" />,
  late: <Clock className="sb-icon" size={14} aria-hidden="true" />,
};

/** A count badge. With `label` it is an image of that name (a bare span may not carry a name). */
function Badge({ count, tone, label }: { count: number; tone: string; label?: string }) {
  return (
    <span className={`sb-badge sb-tone-${tone} caption mono`} role={label === undefined ? undefined : "img"} aria-label={label}>
      {count}
    </span>
  );
}

function RepairsMenu({ item, entries, ctx }: { item: NavItem; entries: NavChild[]; ctx: EntryContext }) {
  const [expanded, setExpanded] = useRepairsMenu();
  const activeKind = repairsKind(ctx.activeView);
  const inRepairs = activeKind !== "none";

  // Whenever a repairs page is on screen, its menu is open.
  useEffect(() => {
    if (inRepairs && !expanded) setExpanded(true);
  }, [inRepairs, expanded, setExpanded]);

  const ready = entries.find((c) => repairsKind(c.view) === "ready" && c.count !== undefined && c.tone !== undefined);
  return (
    <div className="sb-repairs">
      <button
        type="button"
        className={`sb-item${inRepairs ? " sb-emphasis" : ""}`}
        aria-expanded={expanded}
        onClick={() => setExpanded(!expanded)}
      >
        <NavIcon icon={item.icon} />
        <span className="sb-label">{item.label}</span>
        {item.chip !== undefined && <span className="sb-chip caption">{item.chip}</span>}
        {!expanded && ready && <Badge count={ready.count!} tone={ready.tone!} label={`${ready.label}: ${ready.count}`} />}
        {expanded ? (
          <ChevronUp className="sb-chevron" size={14} aria-hidden="true" />
        ) : (
          <ChevronDown className="sb-chevron" size={14} aria-hidden="true" />
        )}
      </button>
      {expanded && (
        <div className="sb-children">
          {entries.map((child, i) => {
            const kind = repairsKind(child.view);
            const current = kind !== "none" && kind === activeKind;
            return (
              <button
                key={`${i}-${child.view}`}
                type="button"
                className={`sb-item sb-child${kind === "new" && !current ? " sb-emphasis" : ""}`}
                aria-current={current ? "page" : undefined}
                disabled={!ctx.online}
                onClick={() => ctx.onNavigate(child.view)}
              >
                {CHILD_GLYPHS[kind] ?? null}
                <span className="sb-label">{child.label}</span>
                {child.count !== undefined && child.tone !== undefined && <Badge count={child.count} tone={child.tone} />}
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}

/** The words of a text, lower case, without punctuation (as speech input and checkers compare names). */
function words(text: string): string[] {
  return text.toLowerCase().split(/[^\p{L}\p{N}]+/u).filter(Boolean);
}

/**
 * Whether `name` holds the words of the visible `label` in order and together, so that a user who
 * reads the label out (speech input) names the control (WCAG 2.5.3, label in name).
 */
export function labelInName(label: string, name: string): boolean {
  const want = words(label);
  const have = words(name);
  if (want.length === 0) return true;
  for (let i = 0; i + want.length <= have.length; i += 1) {
    if (want.every((word, j) => have[i + j] === word)) return true;
  }
  return false;
}

function AlertsBlock({ alerts, ctx }: { alerts: NavAlerts; ctx: EntryContext }) {
  const idBase = useId();
  return (
    <section className="sb-alerts" aria-label={alerts.title}>
      <div className="sb-group-label caption">{alerts.title}</div>
      {alerts.rows.length === 0 ? (
        <p className="sb-all-clear caption">
          <CircleCheck size={14} aria-hidden="true" />
          <span>{alerts.allClear}</span>
        </p>
      ) : (
        alerts.rows.map((row, index) => {
          // The row's own accessible text names the button when it holds what the button shows
          // (the count and the label); otherwise the button is named by what it shows and the
          // row's text describes it, so that the visible words still name it.
          const named = labelInName(`${row.count} ${row.label}`, row.aria);
          const descriptionId = `${idBase}-alert-${index}`;
          return (
            <button
              key={`${row.key}-${row.view}`}
              type="button"
              className="sb-item sb-alert"
              aria-label={named ? row.aria : undefined}
              aria-describedby={named ? undefined : descriptionId}
              disabled={!ctx.online}
              onClick={() => ctx.onNavigate(row.view)}
            >
              <Badge count={row.count} tone={row.tone} /> <span className="sb-label">{row.label}</span>
              {named ? null : (
                <span id={descriptionId} hidden>
                  {row.aria}
                </span>
              )}
            </button>
          );
        })
      )}
    </section>
  );
}

function LogOutButton({ label }: { label: string }) {
  const [leaving, setLeaving] = useState(false);
  async function logOut() {
    setLeaving(true);
    try {
      await signOut();
    } finally {
      setLeaving(false);
    }
  }
  return (
    <button type="button" className="sb-item sb-logout" aria-busy={leaving || undefined} onClick={() => void logOut()}>
      <LogOut className="sb-icon" size={16} strokeWidth={1.75} aria-hidden="true" />
      <span className="sb-label">{label}</span>
    </button>
  );
}
