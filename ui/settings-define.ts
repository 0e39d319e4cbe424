// Reads the build settings file for Vite and Vitest. The same file feeds the shell's CMake build.
import { existsSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import type { Settings } from "./config.ts";

export const repoRoot = resolve(import.meta.dirname, "..");

export function settingsFile(): string {
  const chosen = process.env.HALVO_SETTINGS_FILE;
  if (chosen) return resolve(chosen);
  const dev = resolve(repoRoot, ".local/dev/settings.json");
  return existsSync(dev) ? dev : resolve(repoRoot, "config/settings.json");
}

export function loadSettings(): Settings {
  const raw = JSON.parse(readFileSync(settingsFile(), "utf8")) as Record<string, string>;
  return {
    backOfficeOrigin: raw.back_office_origin ?? "",
    backendProjectUrl: raw.backend_project_url ?? "",
    backendPublicKey: raw.backend_public_key ?? "",
    updateFeedUrl: raw.update_feed_url ?? "",
    updatePubkey: raw.update_pubkey ?? "",
  };
}

export function settingsDefine(): Record<string, string> {
  return { __HALVO_SETTINGS__: JSON.stringify(loadSettings()) };
}
