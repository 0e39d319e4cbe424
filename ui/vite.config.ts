import { defineConfig } from "vite";
import { settingsDefine } from "./settings-define.ts";

// The counter UI is served by the shell from files compiled into the executable, under the
// local origin; the development server (port 1420) is only for working on the UI in a browser.
export default defineConfig({
  root: import.meta.dirname,
  publicDir: "public",
  define: settingsDefine(),
  oxc: { jsx: { runtime: "automatic" } },
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "safari15",
    assetsInlineLimit: 0,
    sourcemap: false,
  },
});
