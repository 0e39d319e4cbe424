// A private CUPS print server for tests and benchmarks: Debian's cupsd started in the foreground
// with a configuration, spool and state of its own under a temporary directory, listening on its
// own local socket and loopback port, never on the machine's. Clients reach it through
// CUPS_SERVER (see `env`). Its receipt queue uses a small PPD for a roll of any size with
// pdftopdf as the filter (no scaling, the job's own page size), and a file: device, so every job
// leaves the PDF the printer would have received.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const CUPSD = "/usr/sbin/cupsd";
const START_MS = 15_000;

/** A printer model for a roll of any width and length: the page size of each job is kept. */
const ROLL_PPD = `*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "ROLL.PPD"
*Manufacturer: "Test"
*Product: "(Receipt roll)"
*cupsVersion: 2.4
*cupsManualCopies: True
*ModelName: "Receipt roll"
*ShortNickName: "Receipt roll"
*NickName: "Receipt roll (PDF to a file)"
*PSVersion: "(3010.107) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*LandscapeOrientation: Plus90
*TTRasterizer: Type42
*cupsFilter: "application/vnd.cups-pdf 0 -"
*HWMargins: 0 0 0 0
*VariablePaperSize: True
*MaxMediaWidth: "612"
*MaxMediaHeight: "14400"
*CustomPageSize True: "pop pop pop <</PageSize[5 -2 roll]/ImagingBBox null>>setpagedevice"
*ParamCustomPageSize Width: 1 points 36 612
*ParamCustomPageSize Height: 2 points 36 14400
*ParamCustomPageSize WidthOffset: 3 points 0 0
*ParamCustomPageSize HeightOffset: 4 points 0 0
*ParamCustomPageSize Orientation: 5 int 0 0
*OpenUI *PageSize/Page Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: Roll80
*PageSize Roll80/80 mm roll: "<</PageSize[227 842]/ImagingBBox null>>setpagedevice"
*CloseUI: *PageSize
*OpenUI *PageRegion: PickOne
*OrderDependency: 10 AnySetup *PageRegion
*DefaultPageRegion: Roll80
*PageRegion Roll80/80 mm roll: "<</PageSize[227 842]/ImagingBBox null>>setpagedevice"
*CloseUI: *PageRegion
*DefaultImageableArea: Roll80
*ImageableArea Roll80/80 mm roll: "0 0 227 842"
*DefaultPaperDimension: Roll80
*PaperDimension Roll80/80 mm roll: "227 842"
`;

export interface PrintServer {
  /** the directory everything lives in */
  dir: string;
  /** the environment a client of this server needs (CUPS_SERVER) */
  env: { CUPS_SERVER: string };
  /** adds (and enables) a queue whose device writes each job's PDF to `outputOf(name)` */
  addRollQueue(name: string, description: string): void;
  outputOf(name: string): string;
  /** completed and other jobs of a queue, as lpstat lists them */
  jobs(name: string, which: "completed" | "not-completed" | "all"): string[];
  /** runs a CUPS client tool against this server (cupsdisable, cupsenable, lpstat, …) */
  run(tool: string, args: readonly string[]): string;
  stop(): Promise<void>;
}

async function waitFor(check: () => boolean, ms: number, what: string): Promise<void> {
  const deadline = Date.now() + ms;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`${what} took longer than ${ms} ms`);
    await new Promise((wait) => setTimeout(wait, 50));
  }
}

/** Starts a print server of its own (cups-daemon must be installed; the setup script installs it). */
export async function startPrintServer(port: number): Promise<PrintServer> {
  if (!existsSync(CUPSD)) throw new Error(`${CUPSD} is missing: run scripts/setup.sh`);
  const dir = mkdtempSync(join(tmpdir(), "halvo-cups-"));
  for (const sub of ["state", "cache", "spool", "tmp", "log", "out"]) mkdirSync(join(dir, sub));
  // The filters and the file device run as the scheduler's user (lp when started as root).
  chmodSync(dir, 0o755);
  for (const sub of ["tmp", "out"]) chmodSync(join(dir, sub), 0o1777);
  const socket = join(dir, "cups.sock");
  writeFileSync(
    join(dir, "cups-files.conf"),
    [
      `ServerRoot ${dir}`,
      `StateDir ${join(dir, "state")}`,
      `CacheDir ${join(dir, "cache")}`,
      `RequestRoot ${join(dir, "spool")}`,
      `TempDir ${join(dir, "tmp")}`,
      "ServerBin /usr/lib/cups",
      "DataDir /usr/share/cups",
      "DocumentRoot /usr/share/cups/doc-root",
      `AccessLog ${join(dir, "log/access_log")}`,
      `ErrorLog ${join(dir, "log/error_log")}`,
      `PageLog ${join(dir, "log/page_log")}`,
      "FileDevice Yes",
      "",
    ].join("\n"),
  );
  writeFileSync(
    join(dir, "cupsd.conf"),
    [
      `Listen ${socket}`,
      `Listen 127.0.0.1:${port}`,
      "LogLevel warn",
      "WebInterface No",
      "Browsing No",
      "DefaultAuthType None",
      "<Location />",
      "  Order allow,deny",
      "  Allow all",
      "</Location>",
      "<Policy default>",
      "  <Limit All>",
      "    Order deny,allow",
      "    Allow all",
      "  </Limit>",
      "</Policy>",
      "",
    ].join("\n"),
  );
  writeFileSync(join(dir, "roll.ppd"), ROLL_PPD);

  const env = { CUPS_SERVER: socket };
  const daemon: ChildProcess = spawn(CUPSD, ["-f", "-c", join(dir, "cupsd.conf"), "-s", join(dir, "cups-files.conf")], {
    stdio: ["ignore", "ignore", "pipe"],
  });
  let daemonErrors = "";
  daemon.stderr?.on("data", (chunk: Buffer) => (daemonErrors += chunk.toString()));
  const run = (tool: string, args: readonly string[]) =>
    execFileSync(tool, args, { env: { ...process.env, ...env }, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  const running = () => {
    try {
      return daemon.exitCode === null && run("lpstat", ["-r"]).includes("is running");
    } catch {
      return false;
    }
  };
  try {
    await waitFor(() => running() || daemon.exitCode !== null, START_MS, "starting the print server");
    if (daemon.exitCode !== null) throw new Error(`cupsd ended (${daemon.exitCode}): ${daemonErrors}`);
  } catch (error) {
    daemon.kill("SIGTERM");
    rmSync(dir, { recursive: true, force: true });
    throw error;
  }

  const outputOf = (name: string) => join(dir, "out", `${name}.pdf`);
  return {
    dir,
    env,
    outputOf,
    run,
    addRollQueue(name, description) {
      run("lpadmin", ["-p", name, "-D", description, "-v", `file://${outputOf(name)}`, "-P", join(dir, "roll.ppd"), "-E"]);
    },
    jobs(name, which) {
      return run("lpstat", ["-W", which, "-o", name])
        .split("\n")
        .filter((line) => line.trim() !== "");
    },
    async stop() {
      if (daemon.exitCode === null) {
        const ended = new Promise((done) => daemon.once("exit", done));
        daemon.kill("SIGTERM");
        await Promise.race([ended, new Promise((wait) => setTimeout(wait, 5000))]);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/** The size of a file, or -1 when it is not there. */
export function sizeOf(file: string): number {
  return existsSync(file) ? statSync(file).size : -1;
}

/** A file's bytes. */
export function bytesOf(file: string): Buffer {
  return readFileSync(file);
}
