// @vitest-environment jsdom
// The call page's pieces against a fake page bridge: room names, the room adapter's reading of
// "zorv://call", share numbers, raw pictures, error names and the answers read as empty.
import { readFileSync } from "node:fs";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { parseI420 } from "../../src/call/i420";
import { namedError } from "../../src/call/native";
import { errorText } from "../../src/native/bridge";
import { NativeRoom, audioDevices, cameras, resetForTesting, microphoneLevel, shareSources } from "../../src/call/nativeRoom";
import { nextRoomName, widgetIdOf } from "../../src/call/roomName";
import { readCallSettings, shareBitrate, shareNumbers, type ShareQuality } from "../../src/call/settings";
import { Tiles } from "../../src/call/tiles";
import { startCall } from "../../src/call/callView";
import type { CallHost } from "../../src/call/host";
import { Voice } from "../../src/call/voice";
import { UNDECRYPTABLE_GRACE_MS } from "../../src/call/undecryptableMarks";

type Handler = (message: { event: string; payload: unknown }) => void;

function fakeBridge(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: [string, Record<string, unknown>][] = [];
  const listeners: Record<string, Handler[]> = {};
  window.__ZORV__ = {
    async invoke(name, given) {
      const args = (given ?? {}) as Record<string, unknown>;
      calls.push([name, args]);
      const answer = answers[name];
      if (!answer) throw new Error(`${name} is not answered here`);
      return answer(args);
    },
    listen(event, handler) {
      (listeners[event] ??= []).push(handler);
      return () => (listeners[event] = listeners[event].filter((h) => h !== handler));
    },
  };
  return {
    calls,
    listeners: (event: string) => (listeners[event] ?? []).length,
    named: (name: string) => calls.filter(([n]) => n === name).map(([, a]) => a),
    emit: (payload: unknown) => (listeners["zorv://call"] ?? []).forEach((h) => h({ event: "zorv://call", payload })),
  };
}

const options = (name: string) => ({
  name,
  encrypted: false,
  microphone: { noiseSuppression: true, autoGainControl: true, bitrate: 64000, device: null },
  camera: null,
  speakers: null,
  inputVolume: null,
});

beforeEach(() => localStorage.clear());
afterEach(() => {
  delete window.__ZORV__;
  resetForTesting();
});

describe("room names", () => {
  it("begin with the widget id ('frame' without one) and count the page's rooms", () => {
    expect(widgetIdOf("?widgetId=w-1&roomId=x")).toBe("w-1");
    expect(widgetIdOf("?roomId=x")).toBe("frame");
    const first = nextRoomName("frame", 1000);
    const second = nextRoomName("frame", 2000);
    const n = Number(/call-(\d+)-/.exec(first)![1]);
    expect(first).toBe(`frame/call-${n}-1000`);
    expect(second).toBe(`frame/call-${n + 1}-2000`);
  });
});

