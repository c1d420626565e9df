// @vitest-environment jsdom
// Our call against the chat library's own call classes, as another Matrix call client reads and
// writes the call: our membership as its CallMembership and its session read it; the key
// messages we send as its ToDeviceKeyTransport takes them; what its transport sends as we take it,
// up to the key the program files under the sender's media identity; and what we refuse.
import { ClientEvent, createClient, MatrixEvent, Room, type MatrixClient } from "matrix-js-sdk";
import { CallMembership } from "matrix-js-sdk/lib/matrixrtc/CallMembership.js";
import { KeyTransportEvents } from "matrix-js-sdk/lib/matrixrtc/IKeyTransport.js";
import { MatrixRTCSession } from "matrix-js-sdk/lib/matrixrtc/MatrixRTCSession.js";
import { ToDeviceKeyTransport } from "matrix-js-sdk/lib/matrixrtc/ToDeviceKeyTransport.js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { NativeRoom, resetForTesting } from "../../src/call/nativeRoom";
import { CallKeys, KEYS_EVENT, KEY_USE_DELAY_MS, WAITING_MS } from "../../src/client/callKeys";
import { CALL_MEMBER_EVENT, callIdentity, callMemberships, membershipContent } from "../../src/client/matrixCall";

const ROOM = "!room:example.org";
const ADA = "@ada:example.org";
const BOB = "@bob:example.org";
const CAROL = "@carol:example.org";
const SERVICE = "https://rtc.example.org/livekit/jwt";
const NOW = 1_800_000_000_000;
const HOUR = 60 * 60 * 1000;
// The room's call as the library names it: our memberships' empty call id is its "ROOM".
const SLOT = { application: "m.call", id: "ROOM" };

let events = 0;
function stateEvent(type: string, stateKey: string, sender: string, content: Record<string, unknown>, ts = NOW): MatrixEvent {
  events += 1;
  return new MatrixEvent({ type, state_key: stateKey, sender, content, event_id: `$c${events}`, room_id: ROOM, origin_server_ts: ts });
}
const roomMember = (userId: string, membership = "join") => stateEvent("m.room.member", userId, userId, { membership });
// A device's membership as we write it.
const ourMembership = (userId: string, deviceId: string, times: { created: number; now: number; lifetime: number }) =>
  stateEvent(CALL_MEMBER_EVENT, `_${userId}_${deviceId}`, userId, membershipContent(deviceId, SERVICE, ROOM, times), times.now);

function roomOf(client: MatrixClient, me: string): Room {
  const room = new Room(ROOM, client, me);
  room.currentState.setStateEvents([roomMember(ADA), roomMember(BOB), roomMember(CAROL, "leave")]);
  return room;
}

const toBase64 = (bytes: Uint8Array | number[]) => btoa(String.fromCharCode(...bytes)).replace(/=+$/, "");
const hex = (bytes: number[]) => bytes.map((b) => b.toString(16).padStart(2, "0")).join("");

beforeEach(() => localStorage.clear());
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.__ZORV__;
  resetForTesting();
});

