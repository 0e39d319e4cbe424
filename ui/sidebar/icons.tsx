// The glyph of each icon key of the navigation model, from the lucide icon set. A key outside
// this table never reaches here: validation drops it, and the item shows no icon.
import {
  ArrowLeftRight,
  Bell,
  BookOpen,
  CalendarClock,
  ChartColumn,
  CircleUser,
  ClipboardList,
  Coins,
  CreditCard,
  FileExclamationPoint,
  Files,
  FileText,
  Gift,
  HandCoins,
  History,
  Landmark,
  LayoutGrid,
  LogOut,
  Map as MapGlyph,
  Package,
  PhoneIncoming,
  Receipt,
  Settings,
  ShoppingCart,
  Truck,
  UserCog,
  Users,
  Wallet,
  Wrench,
  type LucideIcon,
} from "lucide-react";
import type { IconKey } from "./navModel";

export const ICON_GLYPHS: Readonly<Record<IconKey, LucideIcon>> = {
  dashboard: LayoutGrid,
  counter: Receipt,
  sales: FileText,
  repairs: Wrench,
  orders: ClipboardList,
  bookingOrders: PhoneIncoming,
  inventory: Package,
  expiry: CalendarClock,
  parties: Users,
  billing: CreditCard,
  claims: FileExclamationPoint,
  purchases: ShoppingCart,
  purchaseOrders: ClipboardList,
  purchaseBills: Files,
  schemes: Gift,
  areas: MapGlyph,
  runs: Truck,
  recovery: HandCoins,
  reminders: Bell,
  account: CircleUser,
  expenses: Wallet,
  income: Coins,
  cashbank: Landmark,
  transactions: ArrowLeftRight,
  daybook: BookOpen,
  reports: ChartColumn,
  staff: UserCog,
  audit: History,
  settings: Settings,
  logOut: LogOut,
};

/** The glyph of an icon key (16 px, hidden from assistive technology), or nothing. */
export function NavIcon({ icon }: { icon: IconKey | undefined }) {
  const Glyph = icon === undefined ? undefined : ICON_GLYPHS[icon];
  if (!Glyph) return null;
  return <Glyph className="sb-icon" size={16} strokeWidth={1.75} aria-hidden="true" data-icon={icon} />;
}
