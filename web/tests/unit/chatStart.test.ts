// @vitest-environment jsdom
// The start of a signed-in client: its crypto store's key, the crypto coming up beside the sync,
// and the room list it draws first.
import { describe, expect, it, vi } from "vitest";
import { ClientEvent, EventStatus, EventType, MatrixEvent, Room, createClient } from "matrix-js-sdk";
import type { SyncCryptoCallbacks } from "matrix-js-sdk/lib/common-crypto/CryptoBackend";
import { KEYS_SENT_LIMIT_MS, startCryptoBesideSync } from "../../src/client/cryptoBeside";
import { cryptoStoreKey, startCrypto } from "../../src/client/session";
import { renderRoomList } from "../../src/client/roomList";

describe("the crypto store", () => {
  const info = { passphrase: "a1".repeat(32), storeId: "0123456789abcdef" };

  it("is keyed by 32 bytes that follow from the passphrase and the store", async () => {
    const key = await cryptoStoreKey(info);
    expect(key).toHaveLength(32);
    expect(await cryptoStoreKey(info)).toEqual(key);
    expect(await cryptoStoreKey({ ...info, storeId: "fedcba9876543210" })).not.toEqual(key);
    expect(await cryptoStoreKey({ ...info, passphrase: "b2".repeat(32) })).not.toEqual(key);
  });

  // Each case: which way of opening the store the library takes, and the ways asked in order.
  it.each([
    ["a store made with its key", "key", ["key"]],
    ["a store an earlier version sealed with the passphrase", "passphrase", ["key", "passphrase"]],
  ])("%s opens", async (_, accepted, asked) => {
    const tried: string[] = [];
    const client = {
      async initRustCrypto(args: { cryptoDatabasePrefix?: string; storageKey?: Uint8Array; storagePassword?: string }) {
        expect(args.cryptoDatabasePrefix).toBe(info.storeId);
        const way = args.storageKey ? "key" : "passphrase";
        tried.push(way);
        if (way === "key") expect(args.storageKey).toEqual(await cryptoStoreKey(info));
        else expect(args.storagePassword).toBe(info.passphrase);
        if (way !== accepted) throw new Error("An object failed to be decrypted while unpickling");
      },
    };
    await startCrypto(client, info);
    expect(tried).toEqual(asked);
  });

  it("that opens neither way fails the start", async () => {
    const client = { initRustCrypto: async () => Promise.reject(new Error("no store")) };
    await expect(startCrypto(client, info)).rejects.toThrow("no store");
  });
});

