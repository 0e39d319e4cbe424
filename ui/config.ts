// Build-time settings of the counter UI. Vite (and Vitest) replace __HALVO_SETTINGS__ with the
// values of the same settings file the shell is built from, so the page and the shell never
// disagree about the back-office origin or the backend key. Nothing here is read at run time.
export interface Settings {
  /** https origin of the back-office site; it also carries the backend proxy ("/sb"). */
  backOfficeOrigin: string;
  /** https address of the backend project; only names the session storage key. */
  backendProjectUrl: string;
  /** The backend's public ("anon") key, sent with every backend request. */
  backendPublicKey: string;
  /** Address of the update feed ("latest.json"). */
  updateFeedUrl: string;
  /** base64 of the minisign public key text that signs updates. */
  updatePubkey: string;
}

declare const __HALVO_SETTINGS__: Settings;

export const SETTINGS: Readonly<Settings> = Object.freeze({ ...__HALVO_SETTINGS__ });
