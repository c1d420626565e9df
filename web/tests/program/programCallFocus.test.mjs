// Everyone meets in one media room, whichever server's token service each would use alone: Ada's
// well-known file names one token service and media server, Bob's (he reaches the homeserver
// under another name) another. Ada starts the call; Bob joins it at her service, which alone gets
// his OpenID token, and both are in one room of her media server. Memberships naming a service
// over plain http, or one that no member of the room announces, get no token: Bob then starts
// the call at his own service.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startMediaServer } from "../../../tests/livekit_server/standalone/mediaServer.mjs";
import { CALL_MEMBER, memberships, sharedRoom, startCall, startCallWorld, tileOf } from "./callWorld.mjs";
import { until } from "./programHarness.mjs";

const credentials = { key: "other-key", secret: "other-secret-other-secret-other-secret" };
const BOBS_SERVICE = "/livekit/bobs";
const STRANGERS_SERVICE = "/livekit/strangers";
let world;
let bobsMedia;
before(async () => {
  world = await startCallWorld(["ada", "bob"], { signInAt: (name, origin) => (name === "bob" ? origin.replace("127.0.0.1", "localhost") : origin) });
  bobsMedia = await startMediaServer(credentials);
  world.started.push(() => bobsMedia.stop());
  world.hs.state.moreTokenServices.set(BOBS_SERVICE, { url: bobsMedia.url, ...credentials });
  world.hs.state.moreTokenServices.set(STRANGERS_SERVICE, { url: bobsMedia.url, ...credentials });
  world.hs.state.wellKnownByHost.localhost = BOBS_SERVICE;
});
after(() => world?.stop());

const given = (userId) => world.hs.state.tokensGiven.filter((t) => t.userId === userId).map((t) => t.service);
const focusOf = (room, person) => memberships(room).find((m) => m.key === `_${person.userId}_${person.deviceId}`)?.content.foci_preferred?.[0]?.livekit_service_url;

test("the second joins at the first's token service, whatever his own server names: one media room", { timeout: 150_000 }, async () => {
  const { ada, bob } = world.people;
  const room = sharedRoom(world, "Harbour");
  await ada.openRoom(room.id);
  await bob.openRoom(room.id);
  await startCall(room, ada, bob);
  const adasService = `${world.hs.origin}/livekit/jwt`;
  assert.equal(focusOf(room, ada), adasService);
  assert.equal(focusOf(room, bob), adasService, "Bob announces where the call is");
  assert.deepEqual(given(bob.userId), ["/livekit/jwt"], "Bob's OpenID token went to Ada's service only");
  assert.deepEqual(await Promise.all([ada, bob].map((p) => world.media.present(room.id, p.identity))), [true, true]);
  assert.equal(await bobsMedia.present(room.id, bob.identity), false);
  await bob.clickInCall("leave");
  await ada.untilFrame(`!${tileOf(bob)}`, "Bob's tile gone");
  await ada.clickInCall("leave");
  await until(() => memberships(room).every((m) => !m.content.device_id), Date.now() + 10_000, "the memberships emptied");
});

test("memberships naming plain http, or a service of someone no longer in the room, get no token", { timeout: 150_000 }, async () => {
  const { ada, bob } = world.people;
  const { state } = world.hs;
  const room = sharedRoom(world, "Lagoon");
  const membership = (deviceId, service, created) => ({
    application: "m.call", call_id: "", scope: "m.room", device_id: deviceId, created_ts: created, expires: 14_400_000,
    focus_active: { type: "livekit", focus_selection: "oldest_membership" },
    foci_preferred: [{ type: "livekit", livekit_service_url: service, livekit_alias: room.id }],
  });
  // Ada's phone, in the call over plain http; a stranger who was in the room, oldest of all.
  state.append(room, ada.userId, CALL_MEMBER, membership("PHONE", world.hs.origin.replace("https:", "http:") + "/livekit/jwt", Date.now() - 60_000),
    { stateKey: `_${ada.userId}_PHONE` });
  const eve = state.addUser("eve", "pw-eve");
  state.append(room, eve, "m.room.member", { membership: "join" }, { stateKey: eve });
  state.append(room, eve, CALL_MEMBER, membership("EVE", `${world.hs.origin}${STRANGERS_SERVICE}`, Date.now() - 120_000), { stateKey: `_${eve}_EVE` });
  state.append(room, eve, "m.room.member", { membership: "leave" }, { stateKey: eve });
  await bob.openRoom(room.id);
  await bob.until(`document.querySelector("[data-zorv-call]")?.textContent.trim() === "Join call"`, "Join call beside Ada's phone");
  const givenBefore = given(bob.userId).length;
  await bob.clickCall();
  await bob.untilJoined();
  assert.deepEqual(given(bob.userId).slice(givenBefore), [BOBS_SERVICE], "Bob's token went to his own server's service only");
  assert.deepEqual(state.tokensGiven.filter((t) => t.service === STRANGERS_SERVICE), []);
  await until(() => focusOf(room, bob) === `${world.hs.origin.replace("127.0.0.1", "localhost")}${BOBS_SERVICE}`, Date.now() + 10_000, "Bob's membership at his service");
  assert.equal(await bobsMedia.present(room.id, bob.identity), true);
  await bob.clickInCall("leave");
  await until(() => !memberships(room).find((m) => m.key === `_${bob.userId}_${bob.deviceId}`)?.content.device_id, Date.now() + 10_000, "Bob's membership emptied");
});
