// What the sign-in form shows around its fields: the warning box, whether the button can be
// pressed, and the button's label. Kept apart from the component so the rules read as a table.
import { TEXT } from "../counter/texts";

export interface SignInFormInput {
  /** The build carries a backend public key. */
  configured: boolean;
  /** The device's network state as the UI root tracks it. */
  online: boolean;
  /** A sign-in is under way. */
  busy: boolean;
}

export interface SignInFormState {
  warning: string | null;
  disabled: boolean;
  buttonLabel: string;
}

export function signInFormState({ configured, online, busy }: SignInFormInput): SignInFormState {
  // A build without its key can never sign in, whatever the network says: that warning wins.
  const warning = !configured ? TEXT.login.notConfigured : !online ? TEXT.login.offline : null;
  return {
    warning,
    disabled: warning !== null || busy,
    buttonLabel: busy ? TEXT.login.submitting : TEXT.login.submit,
  };
}
