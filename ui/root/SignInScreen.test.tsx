import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { TEXT } from "../counter/texts";
import { setNoShopNotice } from "../data/auth";
import { installFetchFake, json } from "../testing/backendFetchFake";
import { APP_ICON_PATH, SignInScreen } from "./SignInScreen";

const t = TEXT.login;

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  vi.doUnmock("../data/backend");
  vi.resetModules();
});

const button = () => screen.getByRole("button");

describe("SignInScreen", () => {
  it("shows the card in order with the exact texts and field attributes", () => {
    const { container } = render(<SignInScreen online />);
    const card = container.querySelector("form")!;
    expect(card.querySelector("img")).toHaveAttribute("src", APP_ICON_PATH);
    expect(card.querySelector("img")).toHaveAttribute("width", "40");
    expect(screen.getByRole("heading")).toHaveTextContent(t.heading);
    const identifier = screen.getByLabelText(t.identifierLabel);
    expect(identifier).toHaveAttribute("type", "text");
    expect(identifier).toHaveAttribute("autocomplete", "username");
    expect(identifier).toBeRequired();
    const password = screen.getByLabelText(t.passwordLabel);
    expect(password).toHaveAttribute("type", "password");
    expect(password).toHaveAttribute("autocomplete", "current-password");
    expect(password).toBeRequired();
    expect(button()).toHaveTextContent(t.submit);
    expect(button()).toBeEnabled();
    expect(screen.queryByRole("status")).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
    // top to bottom: icon, heading, fields, button
    const order = [...card.querySelectorAll("img, h1, input, button")].map((el) => el.tagName);
    expect(order).toEqual(["IMG", "H1", "INPUT", "INPUT", "BUTTON"]);
  });

  it("offline: warns and disables the button, and follows the online flag without a reload", () => {
    const { rerender } = render(<SignInScreen online={false} />);
    expect(screen.getByRole("status")).toHaveTextContent(t.offline);
    expect(button()).toBeDisabled();
    rerender(<SignInScreen online />);
    expect(screen.queryByRole("status")).toBeNull();
    expect(button()).toBeEnabled();
  });

  it.each([true, false])("unconfigured build (online %s): warns and disables the button", async (online) => {
    vi.resetModules();
    vi.doMock("../data/backend", async (importOriginal) => ({
      ...(await importOriginal<typeof import("../data/backend")>()),
      BACKEND_CONFIGURED: false,
    }));
    const { SignInScreen: Unconfigured } = await import("./SignInScreen");
    render(<Unconfigured online={online} />);
    expect(screen.getByRole("status")).toHaveTextContent(t.notConfigured);
    expect(button()).toBeDisabled();
  });

  it("is busy while signing in, then shows the refusal and can be used again", async () => {
    let answer!: (response: Response) => void;
    const { requests } = installFetchFake(() => new Promise<Response>((resolve) => (answer = resolve)));
    const user = userEvent.setup();
    render(<SignInScreen online />);
    await user.type(screen.getByLabelText(t.identifierLabel), " 03001234567 ");
    await user.type(screen.getByLabelText(t.passwordLabel), "wrong");
    await user.click(button());
    expect(button()).toBeDisabled();
    expect(button()).toHaveTextContent(t.submitting);
    await user.click(button()); // a second press while busy sends nothing
    await user.keyboard("{Enter}");
    expect(requests).toHaveLength(1);
    answer(json(401, { error: "invalid" }));
    expect(await screen.findByRole("alert")).toHaveTextContent(t.failed);
    expect(button()).toBeEnabled();
    expect(button()).toHaveTextContent(t.submit);
  });

  it("clears the previous error when a new attempt starts", async () => {
    const replies = [json(429, {}), new Promise<Response>(() => undefined)];
    installFetchFake(() => replies.shift()!);
    const user = userEvent.setup();
    render(<SignInScreen online />);
    await user.type(screen.getByLabelText(t.identifierLabel), "03001234567");
    await user.type(screen.getByLabelText(t.passwordLabel), "pw");
    await user.click(button());
    expect(await screen.findByRole("alert")).toHaveTextContent(t.rateLimited);
    await user.click(button());
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });

  it("shows a waiting no-shop notice once", () => {
    setNoShopNotice();
    const first = render(<SignInScreen online />);
    expect(screen.getByRole("alert")).toHaveTextContent(t.noShop);
    first.unmount();
    render(<SignInScreen online />);
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
