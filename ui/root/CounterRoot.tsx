// The counter UI's root. It tracks the device's network state, waits for the stored backend
// session, and then shows the update banner slot above either the sign-in screen (no session)
// or the signed-in screen. Every entry into the signed-out state closes the back-office pane.
import { useEffect, useState } from "react";
import type { Session } from "@supabase/supabase-js";
import { backendClient } from "../data/backend";
import { closeBackOffice } from "../sidebar/paneCommands";
import { SignedInScreen } from "./SignedInScreen";
import { SignInScreen } from "./SignInScreen";
import { UpdateBannerSlot } from "./UpdateBannerSlot";
import "./root.css";

/** The web view's own view of the network; nothing else (no backend probe) changes it. */
function useOnline(): boolean {
  const [online, setOnline] = useState(() => navigator.onLine);
  useEffect(() => {
    const goOnline = () => setOnline(true);
    const goOffline = () => setOnline(false);
    window.addEventListener("online", goOnline);
    window.addEventListener("offline", goOffline);
    return () => {
      window.removeEventListener("online", goOnline);
      window.removeEventListener("offline", goOffline);
    };
  }, []);
  return online;
}

/** The shared client's session: `loaded` turns true once the stored session has been read. */
function useBackendSession(): { session: Session | null; loaded: boolean } {
  const [session, setSession] = useState<Session | null>(null);
  const [loaded, setLoaded] = useState(false);
  useEffect(() => {
    let active = true;
    // A change announced before the first read answers is newer than that answer.
    let announced = false;
    const { data } = backendClient.auth.onAuthStateChange((_event, next) => {
      if (!active) return;
      announced = true;
      setSession(next);
    });
    backendClient.auth
      .getSession()
      .then(
        (reply) => reply.data.session,
        () => null,
      )
      .then((stored) => {
        if (!active) return;
        if (!announced) setSession(stored);
        setLoaded(true);
      });
    return () => {
      active = false;
      data.subscription.unsubscribe();
    };
  }, []);
  return { session, loaded };
}

export function CounterRoot() {
  const online = useOnline();
  const { session, loaded } = useBackendSession();
  const signedOut = loaded && session === null;

  // Runs on every entry into the signed-out state (start-up without a session, each sign-out),
  // not when a renewed session replaces the previous one.
  useEffect(() => {
    if (signedOut) closeBackOffice();
  }, [signedOut]);

  // Until the stored session has been read the page shows only its paper background.
  if (!loaded) return null;

  return (
    <div className="root">
      <UpdateBannerSlot />
      <div className="root-screen">
        {session ? <SignedInScreen online={online} /> : <SignInScreen online={online} />}
      </div>
    </div>
  );
}