describe("our membership, as the library reads it", () => {
  it.each<[string, { created: number; now: number; lifetime: number }]>([
    ["just joined, for four hours", { created: NOW, now: NOW, lifetime: 4 * HOUR }],
    ["just joined, for a short lifetime", { created: NOW, now: NOW, lifetime: 15_000 }],
    ["renewed an hour after the join", { created: NOW - HOUR, now: NOW, lifetime: 4 * HOUR }],
    ["renewed a day after the join", { created: NOW - 24 * HOUR, now: NOW, lifetime: 4 * HOUR }],
  ])("%s: application, call, scope, device, focus and expiry", async (_what, times) => {
    const client = createClient({ baseUrl: "https://matrix.example.org", userId: ADA, deviceId: "ADA1", accessToken: "t" });
    const room = roomOf(client, ADA);
    const event = ourMembership(ADA, "ADA1", times);
    room.currentState.setStateEvents([event]);
    const theirs = await CallMembership.parseFromEvent(event);
    const ours = callMemberships(room, NOW)[0];
    expect({
      application: theirs.application, slot: theirs.slotDescription,
      scope: theirs.scope, user: theirs.userId, device: theirs.deviceId, identity: theirs.rtcBackendIdentity, member: theirs.memberId,
      created: theirs.createdTs(), expiry: theirs.getAbsoluteExpiry(), expired: theirs.isExpired(),
    }).toEqual({
      application: "m.call", slot: SLOT, scope: "m.room", user: ADA, device: "ADA1",
      identity: callIdentity(ADA, "ADA1"), member: callIdentity(ADA, "ADA1"),
      created: times.created, expiry: times.now + times.lifetime, expired: false,
    });
    // The first to call meets at its own service; everyone after at the oldest member's.
    expect(theirs.getTransport(theirs)).toEqual({ type: "livekit", livekit_service_url: SERVICE, livekit_alias: ROOM });
    expect(ours.end).toBe(theirs.getAbsoluteExpiry());
  });

  it.each<[string, (at: (e: MatrixEvent[]) => void) => void, string[]]>([
    ["ours alone", () => undefined, [callIdentity(ADA, "ADA1")]],
    ["ours and Bob's, oldest first", (at) => at([ourMembership(BOB, "B1", { created: NOW - 5_000, now: NOW - 5_000, lifetime: 4 * HOUR })]),
      [callIdentity(BOB, "B1"), callIdentity(ADA, "ADA1")]],
    ["ours and an expired one of Bob's", (at) => at([ourMembership(BOB, "B1", { created: NOW - 5 * HOUR, now: NOW - 5 * HOUR, lifetime: 4 * HOUR })]),
      [callIdentity(ADA, "ADA1")]],
    ["ours and one of someone who left the room", (at) => at([ourMembership(CAROL, "C1", { created: NOW, now: NOW, lifetime: 4 * HOUR })]),
      [callIdentity(ADA, "ADA1")]],
    ["ours emptied", (at) => at([stateEvent(CALL_MEMBER_EVENT, `_${ADA}_ADA1`, ADA, {})]), []],
  ])("the library's session for the room and ours list the same devices: %s", async (_what, change, identities) => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(NOW);
    const client = createClient({ baseUrl: "https://matrix.example.org", userId: ADA, deviceId: "ADA1", accessToken: "t" });
    const room = roomOf(client, ADA);
    room.currentState.setStateEvents([ourMembership(ADA, "ADA1", { created: NOW, now: NOW, lifetime: 4 * HOUR })]);
    change((e) => room.currentState.setStateEvents(e));
    const theirs = await MatrixRTCSession.sessionMembershipsForSlot(room, SLOT);
    expect(theirs.map((m) => m.rtcBackendIdentity)).toEqual(identities);
    expect(callMemberships(room).map((m) => m.identity).sort()).toEqual([...identities].sort());
  });
});

// Ada's program: her client and room, her call's keys with the messages they send, and what
// reaches her program's key ring.
function adasCall() {
  const client = createClient({ baseUrl: "https://matrix.example.org", userId: ADA, deviceId: "ADA1", accessToken: "t" });
  const room = roomOf(client, ADA);
  const sent: { type: string; to: string[]; content: Record<string, unknown> }[] = [];
  const crypto = {
    getUserDeviceInfo: async () => ({ get: () => ({ has: () => true }) }),
    encryptToDeviceMessages: async (type: string, devices: { userId: string; deviceId: string }[], content: Record<string, unknown>) => {
      sent.push({ type, to: devices.map((d) => callIdentity(d.userId, d.deviceId)), content });
      return { eventType: "m.room.encrypted", batch: [] };
    },
  };
  vi.spyOn(client, "getCrypto").mockReturnValue(crypto as never);
  vi.spyOn(client, "queueToDevice").mockResolvedValue(undefined);
  const ring: Record<string, unknown>[] = [];
  window.__ZORV__ = {
    async invoke(name, args) {
      if (name === "call_set_key") ring.push(args as Record<string, unknown>);
      return null;
    },
    listen: () => () => undefined,
  };
  const keys = new CallKeys(client, room);
  const own: [number, number[]][] = [];
  // As the call page does: every key of the call goes to the program.
  const media = new NativeRoom({ name: "w/call-1-1", encrypted: true, microphone: { noiseSuppression: true, autoGainControl: true, bitrate: 64000, device: null },
    camera: null, speakers: null, inputVolume: null });
  keys.onKey((identity, index, key) => {
    if (identity === callIdentity(ADA, "ADA1")) own.push([index, [...key]]);
    void media.setKey(identity, index, key);
  });
  const set = (...e: MatrixEvent[]) => room.currentState.setStateEvents(e);
  const joined = (userId: string, deviceId: string) => set(ourMembership(userId, deviceId, { created: Date.now(), now: Date.now(), lifetime: 4 * HOUR }));
  // A message as the decryption hands it over: its real sender and device, or in the clear.
  const receive = (type: string, content: Record<string, unknown>, sender = BOB, senderDevice: string | null = "B1") =>
    client.emit(ClientEvent.ReceivedToDeviceMessage, {
      message: { type, sender, content },
      encryptionInfo: senderDevice === null ? null : { sender, senderDevice, senderCurve25519KeyBase64: "k", senderVerified: false },
    } as never);
  return { client, room, keys, sent, own, ring, set, joined, receive };
}

