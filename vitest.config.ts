import { defineConfig } from "vitest/config";
import { resolve } from "node:path";
import { settingsDefine, repoRoot } from "./ui/settings-define.ts";

// One configuration, five projects:
//   ui           — counter UI logic and components (jsdom, fakes of the shell and the network),
//                  on a machine east of UTC
//   ui-west      — the date and expiry tests of ui again, on a machine west of UTC
//   standin      — the back-office/backend stand-in's contract, driven with the real client
//   integration  — counter modules against the running stand-in (node)
//   e2e          — the real executable under Xvfb, driven through WebKit's WebDriver
const define = settingsDefine();
const alias = { ui: resolve(repoRoot, "ui") };
/** Machine zones of the UI tests: one east of UTC for every test, one west for the date tests. */
const EAST_ZONE = "Asia/Karachi";
const WEST_ZONE = "America/New_York";
const DATE_TESTS = [
  "ui/counter/expiry.test.ts",
  "ui/counter/shopToday.test.ts",
  "ui/counter/receipt/model.test.ts",
  "ui/data/store.test.ts",
  "ui/testing/machineZone.test.ts",
];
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
          // East of UTC, so that a date read in the wrong zone shows (shops are mostly UTC+5).
          env: { TZ: EAST_ZONE },
        },
      },
      {
        define,
        resolve: { alias },
        test: {
          // The tests of dates and expiry once more, west of UTC: a fault that only shows on one
          // side of UTC shows on one of the two runs.
          name: "ui-west",
          environment: "jsdom",
          include: DATE_TESTS,
          setupFiles: ["ui/testing/setup.ts"],
          globals: true,
          env: { TZ: WEST_ZONE },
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
