// Texts of the sidebar. The UI text table (ui/counter/texts.ts) takes them as its `sidebar`
// group; the sidebar's own modules read them from here so that they need nothing of the counter.

export const SIDEBAR_TEXT = {
  workspace: "Workspace",
  offlineHint: "Back office needs internet",
  counter: "Counter",
  dashboard: "Dashboard",
  inventory: "Inventory",
  expiry: "Expiry",
  parties: "Parties",
  reminders: "Reminders",
  expenses: "Expenses",
  daybook: "Day Book",
  staff: "Staff",
  reports: "Reports",
  audit: "Audit log",
  settings: "Settings",
  billing: "Billing",
  logOut: "Log out",
  myAccount: "My account",
  backOfficeNotOpened: "The back office did not open. Check the internet and try again.",
} as const;

export type SidebarText = keyof typeof SIDEBAR_TEXT;
