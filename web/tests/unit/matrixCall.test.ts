// The call in a Matrix room on the SDK's own rooms and events: which memberships count, where
// this device stands, where the call meets, the token service's well-known file and answers
// within their limits, the membership's refusal, and which media keys are taken.
import { ClientEvent, createClient, MatrixEvent, Room, type MatrixClient } from "matrix-js-sdk";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { startCryptoBesideSync } from "../../src/client/cryptoBeside";
import { CallKeys, KEY_USE_DELAY_MS, KEYS_EVENT, MOST_WAITING, OLD_KEYS_EVENT, WAITING_MS } from "../../src/client/callKeys";
import { focusOfOldest, roomCredentials, tokenService } from "../../src/client/callFocus";
import { ANSWER_LIMIT_MS } from "../../src/client/limitedFetch";
import { CALL_MEMBER_EVENT, callMemberships, callStanding, MEMBERSHIP_LIFETIME_MS, type CallMembership } from "../../src/client/matrixCall";

const ROOM = "!room:example.org";
const ADA = "@ada:example.org";
const BOB = "@bob:example.org";
const CAROL = "@carol:example.org";
const DAVE = "@dave:example.org";
const NOW = 1_800_000_000_000;
const DAY = 24 * 60 * 60 * 1000;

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
    ["an endless lifetime, sent less than a day ago", callMember(BOB, "B1", { created_ts: NOW - DAY + 1000, expires: Number.MAX_VALUE }, { ts: NOW - DAY + 1000 }), true],
    ["an endless lifetime, sent a day ago", callMember(BOB, "B1", { created_ts: NOW - DAY - 1, expires: Number.MAX_VALUE }, { ts: NOW - DAY - 1 }), false],
    ["a lifetime beyond a day, from a creation in the future", callMember(BOB, "B1", { created_ts: NOW + DAY, expires: 10 * DAY }, { ts: NOW - DAY - 1 }), false],
    ["renewed: joined two days ago, its last renewal sent a minute ago", callMember(BOB, "B1", { created_ts: NOW - 2 * DAY, expires: 2 * DAY + MEMBERSHIP_LIFETIME_MS }, { ts: NOW - 60_000 }), true],
    ["renewed once, that renewal run out", callMember(BOB, "B1", { created_ts: NOW - 2 * MEMBERSHIP_LIFETIME_MS - 1, expires: 2 * MEMBERSHIP_LIFETIME_MS }, { ts: NOW - MEMBERSHIP_LIFETIME_MS }), false],
    ["a lifetime that is not a number: the default", callMember(BOB, "B1", { created_ts: NOW - 1000, expires: "forever" }), true],
  ])("%s", (_what, event, counts) => {
    const { room, set } = world();
    set(event);
    expect(callMemberships(room, NOW).map((m) => m.identity)).toEqual(counts ? [`${BOB}:B1`] : []);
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
  // Answers by the well-known file's address: a JSON body, a status, a network failure, or
  // "never" for a server that takes the request and never answers.
  function wellKnown(answers: Record<string, unknown>) {
    const asked: string[] = [];
    vi.stubGlobal("fetch", async (url: URL | string) => {
      const at = String(url);
      asked.push(at);
      const answer = answers[at];
      if (answer === undefined) throw new TypeError("Failed to fetch");
      if (answer === "never") return new Promise(() => undefined);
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
    ["no service over plain http", { [AT_NAME]: focus("http://rtc.example.org"), [AT_BASE]: focus("http://127.0.0.1:8080") }, null],
  ])("%s", async (_what, answers, service) => {
    const asked = wellKnown(answers);
    expect(await tokenService(world().client)).toBe(service);
    expect(asked[0]).toBe(AT_NAME);
  });

  it("takes loopback http only where tests ask for it", async () => {
    const kept = new Map<string, string>();
    vi.stubGlobal("localStorage", { getItem: (key: string) => kept.get(key) ?? null });
    wellKnown({ [AT_BASE]: focus("http://127.0.0.1:8080/jwt") });
    expect(await tokenService(world().client)).toBe(null);
    kept.set("zorv.loopbackTokenService", "on");
    expect(await tokenService(world().client)).toBe("http://127.0.0.1:8080/jwt");
    wellKnown({ [AT_BASE]: focus("http://rtc.example.org/jwt") });
    expect(await tokenService(world().client)).toBe(null);
  });

  it("gives up on a well-known file that never answers within the limit, with its text", async () => {
    vi.useFakeTimers();
    try {
      wellKnown({ [AT_NAME]: "never", [AT_BASE]: "never" });
      let outcome: unknown = null;
      void tokenService(world().client).then((service) => (outcome = service), (error: Error) => (outcome = error.message));
      await vi.advanceTimersByTimeAsync(ANSWER_LIMIT_MS - 1);
      expect(outcome).toBe(null);
      await vi.advanceTimersByTimeAsync(1);
      expect(outcome).toBe("the server's well-known file did not answer within 10 s");
    } finally {
      vi.useRealTimers();
    }
  });

  it("uses the homeserver's file while the server name's never answers, without waiting for it", async () => {
    vi.useFakeTimers();
    try {
      wellKnown({ [AT_NAME]: "never", [AT_BASE]: focus("https://rtc.example.org") });
      const found = tokenService(world().client);
      await vi.advanceTimersByTimeAsync(ANSWER_LIMIT_MS);
      expect(await found).toBe("https://rtc.example.org");
    } finally {
      vi.useRealTimers();
    }
  });

  // An answer of `total` bytes in 64 KiB pieces, counting the pieces read.
  function endless(total: number, declare: boolean) {
    const piece = new Uint8Array(64 * 1024).fill(0x20);
    let sent = 0;
    const body = new ReadableStream<Uint8Array>({
      pull(controller) {
        if (sent >= total) return controller.close();
        sent += piece.length;
        controller.enqueue(piece);
      },
    }, { highWaterMark: 0 });
    const headers: Record<string, string> = { "Content-Type": "application/json" };
    if (declare) headers["Content-Length"] = String(total);
    return { response: new Response(body, { headers }), read: () => sent };
  }

  it.each([["declared", true], ["undeclared", false]] as const)("refuses a 50 MB %s answer without reading it whole", async (_what, declare) => {
    const answer = endless(50 * 1024 * 1024, declare);
    vi.stubGlobal("fetch", async () => answer.response);
    await expect(tokenService(world().client)).rejects.toThrow("the server's well-known file sent an answer larger than 64 KiB");
    expect(answer.read()).toBeLessThanOrEqual(3 * 64 * 1024);
  });
});

describe("where the call meets", () => {
  const member = (identity: string, created: number, services: string[]): CallMembership =>
    ({ userId: identity.split(":")[0], deviceId: "D", identity, created, end: NOW + 1000, services });
  it.each<[string, CallMembership[], string | null]>([
    ["nobody in the call: our own server's", [], null],
    ["the oldest membership's service", [member("@b:x:B", NOW - 10, ["https://b.example/jwt"]), member("@a:x:A", NOW - 20, ["https://a.example/jwt/"])], "https://a.example/jwt"],
    ["its first usable one", [member("@a:x:A", NOW - 20, ["ftp://a.example", "https://a2.example"])], "https://a2.example"],
    ["the next oldest when the oldest names only plain http", [member("@a:x:A", NOW - 20, ["http://a.example"]), member("@b:x:B", NOW - 10, ["https://b.example"])], "https://b.example"],
    ["the next oldest when the oldest names nothing", [member("@a:x:A", NOW - 20, []), member("@b:x:B", NOW - 10, ["https://b.example"])], "https://b.example"],
    ["nothing usable: our own server's", [member("@a:x:A", NOW - 20, ["http://a.example", "not a url"])], null],
    ["the same age: the identity decides", [member("@b:x:B", NOW, ["https://b.example"]), member("@a:x:A", NOW, ["https://a.example"])], "https://a.example"],
  ])("%s", (_what, others, service) => {
    expect(focusOfOldest(others, false)).toBe(service);
  });

  it("reads a membership's services from its livekit foci only", () => {
    const { room, set } = world();
    set(callMember(BOB, "B1", { foci_preferred: [{ type: "nextcloud", livekit_service_url: "https://n.example" }, { type: "livekit", livekit_service_url: "https://b.example" }, { type: "livekit" }] }));
    expect(callMemberships(room, NOW).map((m) => m.services)).toEqual([["https://b.example"]]);
  });

  // The token service's answer for a room token naming `tokenRoom`.
  const jwt = (claims: unknown) => `e30.${btoa(JSON.stringify(claims)).replace(/=+$/, "").replace(/\+/g, "-").replace(/\//g, "_")}.sig`;
  function tokenServiceAnswers(answer: Response | "never") {
    const posted: unknown[] = [];
    vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
      posted.push([url, JSON.parse(String(init.body))]);
      return answer === "never" ? new Promise(() => undefined) : answer;
    });
    const { client } = world();
    vi.spyOn(client, "getOpenIdToken").mockResolvedValue({ access_token: "o", token_type: "Bearer", matrix_server_name: "example.org", expires_in: 3600 });
    return { client, posted };
  }
  const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });

  it.each<[string, Response, string | null]>([
    ["a token for the room asked for", json({ url: "wss://sfu.example", jwt: jwt({ video: { room: ROOM } }) }), null],
    ["a token for another room", json({ url: "wss://sfu.example", jwt: jwt({ video: { room: "!other:example.org" } }) }), "the call's token service gave a token for another room"],
    ["a token naming no room", json({ url: "wss://sfu.example", jwt: jwt({ sub: "x" }) }), "the call's token service gave a token for another room"],
    ["a token that cannot be read", json({ url: "wss://sfu.example", jwt: "not a token" }), "the call's token service gave a token for another room"],
    ["no media server", json({ jwt: jwt({ video: { room: ROOM } }) }), "the call's token service gave no media server"],
    ["a refusal", json({ errcode: "M_FORBIDDEN" }, 403), "the call's token service refused (403)"],
  ])("room credentials: %s", async (_what, answer, refusal) => {
    const { client, posted } = tokenServiceAnswers(answer);
    const got = roomCredentials(client, ROOM, "https://rtc.example.org/jwt");
    if (refusal) await expect(got).rejects.toThrow(refusal);
    else expect(await got).toEqual({ url: "wss://sfu.example", token: jwt({ video: { room: ROOM } }) });
    expect(posted).toEqual([["https://rtc.example.org/jwt/sfu/get", { room: ROOM, openid_token: expect.objectContaining({ access_token: "o" }), device_id: "ADA1" }]]);
  });

  it("gives up on a token service that never answers within the limit", async () => {
    vi.useFakeTimers();
    try {
      const { client } = tokenServiceAnswers("never");
      const got = roomCredentials(client, ROOM, "https://rtc.example.org/jwt");
      const failed = expect(got).rejects.toThrow("the call's token service did not answer within 10 s");
      await vi.advanceTimersByTimeAsync(ANSWER_LIMIT_MS);
      await failed;
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("media keys", () => {
  const KEY = "AAECAwQFBgcICQoLDA0ODw"; // 0..15, unpadded
  // The bytes 0..n-1, unpadded.
  const base64 = (n: number) => btoa(String.fromCharCode(...Array(n).keys())).replace(/=+$/, "");
  // The content claims the device the decryption names (B1 when it names none); `content`
  // replaces its fields. The convention's form, or with `old` the last version's.
  const keyMessage = (content: Record<string, unknown>, sender = BOB, senderDevice: string | null = "B1", encrypted = true, old = false) => {
    const claimed = senderDevice ?? "B1";
    const base = old
      ? { room_id: ROOM, call_id: "", device_id: claimed, keys: { index: 0, key: KEY }, sent_ts: NOW }
      : { keys: { index: 0, key: KEY }, member: { id: `${sender}:${claimed}`, claimed_device_id: claimed }, room_id: ROOM,
        session: { application: "m.call", call_id: "", scope: "m.room" }, sent_ts: NOW };
    return {
      message: { type: old ? OLD_KEYS_EVENT : KEYS_EVENT, sender, content: { ...base, ...content } },
      encryptionInfo: encrypted ? { sender, senderDevice: senderDevice ?? undefined, senderCurve25519KeyBase64: "k", senderVerified: false } : null,
    };
  };
  const oldKeyMessage = (content: Record<string, unknown>, sender = BOB, senderDevice: string | null = "B1", encrypted = true) =>
    keyMessage(content, sender, senderDevice, encrypted, true);

  function listening() {
    const { client, room, set } = world();
    const keys = new CallKeys(client, room);
    const got: [string, number, number[]][] = [];
    keys.onKey((identity, index, key) => got.push([identity, index, [...key]]));
    const receive = (m: ReturnType<typeof keyMessage>) => client.emit(ClientEvent.ReceivedToDeviceMessage, m as never);
    const others = () => got.filter(([identity]) => identity !== `${ADA}:ADA1`);
    return { keys, set, receive, others, got };
  }

  it.each<[string, number, typeof keyMessage]>([
    ["the convention's form", 16, keyMessage], ["the convention's form", 32, keyMessage], ["the convention's form", 64, keyMessage],
    ["the last version's form", 16, oldKeyMessage], ["the last version's form", 32, oldKeyMessage],
    ["the convention's form without its session", 16, (c) => keyMessage({ ...c, session: undefined })],
  ])("takes an encrypted key in %s, of %i bytes, of a device in the call", (_what, bytes, message) => {
    const { set, receive, others } = listening();
    set(callMember(BOB, "B1", { created_ts: Date.now() }));
    receive(message({ keys: { index: 7, key: base64(bytes) } }));
    expect(others()).toEqual([[`${BOB}:B1`, 7, [...Array(bytes).keys()]]]);
  });

  it.each<[string, ReturnType<typeof keyMessage>]>([
    ["sent in the clear", keyMessage({}, BOB, "B1", false)],
    ["of another room", keyMessage({ room_id: "!other:example.org" })],
    ["from a device the decryption does not name", keyMessage({}, BOB, null)],
    ["from a device not in the call", keyMessage({}, BOB, "B2")],
    ["claiming another device than the one it came from", keyMessage({ member: { id: `${BOB}:B1`, claimed_device_id: "B1" } }, BOB, "B2")],
    ["without its member", keyMessage({ member: undefined })],
    ["of another call in the room", keyMessage({ session: { application: "m.call", call_id: "other", scope: "m.room" } })],
    ["of another application", keyMessage({ session: { application: "m.game", call_id: "", scope: "m.room" } })],
    ["of another scope", keyMessage({ session: { application: "m.call", call_id: "", scope: "m.user" } })],
    ["with a session that is no object", keyMessage({ session: "m.call" })],
    ["in the last version's form, sent in the clear", oldKeyMessage({}, BOB, "B1", false)],
    ["in the last version's form, of another room", oldKeyMessage({ room_id: "!other:example.org" })],
    ["in the last version's form, claiming another device", oldKeyMessage({ device_id: "B1" }, BOB, "B2")],
    ["of another type", { ...keyMessage({}), message: { ...keyMessage({}).message, type: "m.call.encryption_keys" } }],
    ["with a negative index", keyMessage({ keys: { index: -1, key: KEY } })],
    ["with an index past 255", keyMessage({ keys: { index: 256, key: KEY } })],
    ["with a fractional index", keyMessage({ keys: { index: 1.5, key: KEY } })],
    ["with the index as text", keyMessage({ keys: { index: "1", key: KEY } })],
    ["with a key that is not base64", keyMessage({ keys: { index: 0, key: "!!!" } })],
    ["with an empty key", keyMessage({ keys: { index: 0, key: "" } })],
    ["of 8 bytes", keyMessage({ keys: { index: 0, key: base64(8) } })],
    ["of 100 bytes", keyMessage({ keys: { index: 0, key: base64(100) } })],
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

  describe("our own", () => {
    beforeEach(() => {
      vi.useFakeTimers();
      vi.setSystemTime(NOW);
    });
    afterEach(() => vi.useRealTimers());

    // A call whose key messages are recorded as [to identities, index, key], with Bob, Carol and
    // Dave in the room, begun with Bob and Dave in the call.
    // With `lateCrypto`, the client's crypto comes up beside its sync, once `cryptoUp()` is called.
    async function inCall({ lateCrypto = false } = {}) {
      const { client, room, set } = world();
      const sent: [string[], number, string][] = [];
      // Each message's type and addressees, in the order sent.
      const forms: [string, string[]][] = [];
      // Every device is known to its account, except those named "FAKE…".
      const devices = { get: () => ({ has: (deviceId: string) => !deviceId.startsWith("FAKE") }) };
      const crypto = {
        getUserDeviceInfo: async () => devices,
        encryptToDeviceMessages: async (type: string, devices: { userId: string; deviceId: string }[], payload: unknown) => {
          forms.push([type, devices.map((d) => `${d.userId}:${d.deviceId}`)]);
          return { eventType: "m.room.encrypted", batch: devices.map((d) => ({ ...d, payload })) };
        },
      };
      let up = !lateCrypto;
      let cryptoUp = () => undefined as void;
      vi.spyOn(client, "getCrypto").mockImplementation(() => (up ? (crypto as never) : undefined));
      if (lateCrypto)
        startCryptoBesideSync(client, () => new Promise<void>((resolve) => (cryptoUp = () => ((up = true), resolve()))));
      vi.spyOn(client, "queueToDevice").mockImplementation(async (batch) => {
        const { keys } = batch.batch[0].payload as unknown as { keys: { index: number; key: string } };
        sent.push([batch.batch.map((b) => `${b.userId}:${b.deviceId}`), keys.index, keys.key]);
      });
      const keys = new CallKeys(client, room);
      const own: [number, string][] = [];
      keys.onKey((identity, index, key) => identity === `${ADA}:ADA1` && own.push([index, btoa(String.fromCharCode(...key)).replace(/=+$/, "")]));
      const settle = () => vi.advanceTimersByTimeAsync(0);
      const joins = (userId: string, deviceId: string) => {
        set(callMember(userId, deviceId, { created_ts: NOW }));
        keys.membersChanged();
        return settle();
      };
      const leaves = (userId: string, deviceId: string) => {
        set(stateEvent(CALL_MEMBER_EVENT, `_${userId}_${deviceId}`, userId, {}));
        keys.membersChanged();
        return settle();
      };
      set(roomMember(CAROL), roomMember(DAVE), callMember(BOB, "B1", { created_ts: NOW }), callMember(DAVE, "D1", { created_ts: NOW }));
      keys.start();
      await settle();
      const receive = (m: ReturnType<typeof keyMessage>) => {
        client.emit(ClientEvent.ReceivedToDeviceMessage, m as never);
        return settle();
      };
      return { keys, sent, forms, own, joins, leaves, set, receive, cryptoUp: () => (cryptoUp(), settle()) };
    }

    it("a key made before the crypto is up goes out once it is, once", async () => {
      const { keys, sent, own, joins, cryptoUp } = await inCall({ lateCrypto: true });
      await joins(CAROL, "C1");
      expect(sent).toEqual([]);
      await cryptoUp();
      expect(sent).toEqual([[[`${BOB}:B1`, `${DAVE}:D1`], own[0][0], own[0][1]], [[`${CAROL}:C1`], own[0][0], own[0][1]]]);
      keys.membersChanged();
      await vi.advanceTimersByTimeAsync(0);
      expect(sent).toHaveLength(2);
      keys.dispose();
    });

    it("a new key after a departure goes to those who stay at once, and is used only a few seconds later", async () => {
      const { keys, sent, own, leaves } = await inCall();
      const [first] = own;
      expect(sent).toEqual([[[`${BOB}:B1`, `${DAVE}:D1`], first[0], first[1]]]);
      await leaves(DAVE, "D1");
      const [to, index, key] = sent[1];
      expect([to, index]).toEqual([[`${BOB}:B1`], (first[0] + 1) % 256]);
      expect(key).not.toBe(first[1]);
      expect(own).toEqual([first]);
      await vi.advanceTimersByTimeAsync(KEY_USE_DELAY_MS - 1);
      expect(own).toEqual([first]);
      await vi.advanceTimersByTimeAsync(1);
      expect(own).toEqual([first, [index, key]]);
      keys.dispose();
    });

    it("a newcomer gets the key in use at once, and the one about to be used; nothing new is made for it", async () => {
      const { keys, sent, own, joins, leaves } = await inCall();
      await leaves(DAVE, "D1");
      const coming = sent[1];
      await joins(CAROL, "C1");
      expect(sent.slice(2)).toEqual([[[`${CAROL}:C1`], own[0][0], own[0][1]], [[`${CAROL}:C1`], coming[1], coming[2]]]);
      keys.membersChanged();
      await vi.advanceTimersByTimeAsync(KEY_USE_DELAY_MS);
      expect([sent.length, own.length]).toEqual([4, 2]);
      keys.dispose();
    });

    it("a membership not renewed in time has left when it ends: a new key without it; renewed, it stays", async () => {
      const { keys, sent, joins, set } = await inCall();
      await joins(CAROL, "C1");
      set(callMember(BOB, "B1", { created_ts: NOW, expires: 10_000 }));
      set(callMember(CAROL, "C1", { created_ts: NOW, expires: 10_000 }));
      keys.membersChanged();
      await vi.advanceTimersByTimeAsync(8_000);
      // Carol's device renews hers; Bob's does not.
      set(stateEvent(CALL_MEMBER_EVENT, `_${CAROL}_C1`, CAROL, { application: "m.call", call_id: "", device_id: "C1", created_ts: NOW, expires: 20_000 }, NOW + 8_000));
      keys.membersChanged();
      expect(sent).toHaveLength(2);
      await vi.advanceTimersByTimeAsync(2_001);
      expect(sent.slice(2).map(([to]) => to.sort())).toEqual([[`${CAROL}:C1`, `${DAVE}:D1`]]);
      keys.dispose();
    });

    it("memberships of devices their account does not have get no key, and are asked about only a while later", async () => {
      const { keys, sent, joins, set } = await inCall();
      for (let d = 0; d < 50; d += 1) set(callMember(CAROL, `FAKE${d}`, { created_ts: NOW }));
      await joins(CAROL, "C1");
      expect(sent.slice(1).map(([to]) => to)).toEqual([[`${CAROL}:C1`]]);
      keys.membersChanged();
      await vi.advanceTimersByTimeAsync(0);
      expect(sent).toHaveLength(2);
      keys.dispose();
    });

    it("someone leaving while a new key is on its way: another one, once that one is in use, without them", async () => {
      const { keys, sent, own, joins, leaves } = await inCall();
      await joins(CAROL, "C1");
      await leaves(DAVE, "D1");
      await vi.advanceTimersByTimeAsync(1000);
      await leaves(CAROL, "C1");
      expect(sent.slice(1).map(([to]) => to)).toEqual([[`${CAROL}:C1`], [`${BOB}:B1`, `${CAROL}:C1`]]);
      await vi.advanceTimersByTimeAsync(KEY_USE_DELAY_MS - 1000);
      expect(own.map(([index]) => index)).toEqual([sent[0][1], sent[2][1]]);
      expect(sent[3]?.[0]).toEqual([`${BOB}:B1`]);
      await vi.advanceTimersByTimeAsync(KEY_USE_DELAY_MS);
      expect(own.map(([index]) => index)).toEqual([sent[0][1], sent[2][1], sent[3][1]]);
      keys.dispose();
    });

    it("everyone gets the convention's form; a device that sent the last version's gets ours in it too, from then on", async () => {
      const { keys, sent, forms, own, leaves, receive } = await inCall();
      expect(forms).toEqual([[KEYS_EVENT, [`${BOB}:B1`, `${DAVE}:D1`]]]);
      await receive(oldKeyMessage({}, DAVE, "D1"));
      expect(forms.slice(1)).toEqual([[KEYS_EVENT, [`${DAVE}:D1`]], [OLD_KEYS_EVENT, [`${DAVE}:D1`]]]);
      expect(sent.slice(1).map(([, index, key]) => [index, key])).toEqual([own[0], own[0]]);
      // Once is enough: another old one changes nothing.
      await receive(oldKeyMessage({ keys: { index: 1, key: KEY } }, DAVE, "D1"));
      expect(forms).toHaveLength(3);
      // The next key goes to Dave in both forms, to Bob in the convention's only.
      await leaves(CAROL, "C1");
      await receive(keyMessage({}, CAROL, "C1"));
      const [type, , payload] = [forms.length, 0, sent.length];
      await leaves(BOB, "B1");
      expect(forms.slice(type)).toEqual([[KEYS_EVENT, [`${DAVE}:D1`]], [OLD_KEYS_EVENT, [`${DAVE}:D1`]]]);
      expect(new Set(sent.slice(payload).map(([, index]) => index)).size).toBe(1);
      keys.dispose();
    });

    it("a program of the last version (as tests make one) sends and reads only the last version's form", async () => {
      vi.stubGlobal("localStorage", { getItem: (key: string) => (key === "zorv.callKeysForm" ? "old" : null), setItem: () => undefined });
      const { keys, forms, receive } = await inCall();
      expect(forms).toEqual([[OLD_KEYS_EVENT, [`${BOB}:B1`, `${DAVE}:D1`]]]);
      const got: string[] = [];
      keys.onKey((identity) => got.push(identity));
      got.length = 0;
      await receive(keyMessage({}, BOB, "B1"));
      expect(got).toEqual([]);
      await receive(oldKeyMessage({}, BOB, "B1"));
      expect(got).toEqual([`${BOB}:B1`]);
      keys.dispose();
    });
  });

  it("each new key takes the next index, from one call to the next", () => {
    const { set, keys, got } = listening();
    set(callMember(BOB, "B1", { created_ts: Date.now() }));
    keys.start();
    keys.dispose();
    const again = listening();
    again.keys.start();
    const own = [...got, ...again.got].filter(([identity]) => identity === `${ADA}:ADA1`);
    expect(own.map(([, index, key]) => [index, key.length])).toEqual([[own[0][1], 16], [(own[0][1] + 1) % 256, 16]]);
    expect(own[0][2]).not.toEqual(own[1][2]);
    again.keys.dispose();
  });

  it("keys waiting for a membership: only from members of the room, at most 16, for at most a minute", () => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
    try {
      const { set, receive, others, keys } = listening();
      // From someone not in the room: never taken, whatever comes later.
      receive(keyMessage({}, "@eve:example.org", "E1"));
      set(roomMember("@eve:example.org"), callMember("@eve:example.org", "E1"));
      keys.membersChanged();
      expect(others()).toEqual([]);
      // Seventeen devices of Bob: the first one's key is the one dropped.
      for (let d = 0; d <= MOST_WAITING; d += 1) receive(keyMessage({}, BOB, `B${d}`));
      set(callMember(BOB, "B0"), callMember(BOB, "B1"));
      keys.membersChanged();
      expect(others().map(([identity]) => identity)).toEqual([`${BOB}:B1`]);
      // A minute on, a waiting key is gone.
      vi.advanceTimersByTime(WAITING_MS + 1);
      set(callMember(BOB, "B2", { created_ts: Date.now() }));
      keys.membersChanged();
      expect(others().map(([identity]) => identity)).toEqual([`${BOB}:B1`]);
      keys.dispose();
    } finally {
      vi.useRealTimers();
    }
  });
});
