// The counter UI's top component.
import { CounterRoot } from "./root/CounterRoot";

export function App() {
  return <CounterRoot />;
}
