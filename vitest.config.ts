import { defineConfig } from "vitest/config";
import { resolve } from "node:path";
import { settingsDefine, repoRoot } from "./ui/settings-define.ts";

// One configuration, four projects:
//   ui           — counter UI logic and components (jsdom, fakes of the shell and the network)
//   standin      — the back-office/backend stand-in's contract, driven with the real client
//   integration  — counter modules against the running stand-in (node)
//   e2e          — the real executable under Xvfb, driven through WebKit's WebDriver
const define = settingsDefine();
const alias = { ui: resolve(repoRoot, "ui") };
const tls = { NODE_EXTRA_CA_CERTS: resolve(repoRoot, ".local/dev/tls/cert.pem") };

export default defineConfig({
  test: {
    projects: [
      {
        define,
        resolve: { alias },
        test: {
          name: "ui",
          environment: "jsdom",
          include: ["ui/**/*.test.{ts,tsx}"],
          exclude: ["ui/**/*.int.test.{ts,tsx}", "**/node_modules/**", "ui/dist/**"],
          setupFiles: ["ui/testing/setup.ts"],
          globals: true,
        },
      },
      {
        define,
        resolve: { alias },
        test: {
          name: "standin",
          environment: "node",
          include: ["backoffice-dev/**/*.test.ts"],
          exclude: ["**/node_modules/**"],
          fileParallelism: false,
          testTimeout: 30_000,
          hookTimeout: 60_000,
          env: tls,
        },
      },
      {
        define,
        resolve: { alias },
        test: {
          name: "integration",
          environment: "node",
          include: ["ui/**/*.int.test.{ts,tsx}"],
          exclude: ["**/node_modules/**"],
          fileParallelism: false,
          testTimeout: 60_000,
          hookTimeout: 120_000,
          env: tls,
          setupFiles: ["ui/testing/setup-node.ts"],
        },
      },
      {
        define,
        resolve: { alias },
        test: {
          name: "e2e",
          environment: "node",
          include: ["tests/e2e/**/*.e2e.test.ts"],
          fileParallelism: false,
          testTimeout: 120_000,
          hookTimeout: 180_000,
          env: tls,
          // The tests read the UI's texts, whose modules read the build settings.
          setupFiles: ["ui/testing/setup-node.ts"],
        },
      },
    ],
  },
});
