// @vitest-environment jsdom
// Single sign-on's window: the address it hands over, and a window closed before it did.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CLOSED_GRACE_MS, runSso } from "../../src/client/sso";

describe("the sign-on window", () => {
  let popup: { closed: boolean };
  beforeEach(() => {
    vi.useFakeTimers();
    popup = { closed: false };
    vi.spyOn(window, "open").mockImplementation(() => popup as unknown as Window);
  });
  afterEach(() => {
    vi.restoreAllMocks();
    vi.useRealTimers();
  });
  const handOver = (callbackUrl: string) =>
    window.dispatchEvent(new MessageEvent("message", { origin: location.origin, data: { type: "oidc-callback", callbackUrl } }));

  it("takes the address a window hands over, even when the window is seen closed before its message arrives", async () => {
    const answer = runSso("https://hs.example/sso");
    popup.closed = true;
    await vi.advanceTimersByTimeAsync(1_000);
    handOver("http://127.0.0.1/oidc/callback?loginToken=t");
    await expect(answer).resolves.toBe("http://127.0.0.1/oidc/callback?loginToken=t");
  });

  it("gives up on a window closed with nothing handed over, and only on that", async () => {
    const answer = runSso("https://hs.example/sso");
    let settled = false;
    void answer.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(settled).toBe(false);
    popup.closed = true;
    await vi.advanceTimersByTimeAsync(CLOSED_GRACE_MS + 500);
    await expect(answer).resolves.toBeNull();
    // A message from elsewhere is not an address handed over.
    const other = runSso("https://hs.example/sso");
    window.dispatchEvent(new MessageEvent("message", { origin: "https://evil.example", data: { type: "oidc-callback", callbackUrl: "x" } }));
    handOver("http://127.0.0.1/oidc/callback?loginToken=u");
    await expect(other).resolves.toBe("http://127.0.0.1/oidc/callback?loginToken=u");
  });
});
