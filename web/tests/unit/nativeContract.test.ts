// @vitest-environment jsdom
import { readFileSync, readdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Voice } from "../../src/call/voice";
import { deepLinkRoute, pageLanguage } from "../../src/native/desktopSetup";
import { StatePublisher, answerRequest } from "../../src/native/ipc";
import { closePairingDialog, scopeText, showPairingDialog } from "../../src/native/pairingDialog";
import { keyText, keptShortcuts } from "../../src/native/shortcuts";

// jsdom has no <dialog> methods.
HTMLDialogElement.prototype.showModal ??= function (this: HTMLDialogElement) {
  this.open = true;
};
HTMLDialogElement.prototype.close ??= function (this: HTMLDialogElement) {
  this.open = false;
};

function voiceIn(call: boolean, opener?: { open?: (id: string) => boolean }) {
  const voice = new Voice(localStorage);
  voice.opener = {
    open: (id) => {
      const ok = opener?.open?.(id) ?? false;
      if (ok) voice.joined(id, "Room");
      return ok;
    },
    close: () => voice.left(),
    pickShare: () => undefined,
  };
  if (call) voice.joined("!r:x", "Room");
  return voice;
}

afterEach(() => {
  localStorage.clear();
  vi.useRealTimers();
});

describe("the contract", () => {
  // The pages' sources, the generated types left out.
  const sources = (dir: string): string[] =>
    readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) return sources(path);
      return path.endsWith(".ts") && !path.endsWith(".d.ts") ? [readFileSync(path, "utf8")] : [];
    });

  it("holds no command that no page invokes", () => {
    // Every name a page invokes is the contract's (the type check sees to it); this is the other way.
    const contract = JSON.parse(readFileSync(resolve(import.meta.dirname, "../../src/native/contract.json"), "utf8")) as {
      commands: { name: string }[];
      pluginCommands: { name: string }[];
    };
    const text = sources(resolve(import.meta.dirname, "../../src")).join("\n");
    const unused = [...contract.commands, ...contract.pluginCommands].map((c) => c.name).filter((name) => !text.includes(`"${name}"`));
    expect(unused).toEqual([]);
  });
});

describe("deep links", () => {
  it.each([
    ["zorv://room/!abc:example.org/$event", "/room/!abc:example.org/$event"],
    ["zorv://space/!s:x", "/space/!s:x"],
    ["zorv://settings", null],
    ["zorv://room/", null],
    ["https://room/x", null],
    [42, null],
  ])("%s → %s", (address, route) => {
    expect(deepLinkRoute(address)).toBe(route);
  });
});

describe("requests of other programs", () => {
  it("voice.setMuted with {} toggles; with the current value answers at once", async () => {
    const voice = voiceIn(false);
    expect(await answerRequest(voice, { id: 1, method: "voice.setMuted", params: {} })).toEqual({
      inCall: false, muted: true, deafened: false, sharing: false,
    });
    expect(await answerRequest(voice, { id: 2, method: "voice.setMuted", params: { muted: true } })).toMatchObject({ muted: true });
    expect(localStorage.getItem("zorv-call-muted-on-join")).toBe("true");
  });

  it("deafening in a call mutes too", async () => {
    const voice = voiceIn(true);
    expect(await answerRequest(voice, { id: 1, method: "voice.setDeafened", params: { deafened: true } })).toEqual({
      inCall: true, muted: true, deafened: true, sharing: false, roomId: "!r:x", roomName: "Room",
    });
  });

  it.each([
    ["voice.setDeafened", "not in a call"],
    ["voice.leave", "not in a call"],
    ["screenshare.start", "not in a call"],
    ["screenshare.stop", "not in a call"],
    ["voice.fly", "voice.fly is not known here"],
  ])("%s without a call fails with %s", async (method, text) => {
    await expect(answerRequest(voiceIn(false), { id: 1, method, params: {} })).rejects.toThrow(text);
  });

  it("voice.join for an unknown room fails after 3 s", async () => {
    vi.useFakeTimers();
    const answer = answerRequest(voiceIn(false), { id: 1, method: "voice.join", params: { roomId: "!nope:x" } });
    const check = expect(answer).rejects.toThrow("could not join !nope:x: no such room here");
    await vi.advanceTimersByTimeAsync(3_000);
    await check;
  });

  it("voice.join for a known room joins its call", async () => {
    const voice = voiceIn(false, { open: () => true });
    expect(await answerRequest(voice, { id: 1, method: "voice.join", params: { roomId: "!r:x" } })).toEqual({});
    expect(voice.state()).toMatchObject({ inCall: true, roomId: "!r:x" });
  });

  it("publishes the state only when it changed", () => {
    const sent: unknown[] = [];
    const publisher = new StatePublisher((voice, notifications) => sent.push([voice, notifications]));
    const idle = new Voice(localStorage).idle();
    publisher.publish(idle, 0);
    publisher.publish(idle, 0);
    publisher.publish(idle, 2);
    expect(sent).toEqual([[idle, { unread: 0 }], [idle, { unread: 2 }]]);
  });
});