// Bob's side as the library runs it: its transport, and the keys it emits.
function bobsTransport(client: unknown, roomId = ROOM) {
  const statistics = { counters: { roomEventEncryptionKeysSent: 0, roomEventEncryptionKeysReceived: 0 }, totals: { roomEventEncryptionKeysReceivedTotalAge: 0 } };
  const transport = new ToDeviceKeyTransport({ userId: BOB, deviceId: "B1", memberId: callIdentity(BOB, "B1") }, roomId, client as never, statistics);
  const received: [{ userId: string; deviceId: string; memberId: string }, string, number][] = [];
  transport.on(KeyTransportEvents.ReceivedKeys, (member, key, index) => received.push([member, key, index]));
  return { transport, received };
}

describe("our key messages, as the library's transport takes them", () => {
  it.each<[string, (call: ReturnType<typeof adasCall>) => Promise<void>]>([
    ["the key made at the join", async () => undefined],
    ["the next key, made when someone left", async (call) => {
      call.set(stateEvent(CALL_MEMBER_EVENT, `_${CAROL}_C1`, CAROL, {}));
      call.set(roomMember(CAROL));
      call.joined(CAROL, "C1");
      call.keys.membersChanged();
      await vi.advanceTimersByTimeAsync(0);
      call.set(stateEvent(CALL_MEMBER_EVENT, `_${CAROL}_C1`, CAROL, {}));
      call.keys.membersChanged();
      await vi.advanceTimersByTimeAsync(KEY_USE_DELAY_MS);
    }],
  ])("%s: its key and index, under our identity", async (_what, then) => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
    const call = adasCall();
    call.joined(BOB, "B1");
    call.keys.start();
    await vi.advanceTimersByTimeAsync(0);
    await then(call);
    const [index, key] = call.own.at(-1)!;
    const message = call.sent.filter((m) => m.to.includes(callIdentity(BOB, "B1"))).at(-1)!;
    expect(message.type).toBe(KEYS_EVENT);
    const bob = createClient({ baseUrl: "https://matrix.example.org", userId: BOB, deviceId: "B1", accessToken: "t" });
    const { transport, received } = bobsTransport(bob);
    transport.start();
    bob.emit(ClientEvent.ToDeviceEvent, new MatrixEvent({ type: message.type, sender: ADA, content: message.content }));
    expect(received).toEqual([[{ userId: ADA, deviceId: "ADA1", memberId: callIdentity(ADA, "ADA1") }, toBase64(key), index]]);
    transport.stop();
    call.keys.dispose();
  });
});

