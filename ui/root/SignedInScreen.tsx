// What a signed-in device shows until the counter screen takes this place: a plain notice that
// the device is signed in, and a working "Log out". It deliberately offers no billing.
import { useState } from "react";
import { TEXT } from "../counter/texts";
import { signOut } from "../data/auth";
import { APP_ICON_PATH } from "./SignInScreen";
import "./root.css";

// Texts of this interim screen only; they leave with it.
const SIGNED_IN_TEXT = {
  heading: "Signed in",
  body: "This device is signed in to your shop. Billing is not available in this version yet.",
  offline: "Offline",
  logOut: "Log out",
} as const;

export function SignedInScreen({ online }: { online: boolean }) {
  const [leaving, setLeaving] = useState(false);

  async function logOut() {
    setLeaving(true);
    try {
      await signOut();
    } finally {
      setLeaving(false);
    }
  }

  return (
    <main className="signin">
      <section className="signin-card" aria-labelledby="signed-in-heading">
        <div className="signed-in-top">
          <img className="signin-icon" src={APP_ICON_PATH} width={40} height={40} alt="" />
          <span className="signed-in-app caption">{TEXT.appTitle}</span>
          {!online && <span className="signed-in-chip caption">{SIGNED_IN_TEXT.offline}</span>}
        </div>
        <h1 id="signed-in-heading" className="signin-heading display-sm">
          {SIGNED_IN_TEXT.heading}
        </h1>
        <p className="signed-in-body">{SIGNED_IN_TEXT.body}</p>
        <button className="signed-in-logout" type="button" onClick={logOut} disabled={leaving}>
          {SIGNED_IN_TEXT.logOut}
        </button>
      </section>
    </main>
  );
}
