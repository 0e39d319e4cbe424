// Helpers that act inside the counter page of a WebDriver session (see driver.ts for starting one).

/**
 * Makes the page believe the device went online or offline: `navigator.onLine` reads `online` and
 * the matching window event fires, as the web view does when the network comes and goes.
 */
export async function setOnline(browser: WebdriverIO.Browser, online: boolean): Promise<void> {
  await browser.execute((on) => {
    Object.defineProperty(navigator, "onLine", { configurable: true, get: () => on });
    window.dispatchEvent(new Event(on ? "online" : "offline"));
  }, online);
}

/** The text of the first element matching `selector`, or null when there is none. */
export function pageText(browser: WebdriverIO.Browser, selector: string): Promise<string | null> {
  return browser.execute((s) => document.querySelector(s)?.textContent ?? null, selector);
}

/** Waits until `selector`'s text is `expected` (a regular expression matches; null: no element). */
export async function waitForPageText(
  browser: WebdriverIO.Browser,
  selector: string,
  expected: string | RegExp | null,
  what: string,
  timeoutMs: number,
): Promise<void> {
  await browser.waitUntil(
    async () => {
      const value = await pageText(browser, selector);
      if (expected === null) return value === null;
      return typeof expected === "string" ? value === expected : value !== null && expected.test(value);
    },
    { timeout: timeoutMs, timeoutMsg: `never saw ${what}` },
  );
}

/** The cart as "name×qty" in the order shown. */
export function cartShown(browser: WebdriverIO.Browser): Promise<string[]> {
  return browser.execute(() =>
    [...document.querySelectorAll(".cart-line")].map(
      (row) => `${row.previousElementSibling?.querySelector(".line-name")?.textContent}×${row.getAttribute("data-qty")}`,
    ),
  );
}

/** Types `query` into the product search box, as a person would (WebDriver keys). */
export async function searchFor(browser: WebdriverIO.Browser, placeholder: string, query: string): Promise<void> {
  const box = browser.$(`input[placeholder="${placeholder}"]`);
  await box.click();
  await box.clearValue();
  await box.addValue(query);
}