describe("pairing dialog", () => {
  it("shows the asked scopes, answers the checked ones, and closes on the native side's word", () => {
    const answers: (string[] | null)[] = [];
    showPairingDialog({ id: 1, name: "Deck", scopes: ["voice.read", "voice.mute", "odd.scope"], program: "/usr/bin/deck" }, (s) => answers.push(s));
    const dialog = document.querySelector("dialog")!;
    expect(dialog.querySelector("h2")!.textContent).toBe("“Deck” wants to access Zorv");
    expect([...dialog.querySelectorAll("label")].map((l) => l.textContent)).toEqual([
      scopeText("voice.read"), "Mute and unmute you, deafen and undeafen you", "odd.scope",
    ]);
    const boxes = [...dialog.querySelectorAll<HTMLInputElement>("input[type=checkbox]")];
    boxes[1].checked = false;
    boxes.forEach((b) => b.dispatchEvent(new Event("change")));
    [...dialog.querySelectorAll("button")].find((b) => b.textContent === "Allow")!.click();
    expect(answers).toEqual([["voice.read", "odd.scope"]]);
    expect(document.querySelector("dialog")).toBeNull();

    showPairingDialog({ id: 2, name: "Deck", scopes: ["voice.read"] }, (s) => answers.push(s));
    closePairingDialog(9);
    expect(document.querySelector("dialog")).not.toBeNull();
    closePairingDialog(2);
    expect(document.querySelector("dialog")).toBeNull();
    expect(answers).toHaveLength(1);
  });

  it("Allow is off with no scope checked; Deny answers null", () => {
    const answers: (string[] | null)[] = [];
    showPairingDialog({ id: 3, name: "X", scopes: ["screenshare"] }, (s) => answers.push(s));
    const box = document.querySelector<HTMLInputElement>("dialog input")!;
    box.checked = false;
    box.dispatchEvent(new Event("change"));
    const buttons = [...document.querySelectorAll("dialog button")] as HTMLButtonElement[];
    expect(buttons.find((b) => b.textContent === "Allow")!.disabled).toBe(true);
    buttons.find((b) => b.textContent === "Deny")!.click();
    expect(answers).toEqual([null]);
  });
});

describe("shortcut texts", () => {
  const key = (key: string, mods: Partial<Record<"ctrlKey" | "altKey" | "shiftKey" | "metaKey", boolean>> = {}, code = "") =>
    keyText({ key, code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods });
  it.each([
    // The key is named by its place (the code), as the native side registers keys.
    [key("k", { ctrlKey: true, altKey: true }, "KeyK"), "Control+Alt+KeyK"],
    [key("1", { ctrlKey: true }, "Digit1"), "Control+Digit1"],
    [key("ö", { altKey: true }, "Semicolon"), "Alt+Semicolon"],
    [key("F5", { shiftKey: true, metaKey: true }, "F5"), "Shift+Super+F5"],
    [key("Shift", { shiftKey: true }, "ShiftLeft"), null],
    [key("AltGraph"), null],
    [key(" ", { ctrlKey: true }), "Control+Space"],
  ])("%s", (text, expected) => {
    expect(text).toBe(expected);
  });

  it("reads only non-empty texts of the known ids", () => {
    localStorage.setItem("zorv-global-shortcuts", JSON.stringify({ mute: "Control+KeyM", deafen: "", other: "X", show: 3 }));
    expect(keptShortcuts(localStorage)).toEqual({ mute: "Control+KeyM" });
  });

  it("reads a letter or digit kept by its character as the key's code", () => {
    localStorage.setItem("zorv-global-shortcuts", JSON.stringify({ mute: "Control+Alt+M", deafen: "Shift+7", hangup: "F13" }));
    expect(keptShortcuts(localStorage)).toEqual({ mute: "Control+Alt+KeyM", deafen: "Shift+Digit7", hangup: "F13" });
  });

  it("the page's language is the kept one, else the browser's", () => {
    localStorage.setItem("zorv-language", "de");
    expect(pageLanguage(localStorage)).toBe("de");
  });
});
