// The stub homeserver alone: sign-in, a room between two accounts, a long-polled sync, media,
// power levels, delayed events.
import assert from "node:assert/strict";
import { Agent } from "node:https";
import { after, before, test } from "node:test";
import { eventually } from "../support/eventually.mjs";
import { startHomeserver } from "./server.mjs";

let hs;
let agent;
before(async () => {
  hs = await startHomeserver({ users: [["ada", "pw-ada"], ["bob", "pw-bob"]] });
  agent = new Agent({ ca: hs.ca });
});
after(() => hs.stop());

async function call(method, path, { token, body, raw, type } = {}) {
  const { request } = await import("node:https");
  return new Promise((resolve, reject) => {
    const req = request(`${hs.origin}${path}`, { method, agent, headers: {
      ...(token ? { Authorization: `Bearer ${token}` } : {}),
      "Content-Type": type ?? "application/json",
    } }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => {
        const bytes = Buffer.concat(chunks);
        let json = null;
        try { json = JSON.parse(bytes.toString()); } catch { /* not JSON */ }
        resolve({ status: res.statusCode, json, bytes });
      });
    });
    req.on("error", reject);
    req.end(raw ?? (body === undefined ? undefined : JSON.stringify(body)));
  });
}

const login = async (user, password) =>
  call("POST", "/_matrix/client/v3/login", { body: { type: "m.login.password", identifier: { type: "m.id.user", user }, password } });

test("wrong password is refused with M_FORBIDDEN", async () => {
  const answer = await login("ada", "nope");
  assert.equal(answer.status, 403);
  assert.equal(answer.json.errcode, "M_FORBIDDEN");
});

test("two accounts meet in a room; a waiting sync wakes on a message; media needs the token", async () => {
  const ada = (await login("ada", "pw-ada")).json;
  const bob = (await login("@bob:zorv.test", "pw-bob")).json;
  const { room_id } = (await call("POST", "/_matrix/client/v3/createRoom", { token: ada.access_token, body: { name: "Tea", invite: [bob.user_id] } })).json;
  const first = (await call("GET", "/_matrix/client/v3/sync", { token: bob.access_token })).json;
  assert.ok(first.rooms.invite[room_id]);
  assert.equal((await call("POST", `/_matrix/client/v3/join/${encodeURIComponent(room_id)}`, { token: bob.access_token })).status, 200);

  const since = (await call("GET", "/_matrix/client/v3/sync", { token: bob.access_token })).json.next_batch;
  const waiting = call("GET", `/_matrix/client/v3/sync?since=${since}&timeout=10000`, { token: bob.access_token });
  // The message comes while the sync is parked at the server, so it is what wakes it.
  await eventually(() => hs.state.waiters.size === 1, "Bob's sync waiting at the server");
  await call("PUT", `/_matrix/client/v3/rooms/${encodeURIComponent(room_id)}/send/m.room.message/t1`, { token: ada.access_token, body: { msgtype: "m.text", body: "hello" } });
  const woke = (await waiting).json;
  const events = woke.rooms.join[room_id].timeline.events;
  assert.deepEqual(events.map((e) => e.content.body), ["hello"]);
  assert.equal(woke.rooms.join[room_id].unread_notifications.notification_count, 1);

  const uri = (await call("POST", "/_matrix/media/v3/upload?filename=a.txt", { token: ada.access_token, raw: "bytes", type: "text/plain" })).json.content_uri;
  const mediaPath = uri.replace("mxc://", "/_matrix/client/v1/media/download/");
  assert.equal((await call("GET", mediaPath)).status, 401);
  const got = await call("GET", mediaPath, { token: bob.access_token });
  assert.equal(got.status, 200);
  assert.equal(got.bytes.toString(), "bytes");

  assert.equal((await call("POST", "/_matrix/client/v3/logout", { token: bob.access_token })).status, 200);
  assert.equal((await call("GET", "/_matrix/client/v3/sync", { token: bob.access_token })).status, 401);
  assert.equal(hs.state.logouts.length, 1);
});

test("state events need the power level the room asks for their type", async () => {
  const ada = (await login("ada", "pw-ada")).json;
  const bob = (await login("bob", "pw-bob")).json;
  const CALL_MEMBER = "org.matrix.msc3401.call.member";
  const room = async (override) => {
    const body = { name: "Levels", preset: "public_chat", ...(override ? { power_level_content_override: override } : {}) };
    const { room_id } = (await call("POST", "/_matrix/client/v3/createRoom", { token: ada.access_token, body })).json;
    await call("POST", `/_matrix/client/v3/join/${encodeURIComponent(room_id)}`, { token: bob.access_token });
    return room_id;
  };
  const plain = await room();
  const open = await room({ events: { [CALL_MEMBER]: 0 } });
  const put = (who, roomId, type, key = "") =>
    call("PUT", `/_matrix/client/v3/rooms/${encodeURIComponent(roomId)}/state/${type}/${encodeURIComponent(key)}`, { token: who.access_token, body: { x: 1 } });
  const cases = [
    // who, room, type, status
    [ada, plain, "m.room.topic", 200],
    [bob, plain, "m.room.topic", 403],
    [bob, plain, CALL_MEMBER, 403],
    [bob, open, CALL_MEMBER, 200],
    [bob, open, "m.room.topic", 403],
  ];
  for (const [who, roomId, type, status] of cases) {
    const answer = await put(who, roomId, type, type === CALL_MEMBER ? `_${who.user_id}_${who.device_id}` : "");
    assert.deepEqual([who.user_id, roomId === open, type, answer.status], [who.user_id, roomId === open, type, status]);
    if (status === 403) {
      assert.equal(answer.json.errcode, "M_FORBIDDEN");
      assert.match(answer.json.error, /user_level \(0\) < send_level \(50\)/);
    }
  }
});

