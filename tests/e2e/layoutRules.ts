// The counter's layout rules, measured in the page of the real window: the regions' rectangles
// and the places where text or controls would be cut. `measureLayout` runs inside the page (it is
// passed to WebDriver's execute, so it must not use anything from this module's scope).

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
  width: number;
  height: number;
}

export interface LayoutReport {
  viewport: { width: number; height: number };
  /** The page scrolls itself (it must not: each column scrolls on its own). */
  pageScroll: { x: number; y: number };
  regions: Record<string, Rect | null>;
  /** Pairs of regions that overlap, as "a/b". */
  overlaps: string[];
  /** Controls and texts cut off by their region, or poking out of it. */
  clipped: string[];
  /** Scrolling boxes that scroll sideways. */
  sideways: string[];
  /** The save button is entirely inside the window and nothing covers it. */
  saveVisible: boolean;
}

export function measureLayout(): LayoutReport {
  const REGIONS: Record<string, string> = {
    banner: ".update-banner",
    sidebar: ".counter-side",
    bill: ".bill",
    pay: ".pay",
    signin: ".signin-card",
  };
  const toRect = (r: DOMRect): Rect => ({
    left: Math.round(r.left * 10) / 10,
    top: Math.round(r.top * 10) / 10,
    right: Math.round(r.right * 10) / 10,
    bottom: Math.round(r.bottom * 10) / 10,
    width: Math.round(r.width * 10) / 10,
    height: Math.round(r.height * 10) / 10,
  });
  const describe = (el: Element): string => {
    const name = el.className && typeof el.className === "string" ? `.${el.className.trim().split(/\s+/).join(".")}` : "";
    const text = (el.textContent ?? "").trim().replace(/\s+/g, " ").slice(0, 30);
    return `${el.tagName.toLowerCase()}${name}${text ? ` "${text}"` : ""}`;
  };

  const regions: Record<string, Rect | null> = {};
  const elements: Record<string, Element> = {};
  for (const [name, selector] of Object.entries(REGIONS)) {
    const el = document.querySelector(selector);
    regions[name] = el ? toRect(el.getBoundingClientRect()) : null;
    if (el) elements[name] = el;
  }

  const overlaps: string[] = [];
  const names = Object.keys(elements).filter((n) => n !== "signin");
  for (let i = 0; i < names.length; i += 1) {
    for (let j = i + 1; j < names.length; j += 1) {
      const a = regions[names[i]]!;
      const b = regions[names[j]]!;
      // Shared edges are fine; half a pixel of rounding too.
      const x = Math.min(a.right, b.right) - Math.max(a.left, b.left);
      const y = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
      if (x > 0.5 && y > 0.5) overlaps.push(`${names[i]}/${names[j]}`);
    }
  }

  // Every visible element inside a region must lie within the region across (down is the
  // scrolling direction), and a box that cuts its own content must do so with "…".
  const clipped: string[] = [];
  const sideways: string[] = [];
  for (const [name, region] of Object.entries(elements)) {
    const bounds = region.getBoundingClientRect();
    // A region that does not scroll down must hold its content (else it spills over what follows).
    const holdsDown = getComputedStyle(region).overflowY === "visible";
    for (const el of [region, ...region.querySelectorAll("*")]) {
      const style = getComputedStyle(el);
      if (style.display === "none" || style.visibility === "hidden") continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      if (el !== region && (r.left < bounds.left - 0.5 || r.right > bounds.right + 0.5)) {
        // Inside a box that is itself clipped and reported, or absolutely placed popups of the
        // region's own (the result list) are judged by their own box.
        clipped.push(`${name}: ${describe(el)} runs from x ${Math.round(r.left)} to ${Math.round(r.right)}, outside ${Math.round(bounds.left)}–${Math.round(bounds.right)}`);
        continue;
      }
      if (holdsDown && el !== region && style.position !== "absolute" && (r.top < bounds.top - 0.5 || r.bottom > bounds.bottom + 0.5)) {
        clipped.push(`${name}: ${describe(el)} runs from y ${Math.round(r.top)} to ${Math.round(r.bottom)}, outside ${Math.round(bounds.top)}–${Math.round(bounds.bottom)}`);
        continue;
      }
      const cutsAcross = el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0;
      if (!cutsAcross) continue;
      const scrolls = style.overflowX === "auto" || style.overflowX === "scroll";
      if (scrolls) {
        sideways.push(`${name}: ${describe(el)} is ${el.scrollWidth} wide in ${el.clientWidth}`);
      } else if (style.overflowX !== "visible" && style.textOverflow !== "ellipsis") {
        clipped.push(`${name}: ${describe(el)} cuts ${el.scrollWidth - el.clientWidth} px of its content without "…"`);
      }
    }
  }

  let saveVisible = false;
  const save = document.querySelector(".save");
  if (save) {
    const r = save.getBoundingClientRect();
    const inside = r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight && r.height > 0;
    // Points just inside the rounded corners (a press there reaches the button) and the centre.
    const inset = parseFloat(getComputedStyle(save).borderTopLeftRadius) * 0.3 + 2;
    const corners = [
      [r.left + inset, r.top + inset],
      [r.right - inset, r.top + inset],
      [r.left + inset, r.bottom - inset],
      [r.right - inset, r.bottom - inset],
      [(r.left + r.right) / 2, (r.top + r.bottom) / 2],
    ];
    saveVisible =
      inside &&
      corners.every(([x, y]) => {
        const top = document.elementFromPoint(x, y);
        return top !== null && (top === save || save.contains(top));
      });
  }

  return {
    viewport: { width: innerWidth, height: innerHeight },
    pageScroll: {
      x: document.documentElement.scrollWidth - document.documentElement.clientWidth,
      y: document.documentElement.scrollHeight - document.documentElement.clientHeight,
    },
    regions,
    overlaps,
    clipped,
    sideways,
    saveVisible,
  };
}
