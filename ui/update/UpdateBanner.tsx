// The update banner above every screen. It checks the feed at once and then hourly, downloads a
// newer version in the background without asking, and only once the download is verified shows
// "Update ready (v…) — restart to apply." with "Restart now". Every failure (no network, a bad
// feed, a signature that does not verify, a failed install or restart) silently hides it; the
// next hourly step tries again, unless an update is already downloaded.
import { useEffect, useRef, useState } from "react";
import { processService, updater, type Update } from "../ipc";
import { fillText, TEXT } from "../counter/texts";
import "./update.css";

/** One check an hour: often enough to spread a release within a shop day, rare for the feed. */
export const UPDATE_CHECK_INTERVAL_MS = 3_600_000;

export type UpdateStatus = "idle" | "downloading" | "ready" | "error";

/** What the banner needs of the shell; the real update and process services by default. */
export interface UpdateServices {
  check(): Promise<Update | null>;
  download(update: Update): Promise<unknown>;
  install(update: Update): Promise<unknown>;
  restart(): Promise<unknown>;
}

export const SHELL_UPDATE_SERVICES: UpdateServices = {
  check: () => updater.check(),
  download: (update) => updater.download(update),
  install: (update) => updater.install(update),
  restart: () => processService.restart(),
};

export function readyText(versionText: string): string {
  const version = versionText ? fillText(TEXT.update.version, { version: versionText }) : "";
  return TEXT.update.ready + version + TEXT.update.apply;
}

export function UpdateBanner({ services = SHELL_UPDATE_SERVICES }: { services?: UpdateServices }) {
  const [status, setStatus] = useState<UpdateStatus>("idle");
  const [versionText, setVersionText] = useState("");
  // Once an update is downloaded, later checks do not run until the program restarts.
  const downloaded = useRef<Update | null>(null);

  useEffect(() => {
    let stopped = false;
    const step = async () => {
      if (downloaded.current) return;
      try {
        const update = await services.check();
        if (!update || stopped) return;
        setVersionText(update.version);
        setStatus("downloading");
        await services.download(update);
        if (stopped) return;
        downloaded.current = update;
        setStatus("ready");
      } catch {
        if (!stopped) setStatus("error");
      }
    };
    void step();
    const timer = setInterval(() => void step(), UPDATE_CHECK_INTERVAL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [services]);

  const restartNow = async () => {
    const update = downloaded.current;
    if (!update) return;
    try {
      await services.install(update);
      await services.restart();
    } catch {
      setStatus("error");
    }
  };

  if (status !== "ready") return null;
  return (
    <div className="update-banner" role="status">
      <span>{readyText(versionText)}</span>
      <button type="button" className="update-banner-button" onClick={() => void restartNow()}>
        {TEXT.update.restartNow}
      </button>
    </div>
  );
}