describe("the crypto beside the sync", () => {
  const me = "@ada:zorv.test";
  let clock = 1_000;
  const event = (roomId: string, type: string, content: Record<string, unknown>, stateKey?: string) =>
    new MatrixEvent({ event_id: `$${(clock += 1)}`, room_id: roomId, type, sender: "@bob:zorv.test", origin_server_ts: clock, content, state_key: stateKey });
  // A message of ours on its way out.
  const outgoing = (roomId: string) => {
    const message = event(roomId, EventType.RoomMessage, { msgtype: "m.text", body: "hi" });
    message.setStatus(EventStatus.SENDING);
    return message;
  };
  const encrypted = (roomId: string) => event(roomId, EventType.RoomMessageEncrypted, { algorithm: "m.megolm.v1.aes-sha2", ciphertext: "x" });
  const later = <T>(promise: Promise<T>) => Promise.race([promise, new Promise((resolve) => setTimeout(() => resolve("pending"), 20))]);

  // A client whose crypto comes up when `up` is called, with a crypto that notes what it is given.
  function world() {
    const client = createClient({ baseUrl: "https://hs.example", userId: me, deviceId: "ADA" });
    const inside = client as unknown as {
      cryptoBackend?: unknown;
      buildSyncApiOptions(): { cryptoCallbacks?: SyncCryptoCallbacks };
      encryptEventIfNeeded(event: MatrixEvent, room: Room): Promise<void>;
    };
    const room = new Room("!e:zorv.test", client, me);
    const encryption = event(room.roomId, EventType.RoomEncryption, { algorithm: "m.megolm.v1.aes-sha2" }, "");
    room.currentState.setStateEvents([event(room.roomId, EventType.RoomMember, { membership: "join" }, me), encryption]);
    client.getRooms = () => [room];
    const given: string[] = [];
    // The crypto's first requests (the device's keys) are sent when `keysSent` is called.
    let keysSent!: () => void;
    const sending = new Promise<void>((resolve) => (keysSent = resolve));
    const joinRoom = vi.fn(async () => ({}));
    const createRoom = vi.fn(async () => ({ room_id: "!new:zorv.test" }));
    Object.assign(client, { joinRoom, createRoom });
    const crypto = {
      outgoingRequestsManager: { doProcessOutgoingRequests: () => sending },
      processSyncChanges: async (changes: { toDeviceEvents: unknown[] }) => {
        given.push(`changes with ${changes.toDeviceEvents.length} to the device`);
        return changes.toDeviceEvents.map((message) => ({ message, encryptionInfo: null }));
      },
      onCryptoEvent: async () => void given.push("room encrypted"),
      onSyncCompleted: () => void given.push("sync completed"),
      markAllTrackedUsersAsDirty: async () => void given.push("users dirty"),
      encryptEvent: async () => void given.push("message encrypted"),
    };
    let up!: () => void;
    let fail!: (error: Error) => void;
    const started = new Promise<void>((resolve, reject) => {
      up = () => {
        inside.cryptoBackend = crypto;
        resolve();
      };
      fail = reject;
    });
    const begun = vi.fn(() => started);
    const beside = startCryptoBesideSync(client, begun);
    beside.started.catch(() => undefined);
    return { client, inside, room, encryption, given, up, fail, begun, beside, keysSent, joinRoom, createRoom, callbacks: inside.buildSyncApiOptions().cryptoCallbacks! };
  }

  it("begins after the sync's first state was drawn, on a later task", async () => {
    const { client, begun } = world();
    const drawn = vi.fn();
    client.on(ClientEvent.Sync, () => drawn(begun.mock.calls.length));
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(begun).not.toHaveBeenCalled();
    client.emit(ClientEvent.Sync, "PREPARED" as never, null);
    await Promise.resolve();
    expect(drawn.mock.calls).toEqual([[0]]);
    await vi.waitFor(() => expect(begun).toHaveBeenCalledTimes(1));
    client.emit(ClientEvent.Sync, "SYNCING" as never, null);
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(begun).toHaveBeenCalledTimes(1);
  });

  it("kept quiet before it began never begins, and kept quiet while it starts is waited for", async () => {
    const before = world();
    await before.beside.quiet();
    before.client.emit(ClientEvent.Sync, "PREPARED" as never, null);
    void before.callbacks.processSyncChanges({ toDeviceEvents: [{ type: "m.dummy", sender: "@bob:zorv.test", content: {} }] });
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(before.begun).not.toHaveBeenCalled();

    const during = world();
    during.client.emit(ClientEvent.Sync, "PREPARED" as never, null);
    await vi.waitFor(() => expect(during.begun).toHaveBeenCalled());
    const quiet = during.beside.quiet();
    expect(await later(quiet)).toBe("pending");
    during.up();
    await quiet;
  });

  it("takes the sync's answers in their order, holding back only those with messages to the device, and a message to an encrypted room", async () => {
    const { inside, room, encryption, given, up, begun, callbacks } = world();
    expect(await later(callbacks.processSyncChanges({ toDeviceEvents: [], oneTimeKeysCounts: { signed_curve25519: 0 } }))).toEqual([]);
    expect(await later(callbacks.onCryptoEvent(room, encryption))).toBeUndefined();
    callbacks.onSyncCompleted({});
    expect(begun).not.toHaveBeenCalled();
    // Messages to the device begin it at once: the first answer may be held back by them.
    const toDevice = { type: "m.room_key_request", sender: "@bob:zorv.test", content: {} };
    const withMessages = callbacks.processSyncChanges({ toDeviceEvents: [toDevice] });
    await vi.waitFor(() => expect(begun).toHaveBeenCalledTimes(1));
    const sent = inside.encryptEventIfNeeded(outgoing(room.roomId), room);
    expect(await later(withMessages)).toBe("pending");
    expect(await later(sent)).toBe("pending");
    expect(given).toEqual([]);

    up();
    expect(await withMessages).toEqual([{ message: toDevice, encryptionInfo: null }]);
    await sent;
    expect(given).toEqual(["changes with 0 to the device", "room encrypted", "sync completed", "changes with 1 to the device", "message encrypted"]);
    // Once it is up each answer is the crypto's own.
    await callbacks.markAllTrackedUsersAsDirty();
    expect(given.at(-1)).toBe("users dirty");
  });

  it("decrypts, once it is up, the messages that came without it, and those of the answer it came up during", async () => {
    const { client, room, up } = world();
    const tried = vi.fn(async () => undefined);
    client.decryptEventIfNeeded = tried;
    const early = encrypted(room.roomId);
    room.addLiveEvents([early, event(room.roomId, EventType.RoomMessage, { msgtype: "m.text", body: "plain" })], { addToState: false });
    await Promise.resolve();
    expect(tried).not.toHaveBeenCalled();

    client.emit(ClientEvent.Sync, "PREPARED" as never, null);
    up();
    await vi.waitFor(() => expect(tried.mock.calls).toEqual([[early]]));
    vi.spyOn(early, "shouldAttemptDecryption").mockReturnValue(false);
    const during = encrypted(room.roomId);
    room.addLiveEvents([during], { addToState: false });
    client.emit(ClientEvent.Sync, "SYNCING" as never, null);
    expect(tried.mock.calls).toEqual([[early], [during]]);
  });

  it("joins and makes a room once the device's keys were sent, or once the wait for them ran out", async () => {
    const { client, up, begun, keysSent, joinRoom, createRoom } = world();
    const joining = client.joinRoom("!e:zorv.test");
    await vi.waitFor(() => expect(begun).toHaveBeenCalledTimes(1));
    up();
    expect(await later(joining)).toBe("pending");
    expect(joinRoom).not.toHaveBeenCalled();
    keysSent();
    await joining;
    expect(joinRoom).toHaveBeenCalledWith("!e:zorv.test");
    await client.createRoom({ name: "Tea" });
    expect(createRoom).toHaveBeenCalledWith({ name: "Tea" });

    vi.useFakeTimers();
    try {
      const stuck = world();
      const making = stuck.client.createRoom({ name: "Later" });
      await vi.advanceTimersByTimeAsync(0);
      stuck.up();
      await vi.advanceTimersByTimeAsync(KEYS_SENT_LIMIT_MS - 1);
      expect(stuck.createRoom).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(1);
      await making;
      expect(stuck.createRoom).toHaveBeenCalledWith({ name: "Later" });
    } finally {
      vi.useRealTimers();
    }
  });

  it("that does not come up holds no answer back, and a message to an encrypted room fails with its error", async () => {
    const { inside, room, fail, begun, callbacks } = world();
    const withMessages = callbacks.processSyncChanges({ toDeviceEvents: [{ type: "m.dummy", sender: "@bob:zorv.test", content: {} }] });
    const sent = inside.encryptEventIfNeeded(outgoing(room.roomId), room);
    await vi.waitFor(() => expect(begun).toHaveBeenCalled());
    fail(new Error("no store"));
    expect(await withMessages).toEqual([]);
    await expect(sent).rejects.toThrow("no store");
  });
});

