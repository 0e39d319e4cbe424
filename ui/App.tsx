// The counter UI's top component. It renders the counter root once that arrives; until then the
// page stays empty on the paper background.
export function App() {
  return null;
}
