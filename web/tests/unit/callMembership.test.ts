// This device's call membership against a fake homeserver, on the fake clock: with delayed
// events the emptying is scheduled first and restarted while the device is alive, and sent at the
// leave; without them (or where the server ignores the delay) the membership is emptied by hand;
// it is renewed before its lifetime runs out; refusals say why; memberships left over from a
// program that died are emptied at the start.
import { createClient, MatrixEvent, Room, type MatrixClient } from "matrix-js-sdk";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CallMembershipKeeper, emptyStaleMemberships, keeperTimes } from "../../src/client/callMembership";
import { CALL_MEMBER_EVENT, membershipContent } from "../../src/client/matrixCall";

const ROOM = "!room:example.org";
const ADA = "@ada:example.org";
const KEY = encodeURIComponent(`_${ADA}_ADA1`);
const STATE = `/_matrix/client/v3/rooms/${encodeURIComponent(ROOM)}/state/${CALL_MEMBER_EVENT}/${KEY}`;
const LIFETIME = 20_000;

interface Server {
  // Delayed events offered; the delay parameter ignored (the event sent at once); the most delay.
  delayed?: boolean;
  ignoresDelay?: boolean;
  maxDelay?: number;
}

// The requests as short lines: "schedule 10000", "write <created> <expires>", "empty",
// "restart d1", "send d1", "cancel d1". `refuse` answers the next requests of a kind with a status.
function fakeHomeserver({ delayed = true, ignoresDelay = false, maxDelay }: Server = {}) {
  const log: string[] = [];
  const pending = new Set<string>();
  const refuse = new Map<string, number[]>();
  let next = 1;
  let nextDelay = 1;
  const answer = (status: number, body: unknown) => new Response(JSON.stringify(body), { status });
  vi.stubGlobal("fetch", async (url: URL, init: RequestInit) => {
    const body = JSON.parse(String(init.body)) as Record<string, unknown>;
    const delay = url.searchParams.get("org.matrix.msc4140.delay");
    const update = /\/delayed_events\/([^/]+)$/.exec(url.pathname);
    const line = update ? `${body.action} ${decodeURIComponent(update[1])}`
      : delay !== null ? `schedule ${delay}` : Object.keys(body).length ? `write ${body.created_ts} ${body.expires}` : "empty";
    log.push(line);
    const kind = line.split(" ")[0];
    const refused = refuse.get(kind)?.shift();
    if (refused) return answer(refused, { errcode: "M_FORBIDDEN", error: "user_level (0) < send_level (50)" });
    if (update) {
      if (!pending.has(decodeURIComponent(update[1]))) return answer(404, { errcode: "M_NOT_FOUND", error: "No such delayed event" });
      if (body.action !== "restart") pending.delete(decodeURIComponent(update[1]));
      return answer(200, {});
    }
    if (delay !== null && delayed && !ignoresDelay) {
      if (maxDelay !== undefined && Number(delay) > maxDelay) return answer(400, { errcode: "M_MAX_DELAY_EXCEEDED", error: "too long", max_delay: maxDelay });
      const id = `d${nextDelay++}`;
      pending.add(id);
      return answer(200, { delay_id: id });
    }
    return answer(200, { event_id: `$e${next++}` });
  });
  const client = createClient({ baseUrl: "https://matrix.example.org", userId: ADA, deviceId: "ADA1", accessToken: "token" });
  vi.spyOn(client, "doesServerSupportUnstableFeature").mockImplementation(async (feature) => feature === "org.matrix.msc4140" && delayed);
  const keeper = new CallMembershipKeeper(client, ROOM, (times) => membershipContent("ADA1", "https://rtc.example.org", ROOM, times), keeperTimes(LIFETIME));
  return { client, keeper, log, pending, refuse, gone: (id: string) => pending.delete(id) };
}