describe("the room adapter", () => {
  async function connected(name = "w/call-1-1") {
    const bridge = fakeBridge({ call_connect: () => "ada:DEV", call_set_input_volume: () => null, call_set_speakers: () => null });
    const room = new NativeRoom(options(name));
    expect(await room.connect("ws://media", "jwt")).toBe("ada:DEV");
    return { bridge, room };
  }

  it("connects with the room's name and then sets the input volume", async () => {
    const { bridge } = await connected();
    expect(bridge.named("call_connect")).toEqual([{ room: "w/call-1-1", url: "ws://media", token: "jwt", encrypted: false }]);
    expect(bridge.named("call_set_input_volume")).toEqual([{ volume: 1 }]);
  });

  it("leaves no room behind when the connect fails", async () => {
    const bridge = fakeBridge({
      call_connect: () => {
        throw new Error("the call was left");
      },
    });
    const room = new NativeRoom(options("w/call-9-1"));
    await expect(room.connect("ws://media", "jwt")).rejects.toThrow("the call was left");
    expect(room.connected).toBe(false);
    bridge.emit({ event: "participant_joined", room: "w/call-9-1", identity: "bob" });
    expect(room.participants.size).toBe(0);
  });

  it("reads the events of its room into participants and publications", async () => {
    const { bridge, room } = await connected();
    const send = (payload: Record<string, unknown>) => bridge.emit({ room: "w/call-1-1", ...payload });
    send({ event: "participant_joined", identity: "bob" });
    send({ event: "participant_joined", identity: "bob" });
    bridge.emit({ event: "participant_joined", room: "someone-else/call-1-1", identity: "eve" });
    expect([...room.participants.keys()]).toEqual(["ada:DEV", "bob"]);

    send({ event: "track", identity: "bob", source: "microphone", sid: "TR_1", subscribed: true, muted: false });
    const bob = room.participants.get("bob")!;
    expect(bob.publications.get("microphone")).toEqual({ source: "microphone", sid: "TR_1", muted: false });
    send({ event: "muted", identity: "bob", source: "microphone", sid: "TR_other", muted: true });
    expect(bob.publications.get("microphone")!.muted).toBe(false);
    send({ event: "muted", identity: "bob", source: "microphone", sid: "TR_1", muted: true });
    expect(bob.publications.get("microphone")!.muted).toBe(true);
    // Another sid's end leaves the publication in place; its own sid removes it.
    send({ event: "track", identity: "bob", source: "microphone", sid: "TR_0", subscribed: false, muted: false });
    expect(bob.publications.has("microphone")).toBe(true);
    send({ event: "track", identity: "bob", source: "microphone", sid: "TR_1", subscribed: false, muted: false });
    expect(bob.publications.has("microphone")).toBe(false);

    send({ event: "speaking", identities: ["bob", "ada:DEV"] });
    expect([...room.participants.values()].map((p) => p.speaking)).toEqual([true, true]);
    send({ event: "speaking", identities: [] });
    expect([...room.participants.values()].map((p) => p.speaking)).toEqual([false, false]);

    send({ event: "camera", enabled: true });
    expect(room.local()!.publications.has("camera")).toBe(true);
    send({ event: "camera", enabled: false });
    expect(room.local()!.publications.has("camera")).toBe(false);

    send({ event: "reconnecting" });
    expect(room.reconnecting).toBe(true);
    send({ event: "reconnected" });
    expect(room.reconnecting).toBe(false);
    send({ event: "participant_left", identity: "bob" });
    expect(room.participants.has("bob")).toBe(false);
    send({ event: "disconnected", reason: "server" });
    expect(room.connected).toBe(false);
  });

  it("hands a closed picture window to the room its key begins with, though the program names no room", async () => {
    const { bridge, room } = await connected("w/call-1-1");
    const other = new NativeRoom(options("w/call-1-10"));
    await other.connect("ws://media", "jwt");
    const closed: [string, string][] = [];
    room.on((event) => event.kind === "picture_closed" && closed.push(["w/call-1-1", event.key]));
    other.on((event) => event.kind === "picture_closed" && closed.push(["w/call-1-10", event.key]));
    bridge.emit({ event: "picture_closed", key: "w/call-1-10/bob/camera" });
    bridge.emit({ event: "picture_closed", key: "w/call-1-1/bob/screen_share" });
    bridge.emit({ event: "picture_closed", key: "w/call-2-1/bob/camera" });
    expect(closed).toEqual([["w/call-1-10", "w/call-1-10/bob/camera"], ["w/call-1-1", "w/call-1-1/bob/screen_share"]]);
  });

  it("keeps one listener for the page's rooms, and drops it when the page goes", async () => {
    const { bridge } = await connected("w/call-1-1");
    const second = new NativeRoom(options("w/call-2-1"));
    await second.connect("ws://media", "jwt");
    expect(bridge.listeners("zorv://call")).toBe(1);
    window.dispatchEvent(new Event("pagehide"));
    expect(bridge.listeners("zorv://call")).toBe(0);
  });

  it("marks a tile undecryptable only after the grace, and clears it when the program can decrypt again", async () => {
    vi.useFakeTimers();
    try {
      const { bridge, room } = await connected();
      const tiles = new Tiles(room, {
        name: (identity) => (identity === "bob" ? "Bob" : identity),
        pictureActions: () => null,
        shownOutside: () => false,
        volume: () => ({ volume: 1, muted: false }),
        setVolume: () => undefined,
      });
      room.on(() => tiles.update());
      const send = (payload: Record<string, unknown>) => bridge.emit({ room: "w/call-1-1", ...payload });
      const mark = () => {
        const tile = tiles.element.querySelector<HTMLElement>('[data-identity="bob"]')!;
        const text = tile.querySelector<HTMLElement>(".zorv-call-undecryptable")!;
        return [tile.dataset.undecryptable, text.hidden ? null : text.textContent];
      };
      send({ event: "participant_joined", identity: "bob" });
      send({ event: "undecryptable", identity: "bob", undecryptable: true });
      expect(room.participants.get("bob")!.undecryptable).toBe(true);
      expect(mark()).toEqual(["false", null]);
      vi.advanceTimersByTime(UNDECRYPTABLE_GRACE_MS - 1);
      expect(mark()).toEqual(["false", null]);
      vi.advanceTimersByTime(1);
      expect(mark()).toEqual(["true", "The media of Bob cannot be decrypted."]);
      send({ event: "undecryptable", identity: "bob", undecryptable: false });
      expect(mark()).toEqual(["false", null]);

      // The key arriving within the grace shows nothing, then or later.
      send({ event: "undecryptable", identity: "bob", undecryptable: true });
      vi.advanceTimersByTime(UNDECRYPTABLE_GRACE_MS / 2);
      send({ event: "undecryptable", identity: "bob", undecryptable: false });
      vi.advanceTimersByTime(UNDECRYPTABLE_GRACE_MS * 2);
      expect(mark()).toEqual(["false", null]);
      // Nor for someone who left within it.
      send({ event: "undecryptable", identity: "bob", undecryptable: true });
      send({ event: "participant_left", identity: "bob" });
      send({ event: "participant_joined", identity: "bob" });
      vi.advanceTimersByTime(UNDECRYPTABLE_GRACE_MS * 2);
      expect(mark()).toEqual(["false", null]);
      tiles.dispose();
    } finally {
      vi.useRealTimers();
    }
  });

  it("starts a share without numbers at 15 frames, 1080 lines and 3 Mbit/s", async () => {
    const { bridge, room } = await connected();
    Object.assign(window.__ZORV__!, {});
    const answered = fakeBridge({ call_set_screen_share: () => null });
    await room.setScreenShare(true, { sourceKind: "window", sourceId: "42", framerate: Number.NaN, height: 0 });
    expect(answered.named("call_set_screen_share")).toEqual([{
      room: "w/call-1-1", enabled: true, framerate: 15, height: 1080, bitrate: 3_000_000, codec: "vp8", audio: false,
      sourceKind: "window", sourceId: "42", tradeOff: "auto",
    }]);
    expect(bridge.calls.length).toBeGreaterThan(0);
  });

  it("sends a volume only for sound", async () => {
    const { room } = await connected();
    const bridge = fakeBridge({ call_set_volume: () => null });
    await room.setVolume("bob", 0.5, "camera");
    await room.setVolume("bob", 0.5, "microphone");
    await room.setVolume("bob", 0.25, "screen_share_audio");
    await room.setVolume("bob", 0);
    expect(bridge.named("call_set_volume")).toEqual([
      { identity: "bob", volume: 0.5, share: false },
      { identity: "bob", volume: 0.25, share: true },
      { identity: "bob", volume: 0, share: false },
    ]);
  });

  it("hands keys over as lower-case hexadecimal", async () => {
    const { room } = await connected();
    const bridge = fakeBridge({ call_set_key: () => null });
    await room.setKey("bob:D", 3, Uint8Array.from([0, 0xab, 0x10, 0xff]));
    expect(bridge.named("call_set_key")).toEqual([{ identity: "bob:D", index: 3, key: "00ab10ff" }]);
  });

  it("names device errors after the text the engine gave", async () => {
    const { room } = await connected();
    const cases: [string, string, string][] = [
      ["call_set_camera", "camera: NotFoundError: no camera", "NotFoundError"],
      ["call_set_camera", "NotAllowedError: permission", "NotAllowedError"],
      ["call_set_camera", "could not open: NotReadableError", "NotReadableError"],
      ["call_set_camera", "something else", "Error"],
      ["call_set_microphone", "NotFoundError: no microphone", "NotFoundError"],
      ["call_set_microphone", "NotReadableError: busy", "Error"],
      ["call_set_screen_share", "NotAllowedError: refused", "NotAllowedError"],
    ];
    for (const [command, text, name] of cases) {
      fakeBridge({
        [command]: () => {
          throw text;
        },
      });
      const run = command === "call_set_camera" ? room.setCamera(true) : command === "call_set_microphone" ? room.setMicrophone(true) : room.setScreenShare(true, { sourceKind: "screen", sourceId: "0" });
      const error = await run.then(() => null, (e: Error) => e);
      expect([command, text, error?.name, error?.message]).toEqual([command, text, name, text]);
    }
    expect(namedError("NotFoundError", []).name).toBe("Error");
  });

  it("reads a failure of another frame by its message, as the page shows it", () => {
    const frame = document.createElement("iframe");
    document.body.append(frame);
    const foreign = new (frame.contentWindow as unknown as { Error: ErrorConstructor }).Error("the server refused");
    expect(foreign instanceof Error).toBe(false);
    expect([errorText(foreign), errorText(new Error("here")), errorText("text"), errorText({ code: 3 })]).toEqual(["the server refused", "here", "text", '{"code":3}']);
    frame.remove();
  });
});

