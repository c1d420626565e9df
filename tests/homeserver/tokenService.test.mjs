// The call's token service against the media server program: the well-known file names the
// service, an OpenID token checked with the homeserver buys a room token, and the media server
// admits that token while refusing unsigned or wrongly signed ones.
import assert from "node:assert/strict";
import { createHmac, randomBytes } from "node:crypto";
import { Agent, request } from "node:https";
import { request as httpRequest } from "node:http";
import { after, before, test } from "node:test";
import { startHomeserver } from "./server.mjs";
import { signRoomToken } from "./rtc.mjs";
import { startMediaServer } from "../livekit_server/standalone/mediaServer.mjs";

const credentials = { key: "service-key", secret: randomBytes(24).toString("hex") };
let hs;
let agent;
let media;
let mediaUrl;

before(async () => {
  media = await startMediaServer(credentials);
  mediaUrl = media.url;
  hs = await startHomeserver({ users: [["ada", "pw-ada"], ["bob", "pw-bob"], ["eve", "pw-eve"]], livekit: { url: mediaUrl, ...credentials } });
  agent = new Agent({ ca: hs.ca });
});
after(async () => {
  await hs?.stop();
  if (media) assert.equal(await media.stop(), 0, "the media server ends when its input closes");
});

function call(method, path, { token, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = request(`${hs.origin}${path}`, { method, agent, headers: {
      ...(token ? { Authorization: `Bearer ${token}` } : {}),
      "Content-Type": "application/json",
    } }, (res) => {
      let text = "";
      res.on("data", (c) => (text += c));
      res.on("end", () => resolve({ status: res.statusCode, json: text ? JSON.parse(text) : null }));
    });
    req.on("error", reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

async function login(user) {
  const { json } = await call("POST", "/_matrix/client/v3/login", { body: { type: "m.login.password", identifier: { type: "m.id.user", user }, password: `pw-${user}` } });
  return json;
}

// A signaling upgrade at the media server: 101 when it admits the token, else its status.
function upgrade(token) {
  const url = new URL("/rtc", mediaUrl.replace(/^ws/, "http"));
  url.searchParams.set("access_token", token);
  url.searchParams.set("protocol", "16");
  return new Promise((resolve, reject) => {
    const req = httpRequest(url, { headers: {
      Connection: "Upgrade", Upgrade: "websocket", "Sec-WebSocket-Version": "13", "Sec-WebSocket-Key": randomBytes(16).toString("base64"),
    } });
    req.on("upgrade", (res, socket) => {
      socket.destroy();
      resolve(res.statusCode);
    });
    req.on("response", (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on("error", reject);
    req.end();
  });
}

test("the token service trades a room member's checked OpenID token for a room token", async () => {
  const ada = await login("ada");
  const eve = await login("eve");
  const { json: created } = await call("POST", "/_matrix/client/v3/createRoom", { token: ada.access_token, body: { name: "Call" } });
  const roomId = created.room_id;

  const wellKnown = await call("GET", "/.well-known/matrix/client");
  const foci = wellKnown.json["org.matrix.msc4143.rtc_foci"];
  assert.equal(foci.length, 1);
  assert.equal(foci[0].type, "livekit");
  const service = new URL(foci[0].livekit_service_url);
  assert.equal(service.origin, hs.origin);

  const openid = await call("POST", `/_matrix/client/v3/user/${encodeURIComponent(ada.user_id)}/openid/request_token`, { token: ada.access_token, body: {} });
  assert.equal(openid.status, 200);
  assert.equal(openid.json.matrix_server_name, "zorv.test");
  const ask = (body) => call("POST", `${service.pathname}/sfu/get`, { body });
  const answer = await ask({ room: roomId, openid_token: openid.json, device_id: ada.device_id });
  assert.equal(answer.status, 200, JSON.stringify(answer.json));
  assert.equal(answer.json.url, mediaUrl);
  const [, claims] = answer.json.jwt.split(".");
  const grant = JSON.parse(Buffer.from(claims, "base64url").toString());
  assert.equal(grant.iss, credentials.key);
  assert.equal(grant.sub, `${ada.user_id}:${ada.device_id}`);
  assert.deepEqual([grant.video.room, grant.video.roomJoin], [roomId, true]);
  assert.equal(hs.state.tokenServiceChecks, 1);

  // Refusals: each asks nothing of the media server.
  const eveOpenid = await call("POST", `/_matrix/client/v3/user/${encodeURIComponent(eve.user_id)}/openid/request_token`, { token: eve.access_token, body: {} });
  const refusals = [
    ["an OpenID token the homeserver never made", { room: roomId, openid_token: { ...openid.json, access_token: "made-up" }, device_id: "D" }, 401],
    ["someone not in the room", { room: roomId, openid_token: eveOpenid.json, device_id: eve.device_id }, 403],
    ["a token of another server", { room: roomId, openid_token: { ...openid.json, matrix_server_name: "elsewhere.test" }, device_id: "D" }, 403],
    ["no device", { room: roomId, openid_token: openid.json }, 400],
  ];
  for (const [what, body, status] of refusals) assert.equal((await ask(body)).status, status, what);
  const forAnother = await call("POST", `/_matrix/client/v3/user/${encodeURIComponent(eve.user_id)}/openid/request_token`, { token: ada.access_token, body: {} });
  assert.equal(forAnother.status, 403, "an OpenID token only for oneself");

  // The media server admits the service's token and refuses the others.
  const unsigned = `${Buffer.from('{"alg":"none","typ":"JWT"}').toString("base64url")}.${claims}.`;
  const [h, c] = answer.json.jwt.split(".");
  const cases = [
    ["the token service's token", answer.json.jwt, 101],
    ["the same claims unsigned", unsigned, 401],
    ["signed with another secret", `${h}.${c}.${createHmac("sha256", "wrong").update(`${h}.${c}`).digest("base64url")}`, 401],
    ["signed for another key", signRoomToken({ key: "other", secret: credentials.secret }, { room: roomId, identity: "x" }), 401],
    ["no token at all", "", 401],
  ];
  for (const [what, token, status] of cases) assert.equal(await upgrade(token), status, what);
});