describe("the library's key messages, as we take them", () => {
  // What Bob's transport sends Ada, and the content it sent.
  async function fromBob({ roomId = ROOM, key = [...Array(16).keys()], index = 0 } = {}) {
    const wire: { type: string; targets: { userId: string; deviceId: string }[]; content: Record<string, unknown> }[] = [];
    const client = {
      on: () => undefined,
      off: () => undefined,
      encryptAndSendToDevice: async (type: string, targets: { userId: string; deviceId: string }[], content: Record<string, unknown>) => {
        wire.push({ type, targets, content });
      },
    };
    const { transport } = bobsTransport(client, roomId);
    await transport.sendKey(toBase64(key), index, [{ userId: ADA, deviceId: "ADA1" }, { userId: BOB, deviceId: "B1" }] as never);
    expect(wire.map((w) => w.targets)).toEqual([[{ userId: ADA, deviceId: "ADA1" }]]);
    return wire[0];
  }

  it.each<[string, number[], number]>([
    ["a key of 16 bytes at index 0", [...Array(16).keys()], 0],
    ["a key of 32 bytes at index 255", [...Array(32).keys()].map((b) => 255 - b), 255],
    ["a key of 16 bytes at index 7", Array(16).fill(0xab), 7],
  ])("%s reaches the program's key ring under the sender's media identity", async (_what, key, index) => {
    const call = adasCall();
    call.joined(BOB, "B1");
    const { type, content } = await fromBob({ key, index });
    call.receive(type, content);
    await vi.waitFor(() => expect(call.ring).toHaveLength(1));
    expect(call.ring).toEqual([{ identity: callIdentity(BOB, "B1"), index, key: hex(key) }]);
    call.keys.dispose();
  });

  it.each<[string, (content: Record<string, unknown>) => Record<string, unknown>, { senderDevice?: string | null; roomId?: string }]>([
    ["sent in the clear", (c) => c, { senderDevice: null }],
    ["of another room", (c) => c, { roomId: "!other:example.org" }],
    ["from another device than it claims", (c) => c, { senderDevice: "B2" }],
    ["without its member", ({ member: _member, ...c }) => c, {}],
    ["without keys", ({ keys: _keys, ...c }) => c, {}],
    ["with the index as text", (c) => ({ ...c, keys: { ...(c.keys as object), index: "0" } }), {}],
    ["with a key that is not base64", (c) => ({ ...c, keys: { ...(c.keys as object), key: "!!!" } }), {}],
    ["with a key of 8 bytes", (c) => ({ ...c, keys: { ...(c.keys as object), key: toBase64([...Array(8).keys()]) } }), {}],
    ["of another call in the room", (c) => ({ ...c, session: { ...(c.session as object), call_id: "another" } }), {}],
    ["of another application", (c) => ({ ...c, session: { ...(c.session as object), application: "m.game" } }), {}],
  ])("refuses one %s", async (_what, change, { senderDevice = "B1", roomId = ROOM }) => {
    const call = adasCall();
    call.joined(BOB, "B1");
    const { type, content } = await fromBob({ roomId });
    call.receive(type, change(content), BOB, senderDevice);
    call.keys.membersChanged();
    // A well-formed one after it is taken: nothing was merely late.
    call.receive(type, (await fromBob({ index: 9 })).content);
    await vi.waitFor(() => expect(call.ring).toHaveLength(1));
    expect(call.ring.map((k) => k.index)).toEqual([9]);
    call.keys.dispose();
  });

  it.each<[string, (call: ReturnType<typeof adasCall>) => void]>([
    ["whose membership never comes", () => undefined],
    ["whose membership was emptied", (call) => call.set(stateEvent(CALL_MEMBER_EVENT, `_${BOB}_B1`, BOB, {}))],
    ["who is not in the room", (call) => call.set(roomMember(BOB, "leave"), ourMembership(BOB, "B1", { created: Date.now(), now: Date.now(), lifetime: 4 * HOUR }))],
  ])("takes nothing from a device %s", async (_what, arrange) => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(NOW);
    const call = adasCall();
    arrange(call);
    const { type, content } = await fromBob();
    call.receive(type, content);
    call.keys.membersChanged();
    // The wait for a membership is bounded: past it, a membership that comes takes no old key.
    vi.setSystemTime(NOW + WAITING_MS + 1);
    call.set(roomMember(BOB));
    call.joined(BOB, "B1");
    call.keys.membersChanged();
    await Promise.resolve();
    expect(call.ring).toEqual([]);
    call.keys.dispose();
  });
});
