// Binds one BillingControl (./billing.ts) to a mounted counter screen: the screen draws from the
// control's state and re-renders whenever an action changes it.
import { useReducer, useRef } from "react";
import { BillingControl, type BillingDeps } from "./billing";

export function useBilling(deps: () => BillingDeps): BillingControl {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const control = useRef<BillingControl | null>(null);
  control.current ??= new BillingControl(deps, rerender);
  return control.current;
}
