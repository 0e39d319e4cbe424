// Addresses of the shop's back-office site, and the shapes of the few requests the counter
// sends to it directly. Everything hangs off one build setting, the back-office origin; the
// backend (Supabase Auth and REST) is reached through the site's "/sb" proxy.
//
// `backOfficeUrl(path)` (turning a path into a checked site address) lives with the sign-in
// code in ui/data/auth.ts; this module only names the fixed addresses.
import { SETTINGS } from "../config";

/** Scheme, host and port of the back-office site, e.g. "https://localhost:5443". */
export const BACK_OFFICE_ORIGIN: string = new URL(SETTINGS.backOfficeOrigin).origin;

/** Host of the site without a leading "www." (the pane's address rule allows it and "www." + it). */
export const BACK_OFFICE_DOMAIN: string = new URL(BACK_OFFICE_ORIGIN).hostname.replace(/^www\./, "");

/** The default back-office page. */
export const BACK_OFFICE_HOME = `${BACK_OFFICE_ORIGIN}/en/dashboard`;

/** Path of the dashboard; a view key v opens DASHBOARD_PATH + "/" + v. */
export const DASHBOARD_PATH = "/en/dashboard";

/** The transparent proxy to the backend project; Auth lives under "/auth/v1", REST under "/rest/v1". */
export const BACKEND_PROXY_URL = `${BACK_OFFICE_ORIGIN}/sb`;

/** Phone-number sign-in, answered by the site itself (not by Supabase Auth). */
export const PHONE_LOGIN_URL = `${BACK_OFFICE_ORIGIN}/api/auth/phone-login`;

/** The site's hand-off page; the tokens travel in the fragment after "#". */
export const DESKTOP_BRIDGE_URL = `${BACK_OFFICE_ORIGIN}/en/desktop-bridge`;

/** The sidebar's navigation model (GET, bearer access token). */
export const NAV_URL = `${BACK_OFFICE_ORIGIN}/api/desktop/nav`;

/** Report of a bill the counter has parked (POST, bearer access token, JSON body). */
export const BILL_PROBLEM_URL = `${BACK_OFFICE_ORIGIN}/api/desktop/bill-problem`;

/** The shop logo with the given id (GET, bearer access token; answers an image/* body). */
export function logoUrl(logoId: string): string {
  return `${BACK_OFFICE_ORIGIN}/api/desktop/logo/${encodeURIComponent(logoId)}`;
}

/** Time limit of the logo download and of a bill-problem report. */
export const DESKTOP_API_TIMEOUT_MS = 10_000;

/** Body of POST PHONE_LOGIN_URL (sent with Content-Type application/json). */
export interface PhoneLoginRequest {
  phone: string;
  password: string;
}

/** A 2xx reply of the phone sign-in; 400/401 mean wrong credentials, 429 rate limiting. */
export interface PhoneLoginReply {
  access_token: string;
  refresh_token: string;
}

/** Body of a 403 from a desktop endpoint when the account has lost its shop. */
export interface NoMembershipBody {
  error: "no-membership";
}
export const NO_MEMBERSHIP_ERROR = "no-membership";

/** Body of POST BILL_PROBLEM_URL: one parked bill. */
export interface BillProblemReport {
  clientUuid: string;
  provisionalNo: string;
  error: string;
  attempts: number;
  totalMinor: number;
  currency: string;
  appVersion: string;
}

/**
 * The navigation model as the site sends it, before the sidebar validates it. Every field is
 * untrusted; the sidebar's validation decides what survives. Entries carry `path` (the view key).
 */
export interface NavModelWire {
  tradeLabel?: unknown;
  counter?: unknown;
  items?: unknown;
  edition?: unknown;
  readOnly?: unknown;
  alerts?: unknown;
  account?: unknown;
  logOut?: unknown;
  logoId?: unknown;
}
