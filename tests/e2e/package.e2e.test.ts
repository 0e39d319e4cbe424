// End to end: the Debian package that `make package` builds. Its contents and metadata are
// checked, then it is installed with dpkg, the installed program is started from its desktop
// entry's Exec line under Xvfb with a throwaway home, and the package is purged again: the user's
// database stays. Installing needs root; without it the install half is skipped (and says so).
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import Database from "better-sqlite3";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { counterEnv, openCounter, waitForCounterExit, type CounterSession } from "./driver.ts";

const REPO_ROOT = resolve(import.meta.dirname, "../..");
const BUILD_DIR = resolve(process.env.HALVO_BUILD_DIR ?? join(REPO_ROOT, "build"));
const PACKAGE = "tavrinos-desktop";
const APP_ID = "com.tavrinos.desktop";
const DESKTOP_FILE = `/usr/share/applications/${APP_ID}.desktop`;
const ICON_SIZES = [16, 24, 32, 48, 64, 128, 256, 512];
/** Building the release program, stripping it and compressing the package on a busy 2-core machine. */
const PACKAGE_BUILD_MS = 600_000;
const IS_ROOT = process.getuid?.() === 0;

function run(command: string, args: readonly string[], env: NodeJS.ProcessEnv = process.env): string {
  return execFileSync(command, args, { encoding: "utf8", env, stdio: ["ignore", "pipe", "pipe"] });
}

