// The place above every screen where the update banner appears. The banner (hourly check,
// background download, "Restart now") is its own component and renders here once it exists;
// until then the slot stays empty.
export function UpdateBannerSlot() {
  return null;
}
