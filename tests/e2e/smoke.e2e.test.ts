// End to end: the real counter executable, driven through WebKit's WebDriver.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openCounter, waitForCounterPage, type CounterSession } from "./driver.ts";

describe("the counter window", () => {
  let session: CounterSession;

  beforeAll(async () => {
    session = await openCounter();
  });

  afterAll(async () => {
    await session?.close();
  });

  it("shows the counter page from the compiled-in files", async () => {
    const { browser } = session;
    await waitForCounterPage(browser, 30_000);
    expect(await browser.getTitle()).toBe("Halvo Counter");
    expect(await browser.$("#root").isExisting()).toBe(true);
  });
});
