// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { showNotification } from "../../src/client/notifications";
import { setupDesktop } from "../../src/native/desktopSetup";

const notice = { roomId: "!tea:zorv.test", title: "Tea time", body: "Bob: Tea at five?" };

// The program's page bridge: `answer` decides each command's outcome.
function fakeProgram(answer: (name: string, args: unknown) => Promise<unknown> = async () => null) {
  const calls: [string, unknown][] = [];
  const listeners = new Map<string, ((e: { event: string; payload: unknown }) => void)[]>();
  window.__ZORV__ = {
    invoke: (name, args) => {
      calls.push([name, args]);
      return answer(name, args);
    },
    listen: (event, handler) => {
      listeners.set(event, [...(listeners.get(event) ?? []), handler]);
      return () => undefined;
    },
  };
  const emit = (event: string, payload: unknown) => listeners.get(event)?.forEach((h) => h({ event, payload }));
  return { calls, emit };
}

// The page's own notifications, granted, recording what they show.
function pageNotifications() {
  const shown: { title: string; body?: string; notification: { onclick: (() => void) | null } }[] = [];
  class FakeNotification {
    static permission = "granted";
    onclick: (() => void) | null = null;
    constructor(title: string, options: { body?: string }) {
      shown.push({ title, body: options.body, notification: this });
    }
  }
  vi.stubGlobal("Notification", FakeNotification);
  return shown;
}

afterEach(() => {
  delete window.__ZORV__;
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  document.body.innerHTML = "";
  document.documentElement.className = "";
});

describe("notices of new messages", () => {
  it("inside the program go to its notification facility with the room", async () => {
    const { calls } = fakeProgram();
    const shown = pageNotifications();
    showNotification(notice, () => undefined);
    await Promise.resolve();
    expect(calls).toEqual([
      ["plugin:notification|notify", { options: { title: "Tea time", body: "Bob: Tea at five?", extra: { roomId: "!tea:zorv.test" } } }],
    ]);
    expect(shown).toEqual([]);
  });

  it.each([
    ["the program without a notification service", true],
    ["a browser", false],
  ])("in %s the page's own notice shows, and its click opens the room", async (_where, inProgram) => {
    if (inProgram) fakeProgram(async () => Promise.reject("no notification service answers on this desktop"));
    const shown = pageNotifications();
    vi.spyOn(window, "focus").mockImplementation(() => undefined);
    const opened: string[] = [];
    showNotification(notice, (roomId) => opened.push(roomId));
    await vi.waitFor(() => expect(shown).toHaveLength(1));
    expect(shown[0]).toMatchObject({ title: "Tea time", body: "Bob: Tea at five?" });
    shown[0].notification.onclick?.();
    expect(opened).toEqual(["!tea:zorv.test"]);
  });

  it("a click on the program's notice brings the window forward with its room", async () => {
    const { calls, emit } = fakeProgram(async (name) => (name === "plugin:deep-link|get_current" ? null : null));
    const routes: string[] = [];
    setupDesktop({ openRoute: (path) => routes.push(path), restartSync: () => undefined });
    calls.length = 0;
    emit("zorv://notification", "!tea:zorv.test");
    emit("zorv://notification", 42);
    emit("zorv://notification", "");
    expect(routes).toEqual(["/room/!tea%3Azorv.test"]);
    expect(calls).toEqual([["plugin:window|set_focus", {}]]);
  });
});
