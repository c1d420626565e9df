// The call in a Matrix room on the SDK's own rooms and events: which memberships count, where
// this device stands, the token service's well-known file, the membership's refusal, and which
// media keys are taken.
import { ClientEvent, createClient, MatrixEvent, Room, type MatrixClient } from "matrix-js-sdk";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CallKeys, KEYS_EVENT } from "../../src/client/callKeys";
import { CALL_MEMBER_EVENT, callMemberships, callStanding, MEMBERSHIP_LIFETIME_MS, putMembership, tokenService } from "../../src/client/matrixCall";

const ROOM = "!room:example.org";
const ADA = "@ada:example.org";
const BOB = "@bob:example.org";
const CAROL = "@carol:example.org";
const NOW = 1_800_000_000_000;

let events = 0;
function stateEvent(type: string, stateKey: string, sender: string, content: Record<string, unknown>, ts = NOW): MatrixEvent {
  events += 1;
  return new MatrixEvent({ type, state_key: stateKey, sender, content, event_id: `$e${events}`, room_id: ROOM, origin_server_ts: ts });
}
const roomMember = (userId: string, membership = "join") => stateEvent("m.room.member", userId, userId, { membership });
const callMember = (sender: string, deviceId: string, content: Record<string, unknown> = {}, { stateKey = `_${sender}_${deviceId}`, ts = NOW } = {}) =>
  stateEvent(CALL_MEMBER_EVENT, stateKey, sender, { application: "m.call", call_id: "", device_id: deviceId, created_ts: NOW - 1000, expires: MEMBERSHIP_LIFETIME_MS, ...content }, ts);

function world(deviceId = "ADA1"): { client: MatrixClient; room: Room; set: (...e: MatrixEvent[]) => void } {
  const client = createClient({ baseUrl: "https://matrix.example.org", userId: ADA, deviceId, accessToken: "token" });
  const room = new Room(ROOM, client, ADA);
  const set = (...e: MatrixEvent[]) => room.currentState.setStateEvents(e);
  set(roomMember(ADA), roomMember(BOB), roomMember(CAROL, "leave"));
  return { client, room, set };
}

afterEach(() => vi.unstubAllGlobals());

describe("call memberships", () => {
  it.each<[string, MatrixEvent, boolean]>([
    ["a device of a joined member, in time", callMember(BOB, "B1"), true],
    ["a state key that is not the sender's", callMember(BOB, "B1", {}, { stateKey: `_${ADA}_B1` }), false],
    ["a state key of another device of the sender", callMember(BOB, "B1", {}, { stateKey: `_${BOB}_B2` }), false],
    ["an expired membership", callMember(BOB, "B1", { created_ts: NOW - MEMBERSHIP_LIFETIME_MS - 1 }), false],
    ["a short lifetime that ended", callMember(BOB, "B1", { created_ts: NOW - 2000, expires: 1000 }), false],
    ["no created_ts: the event's own time, in time", callMember(BOB, "B1", { created_ts: undefined }, { ts: NOW - 1000 }), true],
    ["no created_ts: the event's own time, expired", callMember(BOB, "B1", { created_ts: undefined }, { ts: NOW - MEMBERSHIP_LIFETIME_MS - 1 }), false],
    ["a sender who left the room", callMember(CAROL, "C1"), false],
    ["a sender never in the room", callMember("@dave:example.org", "D1"), false],
    ["another application", callMember(BOB, "B1", { application: "m.game" }), false],
    ["an emptied membership", stateEvent(CALL_MEMBER_EVENT, `_${BOB}_B1`, BOB, {}), false],
  ])("%s", (_what, event, counts) => {
    const { room, set } = world();
    set(event);
    expect(callMemberships(room, NOW)).toEqual(counts ? [{ userId: BOB, deviceId: "B1", identity: `${BOB}:B1` }] : []);
  });

  it("this device is in the call, beside others, or alone; another device of the same account is someone else", () => {
    const { room, set } = world();
    expect(callStanding(room, ADA, "ADA1", NOW)).toBe("none");
    set(callMember(ADA, "ADA2"));
    expect(callStanding(room, ADA, "ADA1", NOW)).toBe("others");
    set(callMember(ADA, "ADA1"));
    expect(callStanding(room, ADA, "ADA1", NOW)).toBe("in");
    set(stateEvent(CALL_MEMBER_EVENT, `_${ADA}_ADA2`, ADA, {}), stateEvent(CALL_MEMBER_EVENT, `_${ADA}_ADA1`, ADA, {}));
    expect(callStanding(room, ADA, "ADA1", NOW)).toBe("none");
  });
});

