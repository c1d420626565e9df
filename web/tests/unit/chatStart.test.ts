// @vitest-environment jsdom
// The start of a signed-in client: its crypto store's key, and the room list it draws first.
import { describe, expect, it } from "vitest";
import { EventType, MatrixEvent, Room, createClient } from "matrix-js-sdk";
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