describe("the call view", () => {
  function host(): CallHost {
    return {
      roomId: "!r:x",
      roomName: "Standup",
      encrypted: false,
      voice: new Voice(localStorage),
      credentials: async () => ({ url: "ws://media", token: "jwt" }),
      joined: async () => undefined,
      left: async () => undefined,
      onKey: () => () => undefined,
      displayName: (identity) => identity,
      onRequest: () => () => undefined,
      fill: () => undefined,
      openWindow: async () => null,
      closeWindow: () => undefined,
      ended: () => undefined,
    };
  }

  it("says the camera is on while the engine holds its publication, and off when the engine ends it", async () => {
    const bridge = fakeBridge({
      call_connect: () => "ada:DEV", call_set_input_volume: () => null, call_set_microphone: () => null,
      call_set_camera: () => null, call_disconnect: () => null,
    });
    const root = document.body.appendChild(document.createElement("div"));
    const call = startCall(root, host(), "w/call-1-1");
    const camera = () => root.querySelector<HTMLButtonElement>('[data-zorv-call-button="camera"]')!;
    const send = (payload: Record<string, unknown>) => bridge.emit({ room: "w/call-1-1", ...payload });
    await vi.waitFor(() => expect(bridge.named("call_set_microphone")).toHaveLength(1));

    camera().click();
    await vi.waitFor(() => expect(bridge.named("call_set_camera")).toHaveLength(1));
    expect(bridge.named("call_set_camera")[0]).toEqual({
      room: "w/call-1-1", enabled: true, framerate: 30, height: 720, bitrate: 1_700_000, codec: "vp8", device: null,
    });
    // Asked is not published: the button waits for the engine.
    expect(camera().textContent).toBe("Camera");
    send({ event: "camera", enabled: true });
    expect(camera().textContent).toBe("Stop camera");
    // The engine stopped the camera of itself (it went away): the button says so.
    send({ event: "camera", enabled: false });
    expect(camera().textContent).toBe("Camera");
    camera().click();
    await vi.waitFor(() => expect(bridge.named("call_set_camera")).toHaveLength(2));
    expect(bridge.named("call_set_camera")[1]).toMatchObject({ enabled: true });

    send({ event: "camera", enabled: true });
    camera().click();
    await vi.waitFor(() => expect(bridge.named("call_set_camera")).toHaveLength(3));
    expect(bridge.named("call_set_camera")[2]).toMatchObject({ enabled: false });
    await call.leave();
    root.remove();
  });

  it("shows and plays another participant only while its call membership holds, whatever the media server lists", async () => {
    const bridge = fakeBridge({
      call_connect: () => "ada:DEV", call_set_input_volume: () => null, call_set_microphone: () => null,
      call_set_volume: () => null, call_disconnect: () => null,
    });
    const members = new Set(["ada:DEV", "bob:DEV"]);
    const told = new Set<() => void>();
    const root = document.body.appendChild(document.createElement("div"));
    const call = startCall(root, { ...host(), inCall: (identity) => members.has(identity), onMembers: (handler) => (told.add(handler), () => told.delete(handler)) }, "w/call-1-1");
    await vi.waitFor(() => expect(bridge.named("call_set_microphone")).toHaveLength(1));
    const send = (payload: Record<string, unknown>) => bridge.emit({ room: "w/call-1-1", ...payload });
    const membership = (identity: string, holds: boolean) => {
      if (holds) members.add(identity);
      else members.delete(identity);
      told.forEach((handler) => handler());
    };
    // The tiles, Bob's marked when his microphone shows off, and Bob's voice as last told to the program.
    const tiles = () => [...root.querySelectorAll<HTMLElement>(".zorv-call-tile")]
      .map((t) => (t.dataset.identity === "bob:DEV" && t.dataset.muted === "true" ? "bob:DEV (muted)" : t.dataset.identity ?? ""));
    const voice = () => bridge.named("call_set_volume").filter((a) => a.identity === "bob:DEV" && a.share === false).at(-1)?.volume as number | undefined;
    send({ event: "participant_joined", identity: "bob:DEV" });
    send({ event: "participant_joined", identity: "carol:DEV" });
    const steps: [string, () => void, string[], number | undefined][] = [
      ["both listed, Bob a member", () => undefined, ["ada:DEV", "bob:DEV (muted)"], 1],
      ["Bob's membership emptied, still listed", () => membership("bob:DEV", false), ["ada:DEV"], 0],
      ["his microphone published meanwhile", () => send({ event: "track", identity: "bob:DEV", source: "microphone", sid: "TR_b", subscribed: true, muted: false }), ["ada:DEV"], 0],
      ["his membership back, with what the media server said meanwhile", () => membership("bob:DEV", true), ["ada:DEV", "bob:DEV"], 1],
      ["Carol a member now", () => membership("carol:DEV", true), ["ada:DEV", "bob:DEV", "carol:DEV"], 1],
      ["Bob dropped by the media server", () => send({ event: "participant_left", identity: "bob:DEV" }), ["ada:DEV", "carol:DEV"], 1],
    ];
    const seen: [string, string[], number | undefined][] = [];
    for (const [what, step] of steps) {
      step();
      seen.push([what, tiles(), voice()]);
    }
    expect(seen).toEqual(steps.map(([what, , shown, volume]) => [what, shown, volume]));
    // Each time his tile went, the page said so.
    expect([...root.querySelectorAll(".zorv-call-departure")].map((p) => p.textContent)).toEqual(["bob:DEV left the call", "bob:DEV left the call"]);
    await call.leave();
    expect(told.size).toBe(0);
    root.remove();
  });
});

