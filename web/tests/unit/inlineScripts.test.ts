// @vitest-environment jsdom
// The page's four inline scripts, run as the page runs them.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const SDK = "/assets/index_bg-Ab12_-xy.wasm";
const source = (name: string) =>
  readFileSync(resolve(import.meta.dirname, "../../src/inline", `${name}.js`), "utf8").replace("__ZORV_SDK_MODULE__", SDK);
const run = (name: string) => new Function(source(name))();
const html = document.documentElement;

beforeEach(() => {
  localStorage.clear();
  html.removeAttribute("data-fresh");
  html.removeAttribute("data-language");
  html.removeAttribute("style");
  document.body.innerHTML = '<div id="root"><div id="zorv-splash"><div id="zorv-note" role="status"></div></div></div>';
  history.replaceState(null, "", "/");
  delete window.__zorvStage;
  delete window.__zorvWasm;
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("early fetch of the SDK module", () => {
  it("takes a kept module: stage module, no download", async () => {
    const kept = new Response("kept");
    const fetch = vi.fn();
    vi.stubGlobal("caches", { match: vi.fn(async () => kept) });
    vi.stubGlobal("fetch", fetch);
    run("early-fetch");
    expect(window.__zorvStage).toBe("cache");
    expect(await window.__zorvWasm).toBe(kept);
    expect(window.__zorvStage).toBe("module");
    expect(html.hasAttribute("data-fresh")).toBe(false);
    expect(fetch).not.toHaveBeenCalled();
  });

  it.each([
    ["a miss", () => ({ match: async () => undefined })],
    ["a lookup that throws", () => ({ match: () => { throw new Error("no"); } })],
    ["a lookup that rejects", () => ({ match: async () => Promise.reject(new Error("no")) })],
    ["no cache storage", () => undefined],
  ])("downloads on %s: stage download, data-fresh", async (_, caches) => {
    const fresh = new Response("fresh");
    const fetch = vi.fn(async () => fresh);
    vi.stubGlobal("caches", caches());
    vi.stubGlobal("fetch", fetch);
    run("early-fetch");
    expect(await window.__zorvWasm).toBe(fresh);
    expect(window.__zorvStage).toBe("download");
    expect(html.hasAttribute("data-fresh")).toBe(true);
    expect(fetch).toHaveBeenCalledWith(SDK);
  });

  it("treats a lookup that hangs as a miss after 4 s", async () => {
    vi.useFakeTimers();
    vi.stubGlobal("caches", { match: () => new Promise(() => {}) });
    vi.stubGlobal("fetch", vi.fn(async () => new Response("fresh")));
    run("early-fetch");
    await vi.advanceTimersByTimeAsync(3999);
    expect(window.__zorvStage).toBe("cache");
    await vi.advanceTimersByTimeAsync(1);
    expect(window.__zorvStage).toBe("download");
  });

  it("rejects on a failed download without an unhandled rejection", async () => {
    const unhandled = vi.fn();
    process.on("unhandledRejection", unhandled);
    vi.stubGlobal("caches", { match: async () => undefined });
    vi.stubGlobal("fetch", vi.fn(async () => Promise.reject(new TypeError("offline"))));
    run("early-fetch");
    await expect(window.__zorvWasm).rejects.toThrow("offline");
    await new Promise((r) => setTimeout(r, 10));
    process.off("unhandledRejection", unhandled);
    expect(unhandled).not.toHaveBeenCalled();
  });
});

describe("splash colours and language", () => {
  it.each([
    ["#101010|#808080", "#101010", "#808080"],
    ["#101010", "", ""],
    ["a|b|c", "", ""],
    ["", "", ""],
  ])("zorv-splash %j", (value, background, muted) => {
    localStorage.setItem("zorv-splash", value);
    run("splash");
    expect(html.style.getPropertyValue("--splash-background")).toBe(background);
    expect(html.style.getPropertyValue("--splash-muted")).toBe(muted);
  });

  it.each([
    ["de", ["en-US"], "de"],
    ["en", ["de-DE"], null],
    ["fr", ["fr-FR", "de-AT", "en"], "de"],
    [null, ["fr-FR", "EN-gb", "de"], null],
    [null, ["DE-ch"], "de"],
    [null, ["fr"], null],
  ])("language setting %j, browser %j", (setting, languages, expected) => {
    if (setting) localStorage.setItem("zorv-language", setting);
    vi.spyOn(navigator, "languages", "get").mockReturnValue(languages);
    run("splash");
    expect(html.getAttribute("data-language")).toBe(expected);
  });
});

describe("placeholder layout", () => {
  const signIn = () => localStorage.setItem("mx_session_v3", JSON.stringify({ "@a:x": {} }));
  const layout = () => document.getElementById("zorv-placeholder");

  it.each([
    ["signed out on /", false, "/", false],
    ["signed in on a room's address", true, "/room/abc", false],
    ["signed in on /", true, "/", true],
  ])("%s", (_, signedIn, path, shown) => {
    if (signedIn) signIn();
    history.replaceState(null, "", path);
    run("placeholder");
    expect(!!layout()).toBe(shown);
  });

  it("draws the plain record: busy, hidden, six room rows, the logo", () => {
    signIn();
    run("placeholder");
    const drawn = layout()!;
    expect(drawn.getAttribute("aria-busy")).toBe("true");
    expect(drawn.getAttribute("aria-hidden")).toBe("true");
    expect(drawn.querySelectorAll("[data-row]")).toHaveLength(6);
    expect(drawn.querySelector("img")?.getAttribute("src")).toBe("/zorv.svg");
    expect(drawn.style.backgroundColor).toBe("rgb(18, 20, 25)");
  });

  it("takes the colours of a version 1 record and writes it back as version 2", () => {
    signIn();
    const colors = { surface: "#111111", bg: "#222222", strong: "#333333", border: "#444444", text: "#555555", muted: "#666666" };
    localStorage.setItem("zorv-shell", JSON.stringify({ v: 1, colors }));
    run("placeholder");
    const record = JSON.parse(localStorage.getItem("zorv-shell")!);
    expect(record).toMatchObject({ v: 2, spaces: 3, selected: -1, home: true, room: false });
    expect(record.key).toMatch(/^[0-9a-z]{8}$/);
    expect(record.rows).toHaveLength(6);
    expect(record.colors).toEqual({
      window: "#111111", pane: "#222222", selected: "#333333", line: "#444444",
      skeleton: "#333333", text: "#555555", muted: "#666666",
    });
    expect(layout()!.style.backgroundColor).toBe("rgb(17, 17, 17)");
  });

  it("draws a kept record with an open room and at most 30 rows", () => {
    signIn();
    const rows = Array.from({ length: 40 }, (_, i) => ({ kind: ["room", "section", "channel", "voice"][i % 4], selected: i === 2 }));
    localStorage.setItem("zorv-shell", JSON.stringify({ v: 2, key: "abcdefgh", spaces: 20, selected: 1, home: false, room: true, rows }));
    run("placeholder");
    const drawn = layout()!;
    expect(drawn.getAttribute("data-key")).toBe("abcdefgh");
    expect(drawn.querySelectorAll("[data-row]")).toHaveLength(30);
    expect(drawn.querySelector("img")).toBeNull();
  });

  it("leaves an unreadable record alone", () => {
    signIn();
    localStorage.setItem("zorv-shell", "{not json");
    run("placeholder");
    expect(layout()).not.toBeNull();
    expect(localStorage.getItem("zorv-shell")).toBe("{not json");
  });
});

describe("stage note", () => {
  it("says the stage and the seconds once 20 s have passed, and stops with the note", async () => {
    vi.useFakeTimers();
    let now = 18_500;
    vi.spyOn(performance, "now").mockImplementation(() => now);
    window.__zorvStage = "download";
    run("stage-note");
    const note = document.getElementById("zorv-note")!;
    await vi.advanceTimersByTimeAsync(1000);
    expect(note.hasAttribute("data-stage")).toBe(false);
    now = 20_100;
    await vi.advanceTimersByTimeAsync(1000);
    expect(note.getAttribute("data-stage")).toBe("download, 20 s");
    delete window.__zorvStage;
    now = 21_100;
    await vi.advanceTimersByTimeAsync(1000);
    expect(note.getAttribute("data-stage")).toBe("page, 21 s");
    note.remove();
    await vi.advanceTimersByTimeAsync(1000);
    expect(vi.getTimerCount()).toBe(0);
  });
});
