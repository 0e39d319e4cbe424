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
