// What a signed-in device shows: the counter screen.
import { CounterScreen } from "../counter/CounterScreen";

export function SignedInScreen({ online }: { online: boolean }) {
  return <CounterScreen online={online} />;
}
