// Bundles bench/sync/pageSync.ts (and the counter modules it runs) into one classic script for
// injection into the counter pane of the real shell.
//   npx vite build --config bench/sync/vite.page.config.ts   (output: $HALVO_BENCH_OUT or build/bench-sync)
import { resolve } from "node:path";
import { defineConfig, type Plugin } from "vite";
import { repoRoot, settingsDefine } from "../../ui/settings-define.ts";

const sharedBackend = resolve(repoRoot, "ui/data/backend.ts");
const pageBackend = resolve(import.meta.dirname, "pageBackend.ts");

/** Every import of the shared backend client gets the page script's own (see pageBackend.ts). */
function ownBackendClient(): Plugin {
  return {
    name: "halvo-bench-own-backend-client",
    enforce: "pre",
    async resolveId(source, importer, options) {
      if (importer === pageBackend || !/(^|\/)backend(\.ts)?$/.test(source)) return null;
      const resolved = await this.resolve(source, importer, { ...options, skipSelf: true });
      return resolved?.id === sharedBackend ? pageBackend : null;
    },
  };
}

export default defineConfig({
  root: import.meta.dirname,
  define: settingsDefine(),
  logLevel: "warn",
  plugins: [ownBackendClient()],
  build: {
    outDir: process.env.HALVO_BENCH_OUT ?? resolve(repoRoot, "build", "bench-sync"),
    emptyOutDir: true,
    target: "safari15",
    minify: false,
    lib: {
      entry: resolve(import.meta.dirname, "pageSync.ts"),
      formats: ["iife"],
      name: "HalvoSyncBench",
      fileName: () => "pageSync.js",
    },
  },
});