describe("answers read as empty", () => {
  it("null or odd answers give empty lists, 0 and nothing, never a failure", async () => {
    for (const answer of [null, undefined, "text", Number.NaN, {}]) {
      const bridge = fakeBridge({
        call_share_sources: () => answer,
        call_microphone_level: () => answer,
        call_stats: () => answer,
        call_audio_devices: () => answer,
        call_cameras: () => answer,
        call_connect: () => "me",
        call_set_input_volume: () => null,
      });
      expect(await shareSources()).toEqual([]);
      expect(await microphoneLevel()).toBe(0);
      expect(await audioDevices()).toEqual({ inputs: [], outputs: [] });
      expect(await cameras()).toEqual([]);
      const room = new NativeRoom(options(`w/call-null-${String(answer)}`));
      await room.connect("ws://m", "t");
      expect(await room.stats()).toEqual(answer && typeof answer === "object" ? answer : null);
      expect(bridge.named("call_stats").length).toBe(1);
    }
  });

  it("lists keep valid entries only, without duplicates", async () => {
    fakeBridge({
      call_share_sources: () => [{ kind: "window", id: 7, title: "Editor" }, { kind: "tab", id: "x" }, null, { kind: "screen", id: "0" }],
      call_audio_devices: () => ({ inputs: ["Mic", "Mic", 3], outputs: ["Speakers"] }),
    });
    expect(await shareSources()).toEqual([{ kind: "window", id: "7", title: "Editor" }, { kind: "screen", id: "0", title: "" }]);
    expect(await audioDevices()).toEqual({ inputs: ["Mic"], outputs: ["Speakers"] });
  });

  it("without the program every command fails with 'Not in the desktop app'", async () => {
    const room = new NativeRoom(options("w/call-x-1"));
    await expect(room.connect("ws://m", "t")).rejects.toThrow("Not in the desktop app");
    expect(await shareSources()).toEqual([]);
  });
});