const T0 = 1_800_000_000_000;
beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("the membership's lifetime", () => {
  it.each<[string, Server, number, string[]]>([
    ["delayed events: the emptying first, then the membership, restarted every 4 s, sent at the leave", {}, 9_000,
      ["schedule 10000", `write ${T0} ${LIFETIME}`, "restart d1", "restart d1", "send d1"]],
    ["without delayed events: written, emptied by hand", { delayed: false }, 9_000,
      [`write ${T0} ${LIFETIME}`, "empty"]],
    ["a server that ignores the delay: as without", { ignoresDelay: true }, 9_000,
      ["schedule 10000", `write ${T0} ${LIFETIME}`, "empty"]],
    ["a server that allows less delay: its most", { maxDelay: 5_000 }, 5_000,
      ["schedule 10000", "schedule 5000", `write ${T0} ${LIFETIME}`, "restart d1", "send d1"]],
    ["renewed before its end, from the same join, for another lifetime", { delayed: false }, 31_000,
      [`write ${T0} ${LIFETIME}`, `write ${T0} ${15_000 + LIFETIME}`, `write ${T0} ${30_000 + LIFETIME}`, "empty"]],
  ])("%s", async (_what, server, stay, requests) => {
    const { keeper, log, pending } = fakeHomeserver(server);
    await keeper.join();
    await vi.advanceTimersByTimeAsync(stay);
    await keeper.leave();
    expect(log).toEqual(requests);
    expect(pending.size).toBe(0);
    // Nothing more once left.
    await vi.advanceTimersByTimeAsync(LIFETIME * 2);
    expect(log).toEqual(requests);
  });

  it("an emptying gone by the time of its restart (the device was late): scheduled anew and the membership written again", async () => {
    const { keeper, log, gone } = fakeHomeserver();
    await keeper.join();
    gone("d1");
    await vi.advanceTimersByTimeAsync(4_000);
    await vi.advanceTimersByTimeAsync(4_000);
    expect(log).toEqual(["schedule 10000", `write ${T0} ${LIFETIME}`, "restart d1", "schedule 10000", `write ${T0} ${8_000 - 4_000 + LIFETIME}`, "restart d2"]);
    await keeper.leave();
    expect(log.at(-1)).toBe("send d2");
  });

  it("a renewal that fails is tried again until it goes through", async () => {
    const { keeper, log, refuse } = fakeHomeserver({ delayed: false });
    await keeper.join();
    refuse.set("write", [500, 500]);
    await vi.advanceTimersByTimeAsync(15_000 + 2 * 5_000);
    expect(log).toEqual([`write ${T0} ${LIFETIME}`, `write ${T0} ${15_000 + LIFETIME}`, `write ${T0} ${20_000 + LIFETIME}`, `write ${T0} ${25_000 + LIFETIME}`]);
    await keeper.leave();
  });

  it("a leave while the membership is written empties it once it is there", async () => {
    const { keeper, log } = fakeHomeserver();
    const joining = keeper.join();
    const leaving = keeper.leave();
    await joining;
    await leaving;
    expect(log).toEqual(["schedule 10000", `write ${T0} ${LIFETIME}`, "send d1"]);
  });

  it.each<[number, string, RegExp]>([
    [403, "user_level (0) < send_level (50)",
      /^this room does not let you take part in its calls; its admins can allow it \(the server says: user_level \(0\) < send_level \(50\)\)$/],
    [500, "user_level (0) < send_level (50)", /^the server refused the call membership \(500: user_level \(0\) < send_level \(50\)\)$/],
  ])("a refusal %i says why, and leaves no emptying scheduled", async (status, _said, text) => {
    const { keeper, log, refuse, pending } = fakeHomeserver();
    refuse.set("write", [status]);
    await expect(keeper.join()).rejects.toThrow(text);
    await vi.advanceTimersByTimeAsync(0);
    expect(log).toEqual(["schedule 10000", `write ${T0} ${LIFETIME}`, "cancel d1"]);
    expect(pending.size).toBe(0);
  });

  it("the membership goes out keepalive, to this device's own state key", async () => {
    const sent: [string, RequestInit][] = [];
    const { keeper } = fakeHomeserver({ delayed: false });
    const fake = globalThis.fetch;
    vi.stubGlobal("fetch", (url: URL, init: RequestInit) => {
      sent.push([String(url), init]);
      return fake(url, init);
    });
    await keeper.join();
    expect(sent.map(([url, init]) => [url, init.method, init.keepalive])).toEqual([[`https://matrix.example.org${STATE}`, "PUT", true]]);
    await keeper.leave();
  });
});

describe("memberships left over at the start", () => {
  let events = 0;
  const state = (roomId: string, type: string, stateKey: string, sender: string, content: Record<string, unknown>) =>
    new MatrixEvent({ type, state_key: stateKey, sender, content, event_id: `$s${++events}`, room_id: roomId, origin_server_ts: T0 });
  function roomsOf(client: MatrixClient, rooms: [string, string, Record<string, unknown> | null][]) {
    const made = rooms.map(([roomId, membership, own]) => {
      const room = new Room(roomId, client, ADA);
      room.updateMyMembership(membership as never);
      room.currentState.setStateEvents([state(roomId, "m.room.member", ADA, ADA, { membership })]);
      if (own) room.currentState.setStateEvents([state(roomId, CALL_MEMBER_EVENT, `_${ADA}_ADA1`, ADA, own)]);
      room.currentState.setStateEvents([state(roomId, CALL_MEMBER_EVENT, `_${ADA}_PHONE`, ADA, { application: "m.call", device_id: "PHONE" })]);
      return room;
    });
    vi.spyOn(client, "getRooms").mockReturnValue(made);
  }

  it("empties this device's memberships that no call holds, and nothing else", async () => {
    const { client, log } = fakeHomeserver({ delayed: false });
    roomsOf(client, [
      ["!left-over:x", "join", { application: "m.call", device_id: "ADA1" }],
      ["!in-call:x", "join", { application: "m.call", device_id: "ADA1" }],
      ["!emptied:x", "join", {}],
      ["!none:x", "join", null],
      ["!gone:x", "leave", { application: "m.call", device_id: "ADA1" }],
    ]);
    expect(await emptyStaleMemberships(client, (roomId) => roomId === "!in-call:x")).toEqual(["!left-over:x"]);
    expect(log).toEqual(["empty"]);
  });
});