function projectVersion(): string {
  const match = /^project\(halvo_counter VERSION (\S+) /m.exec(readFileSync(join(REPO_ROOT, "CMakeLists.txt"), "utf8"));
  if (!match) throw new Error("no project version in CMakeLists.txt");
  return match[1];
}

/** Width and height from a PNG's header chunk. */
function pngSize(file: string): [number, number] {
  const bytes = readFileSync(file);
  expect(bytes.subarray(1, 4).toString("latin1"), file).toBe("PNG");
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

/** The key's value in a desktop entry's main group. */
function desktopKey(text: string, key: string): string | undefined {
  const group = text.split(/^\[/m).find((part) => part.startsWith("Desktop Entry]")) ?? "";
  return new RegExp(`^${key}=(.*)$`, "m").exec(group)?.[1];
}

/** An Exec line as a program and its arguments, without the field codes (%f, %U, …). */
function execCommand(exec: string): string[] {
  const words = exec.match(/"(?:[^"\\]|\\.)*"|\S+/g) ?? [];
  return words.map((word) => (word.startsWith('"') ? word.slice(1, -1).replace(/\\(.)/g, "$1") : word)).filter((word) => !/^%[a-zA-Z]$/.test(word));
}

/** The database's bytes, with its write-ahead log when one is left. */
function databaseDigest(file: string): string {
  const hash = createHash("sha256");
  for (const part of [file, `${file}-wal`]) if (existsSync(part)) hash.update(readFileSync(part));
  return hash.digest("hex");
}

function isInstalled(): boolean {
  try {
    return run("dpkg-query", ["-W", "-f=${Status}", PACKAGE]).includes("install ok installed");
  } catch {
    return false;
  }
}

function purge(): void {
  try {
    run("dpkg", ["--purge", PACKAGE]);
  } catch {
    // not installed
  }
}

describe("the Debian package", () => {
  let out: string;
  let deb: string;
  let tree: string;

  beforeAll(() => {
    out = mkdtempSync(join(tmpdir(), "halvo-package-"));
    // The whole of `make package`: the signed release and its feed as well as the .deb.
    run(join(REPO_ROOT, "scripts/package.sh"), [], { ...process.env, BUILD_DIR, OUT: out, URL: "https://localhost:5443/updates" });
    const debs = readdirSync(out).filter((name) => name.endsWith(".deb"));
    expect(debs).toHaveLength(1);
    deb = join(out, debs[0]);
    tree = join(out, "tree");
    run("dpkg-deb", ["-x", deb, tree]);
  }, PACKAGE_BUILD_MS);

  afterAll(() => {
    rmSync(out, { recursive: true, force: true });
  });

  it("keeps the signed release and its feed beside it", () => {
    const feed = JSON.parse(readFileSync(join(out, "latest.json"), "utf8"));
    expect(feed.version).toBe(projectVersion());
    const names = readdirSync(out);
    expect(names.some((name) => name.endsWith(".tar.gz"))).toBe(true);
    expect(names.some((name) => name.endsWith(".tar.gz.minisig"))).toBe(true);
  });

  it("names the package, its version and the libraries it needs", () => {
    const field = (name: string) => run("dpkg-deb", ["-f", deb, name]).trim();
    expect(field("Package")).toBe(PACKAGE);
    expect(field("Version")).toBe(projectVersion().replace(/^(\d+\.\d+\.\d+)-/, "$1~"));
    expect(field("Description").split("\n")[0]).toBe("TavrinOS offline counter for shops");
    const depends = field("Depends");
    for (const library of ["libwebkit2gtk-4.1-0", "libgtk-3-0", "libsqlite3-0", "libsodium23", "libarchive13", "libcurl4", "libbrotli1"]) {
      expect(depends, library).toMatch(new RegExp(`(^|, )${library.replace(/[.+]/g, "\\$&")}( |,|$)`));
    }
  });

  it("holds the program, its link on the path, the desktop entry, the metadata and the icons", () => {
    const listing = run("dpkg-deb", ["-c", deb]);
    const program = join(tree, "usr/lib/tavrinos-desktop/halvo-counter");
    expect(existsSync(program)).toBe(true);
    expect(readFileSync(program).subarray(0, 4).toString("latin1")).toBe("\x7fELF");
    expect(listing).toMatch(/ \.\/usr\/bin\/halvo-counter -> \.\.\/lib\/tavrinos-desktop\/halvo-counter\n/);
    // Stripped: no symbol table left in the installed program.
    expect(run("readelf", ["-S", "-W", program])).not.toMatch(/\.symtab|\.debug_info/);
    expect(existsSync(join(tree, "usr/share", "applications", `${APP_ID}.desktop`))).toBe(true);
    expect(existsSync(join(tree, "usr/share", "metainfo", `${APP_ID}.metainfo.xml`))).toBe(true);
    expect(readFileSync(join(tree, `usr/share/icons/hicolor/scalable/apps/${APP_ID}.svg`), "utf8")).toMatch(/<svg[\s>]/);
    for (const size of ICON_SIZES) {
      expect(pngSize(join(tree, `usr/share/icons/hicolor/${size}x${size}/apps/${APP_ID}.png`)), `${size}x${size}`).toEqual([size, size]);
    }
    // Every file belongs to root; nothing of the user's is in the package.
    for (const line of listing.trim().split("\n")) expect(line, line).toMatch(/^\S+ root\/root /);
    expect(listing).not.toMatch(/\.config|tavrinos\.db/);
  });

  it("has a desktop entry and AppStream metadata that validate", () => {
    const desktop = join(tree, "usr/share/applications", `${APP_ID}.desktop`);
    const metainfo = join(tree, "usr/share/metainfo", `${APP_ID}.metainfo.xml`);
    expect(run("desktop-file-validate", [desktop]).trim()).toBe("");
    expect(run("appstreamcli", ["validate", "--no-net", "--pedantic", "--no-color", metainfo])).toMatch(/Validation was successful/);
    const text = readFileSync(desktop, "utf8");
    expect(desktopKey(text, "Icon")).toBe(APP_ID);
    expect(desktopKey(text, "Exec")).toBe("halvo-counter");
    const meta = readFileSync(metainfo, "utf8");
    expect(meta).toContain(`<launchable type="desktop-id">${APP_ID}.desktop</launchable>`);
    expect(meta).toContain(`<release version="${projectVersion()}" date="`);
  });

  describe.skipIf(!IS_ROOT)("installed with dpkg (as root)", () => {
    let home: string;
    let session: CounterSession | undefined;
    let database: string;
    let digest: string;

    beforeAll(() => {
      // A package left by an interrupted run would make the install below an upgrade.
      purge();
      home = mkdtempSync(join(tmpdir(), "halvo-package-home-"));
      database = join(home, ".config", APP_ID, "tavrinos.db");
      run("dpkg", ["-i", deb]);
    }, PACKAGE_BUILD_MS);

    afterAll(async () => {
      // Whatever failed above, the machine is left without the package.
      await session?.close();
      purge();
      if (home) rmSync(home, { recursive: true, force: true });
    });

    it("starts from its desktop entry, shows the counter page and writes the user's database", async () => {
      expect(isInstalled()).toBe(true);
      const [program, ...args] = execCommand(desktopKey(readFileSync(DESKTOP_FILE, "utf8"), "Exec") ?? "");
      // The Exec line's program as the desktop would find it: on the path.
      const resolved = run("sh", ["-c", 'command -v "$1"', "sh", program]).trim();
      expect(resolved).toBe("/usr/bin/halvo-counter");
      session = await openCounter({
        binary: resolved,
        args,
        // A throwaway home with nothing else set: the program picks its own directories under it.
        // The runtime directory (the single-instance socket) stays the session's own.
        env: (sessionHome) => {
          const env = counterEnv(sessionHome);
          delete env.XDG_CONFIG_HOME;
          delete env.XDG_DATA_HOME;
          delete env.XDG_CACHE_HOME;
          return { ...env, HOME: home };
        },
      });
      const { browser } = session;
      await browser.waitUntil(async () => (await browser.getUrl()) === "halvo://localhost/index.html", {
        timeout: 60_000,
        timeoutMsg: "the installed counter did not show its page",
      });
      expect(await browser.getTitle()).toBe("Halvo Counter");
      await browser.waitUntil(async () => (await browser.$$("#root *").length) > 0, {
        timeout: 30_000,
        timeoutMsg: "the counter UI did not render",
      });
      // A row of the user's own, through the shell's SQL bridge as the counter UI writes it.
      const failure = await browser.executeAsync((done: (error: string | null) => void) => {
        const post = (cmd: string, args: unknown) => window.webkit!.messageHandlers!.halvo!.postMessage({ cmd, args });
        post("sql|load", { db: "sqlite:tavrinos.db" })
          .then(() =>
            post("sql|execute", {
              db: "sqlite:tavrinos.db",
              query: "INSERT OR REPLACE INTO local_meta (key, value) VALUES ($1, $2)",
              values: ["package_test_probe", "kept"],
            }),
          )
          .then(
            () => done(null),
            (error: unknown) => done(String(error)),
          );
      });
      expect(failure).toBeNull();
      const socketHome = session.home;
      await session.close();
      session = undefined;
      await waitForCounterExit(socketHome);
      expect(existsSync(database)).toBe(true);
      digest = databaseDigest(database);
    });

    it("is removed and purged without touching the user's database", () => {
      expect(digest, "the counter did not run").toBeDefined();
      run("dpkg", ["--remove", PACKAGE]);
      expect(existsSync("/usr/bin/halvo-counter")).toBe(false);
      expect(existsSync("/usr/lib/tavrinos-desktop")).toBe(false);
      expect(existsSync(DESKTOP_FILE)).toBe(false);
      run("dpkg", ["--purge", PACKAGE]);
      expect(isInstalled()).toBe(false);
      expect(databaseDigest(database)).toBe(digest);
      const db = new Database(database, { fileMustExist: true });
      try {
        expect(db.prepare("SELECT value FROM local_meta WHERE key = ?").get("package_test_probe")).toEqual({ value: "kept" });
      } finally {
        db.close();
      }
    });
  });

});

if (!IS_ROOT) console.warn("package test: not root, so the package is not installed or started (dpkg -i needs root); those tests are skipped");
