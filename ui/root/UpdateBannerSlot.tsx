// The place above every screen where the update banner appears.
import { UpdateBanner } from "../update/UpdateBanner";

export function UpdateBannerSlot() {
  return <UpdateBanner />;
}