describe("the token service", () => {
  const focus = (url: string, type = "livekit") => ({ "org.matrix.msc4143.rtc_foci": [{ type, livekit_service_url: url }] });
  // Answers by the well-known file's address: a JSON body, a status, or a network failure.
  function wellKnown(answers: Record<string, unknown>) {
    const asked: string[] = [];
    vi.stubGlobal("fetch", async (url: URL | string) => {
      const at = String(url);
      asked.push(at);
      const answer = answers[at];
      if (answer === undefined) throw new TypeError("Failed to fetch");
      if (typeof answer === "number") return new Response("no", { status: answer });
      return new Response(JSON.stringify(answer), { headers: { "Content-Type": "application/json" } });
    });
    return asked;
  }
  const AT_NAME = "https://example.org/.well-known/matrix/client";
  const AT_BASE = "https://matrix.example.org/.well-known/matrix/client";

  it.each<[string, Record<string, unknown>, string | null]>([
    ["the server name's file first", { [AT_NAME]: focus("https://rtc.example.org/livekit/jwt/"), [AT_BASE]: focus("https://other.example") }, "https://rtc.example.org/livekit/jwt"],
    ["the homeserver's own file when the server name cannot be reached", { [AT_BASE]: focus("https://rtc.example.org") }, "https://rtc.example.org"],
    ["the homeserver's own file when the server name's is missing", { [AT_NAME]: 404, [AT_BASE]: focus("https://rtc.example.org") }, "https://rtc.example.org"],
    ["the homeserver's own file when the server name's names no livekit focus", { [AT_NAME]: focus("https://x.example", "nextcloud"), [AT_BASE]: focus("https://rtc.example.org") }, "https://rtc.example.org"],
    ["no service when neither names one", { [AT_NAME]: {}, [AT_BASE]: focus("ftp://rtc.example.org") }, null],
  ])("%s", async (_what, answers, service) => {
    const asked = wellKnown(answers);
    expect(await tokenService(world().client)).toBe(service);
    expect(asked[0]).toBe(AT_NAME);
  });
});

describe("the membership", () => {
  it.each<[number, unknown, RegExp]>([
    [403, { errcode: "M_FORBIDDEN", error: "user_level (0) < send_level (50)" },
      /^this room does not let you take part in its calls; its admins can allow it \(the server says: user_level \(0\) < send_level \(50\)\)$/],
    [403, null, /^this room does not let you take part in its calls; its admins can allow it$/],
    [500, { errcode: "M_UNKNOWN", error: "database locked" }, /^the server refused the call membership \(500: database locked\)$/],
  ])("a refusal %i says why", async (status, body, text) => {
    const sent: { url: string; init: RequestInit }[] = [];
    vi.stubGlobal("fetch", async (url: URL, init: RequestInit) => {
      sent.push({ url: String(url), init });
      return new Response(body === null ? "" : JSON.stringify(body), { status });
    });
    await expect(putMembership(world().client, ROOM, { application: "m.call" })).rejects.toThrow(text);
    expect(sent.map((s) => [s.url, s.init.method, s.init.keepalive])).toEqual([
      [`https://matrix.example.org/_matrix/client/v3/rooms/${encodeURIComponent(ROOM)}/state/${CALL_MEMBER_EVENT}/${encodeURIComponent(`_${ADA}_ADA1`)}`, "PUT", true],
    ]);
  });
});