describe("share numbers", () => {
  it("defaults to 15, 1080 and 3000000 for missing, non-finite or small numbers", () => {
    expect(shareNumbers({})).toEqual({ framerate: 15, height: 1080, bitrate: 3_000_000 });
    expect(shareNumbers({ framerate: Infinity, height: 0.5, bitrate: -1 })).toEqual({ framerate: 15, height: 1080, bitrate: 3_000_000 });
    expect(shareNumbers({ framerate: 29.6, height: 720.2, bitrate: 2_500_000 })).toEqual({ framerate: 30, height: 720, bitrate: 2_500_000 });
  });

  it("bitrate follows pixels, frame rate^0.75 and quality, in steps of 100 kbit/s, at most 25 Mbit/s", () => {
    // The same table runs through the page's settings in Chromium.
    const table = JSON.parse(readFileSync(`${import.meta.dirname}/shareBitrates.json`, "utf8")) as [number, number, ShareQuality, number][];
    expect(table.length).toBe(9);
    for (const [height, framerate, quality, bitrate] of table) expect([height, framerate, quality, shareBitrate(height, framerate, quality)]).toEqual([height, framerate, quality, bitrate]);
  });

  it("settings fall back to their defaults; native calls are on", () => {
    localStorage.setItem("zorv-call-voice-bitrate", "12345");
    localStorage.setItem("zorv-call-screen-share", JSON.stringify({ height: 1440, framerate: 7 }));
    localStorage.setItem("zorv-call-input-volume", "not json");
    const s = readCallSettings();
    expect([s.voiceBitrate, s.screenShare.height, s.screenShare.framerate, s.inputVolume, s.nativeCalls, s.videoCodec, s.pushToTalkKey])
      .toEqual([64000, 1440, 30, 1, true, "auto", "Backquote"]);
  });
});

