// The backend client of the benchmark's page script, in place of ui/data/backend.ts (swapped in by
// vite.page.config.ts). Same proxy address and key, but its session lives in memory under a key of
// its own: signing in here must not reach the counter UI of the same page, which would otherwise
// see a session, show the counter screen and start sync runs of its own in the middle of the figure.
import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import { SETTINGS } from "../../ui/config";
import { BACKEND_PROXY_URL } from "../../ui/data/backoffice";

export const backendClient: SupabaseClient = createClient(BACKEND_PROXY_URL, SETTINGS.backendPublicKey, {
  auth: { storageKey: "halvo-bench-sync", persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
  db: { schema: "public" },
});
