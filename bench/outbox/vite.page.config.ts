// Bundles bench/outbox/pageSave.ts into one classic script for injection into the counter pane.
//   npx vite build --config bench/outbox/vite.page.config.ts   (output: $HALVO_BENCH_OUT or build/bench-outbox)
import { resolve } from "node:path";
import { defineConfig } from "vite";
import { repoRoot, settingsDefine } from "../../ui/settings-define.ts";

export default defineConfig({
  root: import.meta.dirname,
  define: settingsDefine(),
  logLevel: "warn",
  build: {
    outDir: process.env.HALVO_BENCH_OUT ?? resolve(repoRoot, "build", "bench-outbox"),
    emptyOutDir: true,
    target: "safari15",
    minify: false,
    lib: {
      entry: resolve(import.meta.dirname, "pageSave.ts"),
      formats: ["iife"],
      name: "HalvoSaveBench",
      fileName: () => "pageSave.js",
    },
  },
});