describe("the room list", () => {
  const me = "@ada:zorv.test";
  const client = createClient({ baseUrl: "https://hs.example", userId: me });
  let clock = 1_000;
  const event = (roomId: string, type: string, content: Record<string, unknown>, stateKey?: string) =>
    new MatrixEvent({ event_id: `$${(clock += 1)}`, room_id: roomId, type, sender: "@bob:zorv.test", origin_server_ts: clock, content, state_key: stateKey });
  const rooms = ["!a:zorv.test", "!b:zorv.test"].map((roomId, i) => {
    const room = new Room(roomId, client, me);
    room.currentState.setStateEvents([
      event(roomId, EventType.RoomMember, { membership: "join" }, me),
      event(roomId, EventType.RoomName, { name: `Room ${i + 1}` }, ""),
    ]);
    room.recalculate();
    room.addLiveEvents([event(roomId, EventType.RoomMessage, { msgtype: "m.text", body: `hello ${i + 1}` })], { addToState: false });
    return room;
  });
  client.getRooms = () => rooms;
  const hooks = { open: () => undefined, showError: () => undefined };

  it("is left as it stands when nothing shown changed, and drawn anew when something did", () => {
    const list = document.createElement("ul");
    renderRoomList(client, list, null, "", hooks);
    const drawn = [...list.children];
    expect(list.querySelectorAll("a.zorv-room-row")).toHaveLength(2);

    renderRoomList(client, list, null, "", hooks);
    expect([...list.children]).toEqual(drawn);
    expect(drawn.every((row, i) => row === list.children[i])).toBe(true);

    rooms[1].addLiveEvents([event(rooms[1].roomId, EventType.RoomMessage, { msgtype: "m.text", body: "news" })], { addToState: false });
    renderRoomList(client, list, null, "", hooks);
    expect(list.querySelector("a.zorv-room-row .zorv-row-preview")?.textContent).toBe("@bob:zorv.test: news");
    expect(drawn.some((row, i) => row !== list.children[i])).toBe(true);

    const again = [...list.children];
    renderRoomList(client, list, rooms[0].roomId, "", hooks);
    expect(list.querySelector("a.zorv-selected")?.getAttribute("data-room-id")).toBe(rooms[0].roomId);
    expect(again.some((row, i) => row !== list.children[i])).toBe(true);
  });
});