describe("raw pictures", () => {
  const raw = (width: number, height: number, extra = 0) => {
    const bytes = new Uint8Array(12 + width * height + 2 * Math.floor(width / 2) * Math.floor(height / 2) + extra);
    bytes.set([0x49, 0x34, 0x32, 0x30]);
    new DataView(bytes.buffer).setUint32(4, width, true);
    new DataView(bytes.buffer).setUint32(8, height, true);
    return bytes;
  };
  it("are valid only with even sizes of at least 2 and the exact length", () => {
    const cases: [string, Uint8Array, boolean][] = [
      ["4x2", raw(4, 2), true],
      ["2x2", raw(2, 2), true],
      ["odd width", raw(3, 2), false],
      ["odd height", raw(4, 3), false],
      ["too small", raw(0, 0), false],
      ["one byte too many", raw(4, 2, 1), false],
      ["one byte too few", raw(4, 2).subarray(0, 12 + 8 + 3), false],
      ["not I420", Uint8Array.from([...raw(4, 2)].map((b, i) => (i === 0 ? 0x4a : b))), false],
      ["shorter than the header", new Uint8Array(8), false],
    ];
    for (const [what, bytes, valid] of cases) expect([what, parseI420(bytes) !== null]).toEqual([what, valid]);
    const picture = parseI420(raw(4, 2))!;
    expect([picture.width, picture.height, picture.y.length, picture.u.length, picture.v.length]).toEqual([4, 2, 8, 2, 2]);
  });
});
