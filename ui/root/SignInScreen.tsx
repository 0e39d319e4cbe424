// The sign-in screen: one centred card with the app icon, the heading, a warning when sign-in
// cannot start, the two fields, the error of the last attempt and the button. All the work is
// in `signIn`; a successful sign-in is announced by the shared backend client, and the UI root
// then replaces this screen.
import { useId, useRef, useState, type FormEvent } from "react";
import { TEXT } from "../counter/texts";
import { BACKEND_CONFIGURED } from "../data/backend";
import { signIn, takeNoShopNotice } from "../data/auth";
import { signInFormState } from "./signInForm";
import "./root.css";

/** The application icon, served with the counter UI's files. */
export const APP_ICON_PATH = "/brand/halvo-appicon-128.png";

export function SignInScreen({ online }: { online: boolean }) {
  const t = TEXT.login;
  const identifierId = useId();
  const passwordId = useId();
  const [identifier, setIdentifier] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  // Read once when the screen is created: a notice left by a sign-out for a lost shop.
  const [error, setError] = useState<string | null>(() => (takeNoShopNotice() ? t.noShop : null));
  // Guards against a second submission within the same tick, before `busy` has re-rendered.
  const running = useRef(false);

  const form = signInFormState({ configured: BACKEND_CONFIGURED, online, busy });

  async function submit(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    if (form.disabled || running.current) return;
    running.current = true;
    setBusy(true);
    setError(null);
    try {
      const outcome = await signIn(identifier, password);
      if (!outcome.ok) setError(outcome.error);
    } finally {
      running.current = false;
      setBusy(false);
    }
  }

  return (
    <main className="signin">
      <form className="signin-card" onSubmit={submit} aria-labelledby={`${identifierId}-heading`}>
        <img className="signin-icon" src={APP_ICON_PATH} width={40} height={40} alt="" />
        <h1 id={`${identifierId}-heading`} className="signin-heading display-sm">
          {t.heading}
        </h1>

        {form.warning && (
          <p className="signin-box signin-warning" role="status">
            {form.warning}
          </p>
        )}

        <div className="signin-field">
          <label htmlFor={identifierId}>{t.identifierLabel}</label>
          <input
            id={identifierId}
            type="text"
            name="username"
            autoComplete="username"
            required
            value={identifier}
            onChange={(e) => setIdentifier(e.target.value)}
          />
        </div>
        <div className="signin-field">
          <label htmlFor={passwordId}>{t.passwordLabel}</label>
          <input
            id={passwordId}
            type="password"
            name="password"
            autoComplete="current-password"
            required
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </div>

        {error && (
          <p className="signin-box signin-error" role="alert">
            {error}
          </p>
        )}

        <button className="signin-submit" type="submit" disabled={form.disabled}>
          {busy && <span className="spinner" aria-hidden="true" />}
          {form.buttonLabel}
        </button>
      </form>
    </main>
  );
}