describe("media keys", () => {
  const KEY = "AAECAwQFBgcICQoLDA0ODw"; // 0..15, unpadded
  // The content claims device B1; the decryption names the device it really came from.
  const keyMessage = (content: Record<string, unknown>, sender = BOB, senderDevice: string | null = "B1", encrypted = true) => ({
    message: { type: KEYS_EVENT, sender, content: { room_id: ROOM, call_id: "", device_id: "B1", keys: { index: 0, key: KEY }, sent_ts: NOW, ...content } },
    encryptionInfo: encrypted ? { sender, senderDevice: senderDevice ?? undefined, senderCurve25519KeyBase64: "k", senderVerified: false } : null,
  });

  function listening() {
    const { client, room, set } = world();
    const keys = new CallKeys(client, room);
    const got: [string, number, number[]][] = [];
    keys.onKey((identity, index, key) => got.push([identity, index, [...key]]));
    const receive = (m: ReturnType<typeof keyMessage>) => client.emit(ClientEvent.ReceivedToDeviceMessage, m as never);
    const others = () => got.filter(([identity]) => identity !== `${ADA}:ADA1`);
    return { keys, set, receive, others, got };
  }

  it("takes an encrypted key of a device in the call", () => {
    const { set, receive, others } = listening();
    set(callMember(BOB, "B1", { created_ts: Date.now() }));
    receive(keyMessage({ keys: { index: 7, key: KEY } }));
    expect(others()).toEqual([[`${BOB}:B1`, 7, [...Array(16).keys()]]]);
  });

  it.each<[string, ReturnType<typeof keyMessage>]>([
    ["sent in the clear", keyMessage({}, BOB, "B1", false)],
    ["of another room", keyMessage({ room_id: "!other:example.org" })],
    ["from a device the decryption does not name", keyMessage({}, BOB, null)],
    ["from a device not in the call", keyMessage({}, BOB, "B2")],
    ["with a negative index", keyMessage({ keys: { index: -1, key: KEY } })],
    ["with an index past 255", keyMessage({ keys: { index: 256, key: KEY } })],
    ["with a fractional index", keyMessage({ keys: { index: 1.5, key: KEY } })],
    ["with the index as text", keyMessage({ keys: { index: "1", key: KEY } })],
    ["with a key that is not base64", keyMessage({ keys: { index: 0, key: "!!!" } })],
    ["with an empty key", keyMessage({ keys: { index: 0, key: "" } })],
    ["without keys", keyMessage({ keys: undefined })],
  ])("ignores a key %s", (_what, message) => {
    const { set, receive, others, keys } = listening();
    set(callMember(BOB, "B1", { created_ts: Date.now() }));
    receive(message);
    // B2's key would wait for a membership: it never comes while only B1 is in the call.
    keys.membersChanged();
    expect(others()).toEqual([]);
  });

  it("holds a key that came before its sender's membership until the membership is there", () => {
    const { set, receive, others, keys } = listening();
    receive(keyMessage({ keys: { index: 3, key: KEY } }));
    keys.membersChanged();
    expect(others()).toEqual([]);
    set(callMember(BOB, "B1", { created_ts: Date.now() }));
    keys.membersChanged();
    expect(others()).toEqual([[`${BOB}:B1`, 3, [...Array(16).keys()]]]);
    keys.membersChanged();
    expect(others()).toHaveLength(1);
  });

  it("makes its own key at the start and a new one with the next index when a member leaves", () => {
    const { set, keys, got } = listening();
    set(callMember(BOB, "B1", { created_ts: Date.now() }));
    keys.start();
    set(stateEvent(CALL_MEMBER_EVENT, `_${BOB}_B1`, BOB, {}));
    keys.membersChanged();
    const own = got.filter(([identity]) => identity === `${ADA}:ADA1`);
    expect(own.map(([, index, key]) => [index, key.length])).toEqual([[0, 16], [1, 16]]);
    expect(own[0][2]).not.toEqual(own[1][2]);
    keys.dispose();
  });
});
