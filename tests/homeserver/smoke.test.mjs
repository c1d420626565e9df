// The stub homeserver alone: sign-in, a room between two accounts, a long-polled sync, media.
import assert from "node:assert/strict";
import { Agent } from "node:https";
import { after, before, test } from "node:test";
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
  await new Promise((r) => setTimeout(r, 100));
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
