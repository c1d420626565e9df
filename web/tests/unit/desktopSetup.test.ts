// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { setupDesktop } from "../../src/native/desktopSetup";

function fakeBridge() {
  const calls: [string, unknown][] = [];
  const listeners = new Map<string, ((e: { event: string; payload: unknown }) => void)[]>();
  window.__ZORV__ = {
    invoke: async (name, args) => {
      calls.push([name, args]);
      if (name === "plugin:window|is_maximized") return true;
      if (name === "plugin:deep-link|get_current") return ["zorv://room/!start:x"];
      return null;
    },
    listen: (event, handler) => {
      listeners.set(event, [...(listeners.get(event) ?? []), handler]);
      return () => undefined;
    },
  };
  const emit = (event: string, payload: unknown) => listeners.get(event)?.forEach((h) => h({ event, payload }));
  return { calls, emit };
}

afterEach(() => {
  delete window.__ZORV__;
  vi.unstubAllGlobals();
  vi.useRealTimers();
  document.body.innerHTML = "";
  document.documentElement.className = "";
});

describe("desktop set-up", () => {
  it("on Windows: classes, the title bar, the boot commands, deep links and the network", async () => {
    vi.stubGlobal("navigator", { ...navigator, userAgent: "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", languages: ["de-DE"], maxTouchPoints: 0 });
    vi.useFakeTimers();
    const { calls, emit } = fakeBridge();
    const routes: string[] = [];
    let restarts = 0;
    localStorage.setItem("zorv-close-to-tray", "false");
    setupDesktop({ openRoute: (p) => routes.push(p), restartSync: () => (restarts += 1) });
    await vi.advanceTimersByTimeAsync(0);

    const html = document.documentElement;
    expect(html.classList.contains("zorv-desktop")).toBe(true);
    expect(html.classList.contains("zorv-windows")).toBe(true);
    const bar = document.getElementById("zorv-titlebar")!;
    expect(bar.hasAttribute("data-zorv-drag-region")).toBe(true);
    expect(bar.querySelector(".zorv-titlebar-brand")!.textContent).toBe("Zorv");
    const buttons = [...bar.querySelectorAll<HTMLButtonElement>(".zorv-titlebar-controls button")];
    expect(buttons.map((b) => [b.id, b.tabIndex, b.title])).toEqual([
      ["zorv-titlebar-minimize", -1, "Minimieren"],
      ["zorv-titlebar-maximize", -1, "Wiederherstellen"],
      ["zorv-titlebar-close", -1, "Schließen"],
    ]);
    expect(html.classList.contains("zorv-windows-maximized")).toBe(true);
    expect(calls).toEqual(expect.arrayContaining([
      ["set_close_to_tray", { on: false }],
      ["set_tray_texts", { quit: "Zorv beenden" }],
      ["set_webview_language", { language: "de" }],
    ]));
    expect(routes).toEqual(["/room/!start:x"]);

    emit("zorv://open", "zorv://room/!r:x");
    emit("zorv://open", "zorv://call/x");
    expect(routes).toEqual(["/room/!start:x", "/room/!r:x"]);

    emit("zorv://network", null);
    await vi.advanceTimersByTimeAsync(1_000);
    emit("zorv://network", null);
    await vi.advanceTimersByTimeAsync(1_499);
    expect(restarts).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(restarts).toBe(1);
  });

  it("outside the program nothing is set up", () => {
    setupDesktop({ openRoute: () => undefined, restartSync: () => undefined });
    expect(document.documentElement.classList.contains("zorv-desktop")).toBe(false);
    expect(document.getElementById("zorv-titlebar")).toBeNull();
  });
});
