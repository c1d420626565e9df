// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { PROGRESS_EVENT, UPDATE_CHECK_INTERVAL_MS, progressPercent, startUpdateChecks } from "../../src/native/updates";

const UPDATE = { rid: 7, version: "0.7.18", currentVersion: "0.7.17", body: "Faster calls", date: null };

// A page bridge whose answers the test gives per command; events reach the listeners by emit().
function fakeBridge(answer: (name: string, args: unknown) => Promise<unknown>) {
  const calls: [string, unknown][] = [];
  const listeners = new Map<string, ((e: { event: string; payload: unknown }) => void)[]>();
  window.__ZORV__ = {
    invoke: (name, args) => {
      calls.push([name, args]);
      return answer(name, args);
    },
    listen: (event, handler) => {
      listeners.set(event, [...(listeners.get(event) ?? []), handler]);
      return () => listeners.set(event, (listeners.get(event) ?? []).filter((h) => h !== handler));
    },
  };
  const emit = (event: string, payload: unknown) => listeners.get(event)?.forEach((h) => h({ event, payload }));
  const count = (name: string) => calls.filter(([n]) => n === name).length;
  return { calls, emit, count, listening: (event: string) => listeners.get(event)?.length ?? 0 };
}

const notice = () => document.querySelector<HTMLElement>(".zorv-update-notice");
const title = () => notice()?.querySelector("strong")?.textContent;
const text = () => notice()?.querySelector("p")?.textContent;
const buttons = () => [...(notice()?.querySelectorAll("button") ?? [])].map((b) => b.textContent);
const press = (label: string) => [...notice()!.querySelectorAll("button")].find((b) => b.textContent === label)!.click();

afterEach(() => {
  delete window.__ZORV__;
  vi.useRealTimers();
  vi.restoreAllMocks();
  document.body.innerHTML = "";
});

describe("updates inside the desktop application", () => {
  it("asks at start and every 60 minutes until one is found, then offers a restart", async () => {
    vi.useFakeTimers();
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    // Nothing, a failure, then an update (made when asked: a refusal made early would go unheard).
    const answers = [() => Promise.resolve(null), () => Promise.reject(new Error("offline")), () => Promise.resolve(UPDATE)];
    const bridge = fakeBridge((name) => (name === "plugin:updater|check" ? answers.shift()!() : Promise.resolve(null)));
    startUpdateChecks();
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.count("plugin:updater|check")).toBe(1);
    expect(notice()).toBeNull();
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL_MS - 1);
    expect(bridge.count("plugin:updater|check")).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.count("plugin:updater|check")).toBe(2);
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL_MS);
    expect(bridge.count("plugin:updater|check")).toBe(3);
    expect(title()).toBe("Zorv 0.7.18 is ready");
    expect(text()).toBe("Restart to install it.");
    expect(buttons()).toEqual(["Restart"]);
    // Found: no more asking.
    await vi.advanceTimersByTimeAsync(5 * UPDATE_CHECK_INTERVAL_MS);
    expect(bridge.count("plugin:updater|check")).toBe(3);
    expect(document.querySelectorAll(".zorv-update-notice").length).toBe(1);
  });

  it("shows the download's progress while installing, then restarts", async () => {
    let finish!: () => void;
    const bridge = fakeBridge((name) => {
      if (name === "plugin:updater|check") return Promise.resolve(UPDATE);
      if (name === "plugin:updater|download_and_install") return new Promise<null>((r) => (finish = () => r(null)));
      return Promise.resolve(null);
    });
    startUpdateChecks();
    await vi.waitFor(() => expect(buttons()).toEqual(["Restart"]));
    press("Restart");
    await vi.waitFor(() => expect(bridge.count("plugin:updater|download_and_install")).toBe(1));
    expect(bridge.calls).toContainEqual(["plugin:updater|download_and_install", { rid: 7 }]);
    expect(title()).toBe("Installing Zorv 0.7.18… 0 %");
    expect(buttons()).toEqual([]);
    bridge.emit(PROGRESS_EVENT, { rid: 7, event: "Started", data: { contentLength: 1000 } });
    bridge.emit(PROGRESS_EVENT, { rid: 7, event: "Progress", data: { chunkLength: 250 } });
    expect(title()).toBe("Installing Zorv 0.7.18… 25 %");
    bridge.emit(PROGRESS_EVENT, { rid: 8, event: "Progress", data: { chunkLength: 500 } });
    bridge.emit(PROGRESS_EVENT, { rid: 7, event: "Progress", data: { chunkLength: 499 } });
    expect(title()).toBe("Installing Zorv 0.7.18… 74 %");
    bridge.emit(PROGRESS_EVENT, { rid: 7, event: "Progress", data: { chunkLength: 251 } });
    bridge.emit(PROGRESS_EVENT, { rid: 7, event: "Finished" });
    expect(title()).toBe("Installing Zorv 0.7.18… 100 %");
    expect(bridge.count("restart_app")).toBe(0);
    finish();
    await vi.waitFor(() => expect(bridge.count("restart_app")).toBe(1));
    expect(bridge.listening(PROGRESS_EVENT)).toBe(0);
  });

  it("offers to try again after a failed install or restart", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const outcomes = [() => Promise.reject("The signature verification failed"), () => Promise.resolve(null), () => Promise.resolve(null)];
    const restarts = [() => Promise.reject("the program could not be started again"), () => Promise.resolve(null)];
    const bridge = fakeBridge((name) => {
      if (name === "plugin:updater|check") return Promise.resolve(UPDATE);
      if (name === "plugin:updater|download_and_install") return outcomes.shift()!();
      if (name === "restart_app") return restarts.shift()!();
      return Promise.resolve(null);
    });
    startUpdateChecks();
    await vi.waitFor(() => expect(buttons()).toEqual(["Restart"]));
    press("Restart");
    await vi.waitFor(() => expect(title()).toBe("The update could not be installed."));
    expect(buttons()).toEqual(["Try again"]);
    expect(bridge.count("restart_app")).toBe(0);
    press("Try again");
    // Installed, but the restart fails: the same offer.
    await vi.waitFor(() => expect(bridge.count("restart_app")).toBe(1));
    await vi.waitFor(() => expect(title()).toBe("The update could not be installed."));
    press("Try again");
    await vi.waitFor(() => expect(bridge.count("restart_app")).toBe(2));
    expect(bridge.count("plugin:updater|download_and_install")).toBe(3);
    expect(bridge.listening(PROGRESS_EVENT)).toBe(0);
  });

  it("asks nothing outside the desktop application", () => {
    const stop = startUpdateChecks();
    stop();
    expect(notice()).toBeNull();
  });

  it("counts whole percent of the announced length", () => {
    expect([progressPercent(0, 1000), progressPercent(999, 1000), progressPercent(1000, 1000), progressPercent(5, null)]).toEqual([
      0, 99, 100, 0,
    ]);
  });
});