describe("the start cache", () => {
  it("looks at the layout after the start and after the list is drawn, and never while the page is idle", async () => {
    vi.useFakeTimers();
    // A database that never opens: only when the cache looks is judged here, not what it writes.
    vi.stubGlobal("indexedDB", { open: () => ({}) });
    try {
      const { StartCache } = await import("../../src/client/startCache");
      const cache = new StartCache("store", "passphrase");
      const save = vi.spyOn(cache, "save").mockResolvedValue();
      const shown = { room: false, rows: [{ name: "Tea time", selected: false }] };
      cache.listDrawn();
      cache.follow(() => shown);
      await vi.advanceTimersByTimeAsync(1_500);
      expect(save).toHaveBeenCalledTimes(1);
      // An idle page: nothing drawn, nothing looked at.
      await vi.advanceTimersByTimeAsync(10 * 60_000);
      expect(save).toHaveBeenCalledTimes(1);
      // A burst of draws is looked at once, a moment after the first.
      cache.listDrawn();
      await vi.advanceTimersByTimeAsync(500);
      cache.listDrawn();
      cache.listDrawn();
      await vi.advanceTimersByTimeAsync(1_000);
      expect(save).toHaveBeenCalledTimes(2);
      expect(save).toHaveBeenLastCalledWith(shown);
      // A page that goes is looked at as it goes; a closed cache no more.
      window.dispatchEvent(new Event("pagehide"));
      expect(save).toHaveBeenCalledTimes(3);
      cache.listDrawn();
      // What closing does before it lets go of the database (which never opened here).
      void cache.close();
      await vi.advanceTimersByTimeAsync(5_000);
      expect(save).toHaveBeenCalledTimes(3);
    } finally {
      vi.unstubAllGlobals();
      vi.useRealTimers();
    }
  });
});