test("delayed events: scheduled, restarted, sent on demand or when their time runs out, cancelled; off, the delay is ignored", async () => {
  const ada = (await login("ada", "pw-ada")).json;
  const bob = (await login("bob", "pw-bob")).json;
  const CALL_MEMBER = "org.matrix.msc3401.call.member";
  const { room_id: roomId } = (await call("POST", "/_matrix/client/v3/createRoom", {
    token: ada.access_token, body: { name: "Later", preset: "public_chat", power_level_content_override: { events: { [CALL_MEMBER]: 0 } } },
  })).json;
  await call("POST", `/_matrix/client/v3/join/${encodeURIComponent(roomId)}`, { token: bob.access_token });
  const room = hs.state.rooms.get(roomId);
  const keyOf = (who) => `_${who.user_id}_${who.device_id}`;
  const held = (who) => room.state.get(`${CALL_MEMBER}\u0000${keyOf(who)}`)?.content ?? null;
  const put = (who, content, delay, key = keyOf(who)) =>
    call("PUT", `/_matrix/client/v3/rooms/${encodeURIComponent(roomId)}/state/${CALL_MEMBER}/${encodeURIComponent(key)}${delay === undefined ? "" : `?org.matrix.msc4140.delay=${delay}`}`,
      { token: who.access_token, body: content });
  const update = (who, delayId, action) => call("POST", `/_matrix/client/unstable/org.matrix.msc4140/delayed_events/${delayId}`, { token: who.access_token, body: { action } });
  const versions = async () => (await call("GET", "/_matrix/client/versions")).json.unstable_features;
  assert.deepEqual(await versions(), { "org.matrix.msc4140": true });

  // Scheduled: nothing sent yet; the membership written after it stays until the delayed one runs.
  const leave = (await put(ada, {}, 60_000)).json;
  assert.match(leave.delay_id, /./);
  assert.equal(leave.event_id, undefined);
  assert.equal((await put(ada, { device_id: ada.device_id })).status, 200);
  assert.deepEqual(held(ada), { device_id: ada.device_id });
  assert.equal((await update(ada, leave.delay_id, "restart")).status, 200);
  assert.equal((await update(bob, leave.delay_id, "restart")).status, 404, "only its sender can touch it");
  assert.equal((await update(ada, leave.delay_id, "later")).status, 400);
  assert.equal((await update(ada, leave.delay_id, "send")).status, 200);
  assert.deepEqual(held(ada), {}, "sent on demand");
  assert.equal((await update(ada, leave.delay_id, "restart")).status, 404, "gone once sent");

  // Sent by the server when its time runs out; cancelled, never.
  await put(bob, { device_id: bob.device_id });
  const soon = (await put(bob, {}, 200)).json.delay_id;
  await eventually(() => held(bob) && Object.keys(held(bob)).length === 0, "the delayed event sent on its own");
  assert.equal((await update(bob, soon, "cancel")).status, 404);
  await put(bob, { device_id: bob.device_id });
  const cancelled = (await put(bob, {}, 60_000)).json.delay_id;
  assert.equal((await update(bob, cancelled, "cancel")).status, 200);
  assert.equal(hs.state.delayed.pending.size, 0);
  assert.deepEqual(held(bob), { device_id: bob.device_id });

  // Another account's state at the same place cancels it; too long a delay is refused with the most.
  const overwritten = (await put(bob, {}, 60_000)).json.delay_id;
  hs.state.append(room, ada.user_id, CALL_MEMBER, { other: true }, { stateKey: keyOf(bob) });
  assert.equal((await update(bob, overwritten, "restart")).status, 404);
  const tooLong = await put(bob, {}, 2 * 24 * 60 * 60 * 1000);
  assert.deepEqual([tooLong.status, tooLong.json.errcode, tooLong.json.max_delay], [400, "M_MAX_DELAY_EXCEEDED", 24 * 60 * 60 * 1000]);

  // Switched off: not announced, the parameter is ignored and the event is sent at once.
  hs.state.delayedEvents = false;
  try {
    assert.deepEqual(await versions(), {});
    const now = (await put(bob, { device_id: "NOW" }, 60_000)).json;
    assert.deepEqual([typeof now.event_id, now.delay_id], ["string", undefined]);
    assert.deepEqual(held(bob), { device_id: "NOW" });
    assert.equal((await update(bob, "anything", "send")).status, 404);
  } finally {
    hs.state.delayedEvents = true;
  }
});
