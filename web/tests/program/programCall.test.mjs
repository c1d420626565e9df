// Two programs call each other through the test media server: Ada clicks Call in a room they
// share, Bob's room shows the call and he joins, each sees the other's tile, Ada's microphone
// tone reaches Bob's speakers, her mute shows and silences her at Bob's, and her leaving takes
// her tile away and empties her call membership. In an encrypted room the media keys travel as
// encrypted to-device messages and the sound still passes.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startCallWorld, sharedRoom, memberships } from "./callWorld.mjs";
import { analyse } from "./pulse.mjs";
import { until } from "./programHarness.mjs";

const TONE_HZ = 440;
let world;
before(async () => {
  world = await startCallWorld();
});
after(() => world?.stop());

// Records Bob's speakers in short stretches until `check` holds for one of them; the last analysis.
async function hearAtBob(check, what, limit = 20_000) {
  const end = Date.now() + limit;
  let heard;
  for (;;) {
    heard = analyse(await world.people.bob.pulse.record(500), TONE_HZ);
    if (check(heard)) return heard;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(heard)})`);
  }
}
const toneHeard = ({ rms, share }) => rms > 0.01 && share > 0.6;
const silence = ({ rms }) => rms < 0.002;
const tileOf = (person) => `d?.querySelector('.zorv-call-tile[data-identity=${JSON.stringify(person.identity)}]')`;

// Ada calls, Bob joins from the room's "Join call"; both see both tiles.
async function startCall(room) {
  const { ada, bob } = world.people;
  assert.equal(await ada.callButtonText(), "Call");
  await ada.clickCall();
  await ada.untilJoined();
  const adaKey = `_${ada.userId}_${ada.deviceId}`;
  await until(() => memberships(room).some((m) => m.key === adaKey && m.content.device_id === ada.deviceId), Date.now() + 10_000, "Ada's membership");

  await bob.until(`document.querySelector("[data-zorv-call]")?.textContent.trim() === "Join call"`, "Join call");
  await bob.clickCall();
  await bob.untilJoined();
  await bob.untilFrame(`!!${tileOf(ada)}`, "Ada's tile");
  await ada.untilFrame(`!!${tileOf(bob)}`, "Bob's tile");
  assert.deepEqual((await bob.tiles()).map((t) => [t.identity, t.local]).sort(), [[ada.identity, false], [bob.identity, true]].sort());
  assert.equal(memberships(room).filter((m) => m.content.device_id).length, 2);
  await bob.until(`document.querySelector("[data-zorv-call]")?.textContent.trim() === "In call"`, "In call");
}

// One of them leaves (with the call's Leave button, or by closing the room's call panel), the other
// sees the tile go, and the leaver's membership is emptied; then the other leaves too.
async function endCall(room, leaver, stayer, how) {
  const keyOf = (p) => `_${p.userId}_${p.deviceId}`;
  if (how === "leave") await leaver.clickInCall("leave");
  else await leaver.evaluate(`document.querySelector("[data-zorv-call-close]").click()`);
  await stayer.untilFrame(`!${tileOf(leaver)}`, `${leaver.name}'s tile gone`, 10_000);
  await until(() => memberships(room).find((m) => m.key === keyOf(leaver))?.content.device_id === undefined, Date.now() + 10_000, `${leaver.name}'s membership emptied`);
  assert.deepEqual(memberships(room).find((m) => m.key === keyOf(leaver)).content, {});
  await stayer.clickInCall("leave");
  await until(() => memberships(room).every((m) => !m.content.device_id), Date.now() + 10_000, `${stayer.name}'s membership emptied`);
}

test("a call between two programs: join, tiles, sound, mute, leave", { timeout: 240_000 }, async () => {
  const { ada, bob } = world.people;
  const room = sharedRoom(world, "Tea time");
  await ada.openRoom(room.id);
  await bob.openRoom(room.id);
  await startCall(room);

  // Ada's microphone tone reaches Bob's speakers.
  const tone = ada.pulse.tone(TONE_HZ);
  try {
    await hearAtBob(toneHeard, "Ada's tone at Bob's speakers");
    await Promise.all([ada.page.screenshot("program-call-ada.png"), bob.page.screenshot("program-call-bob.png")]);

    // Ada mutes: Bob shows her muted and hears nothing of her.
    await ada.clickInCall("microphone");
    await bob.untilFrame(`${tileOf(ada)}?.dataset.muted === "true"`, "Ada shown muted");
    await hearAtBob(silence, "silence while Ada is muted");
    await ada.clickInCall("microphone");
    await bob.untilFrame(`${tileOf(ada)}?.dataset.muted === "false"`, "Ada shown unmuted");
    await hearAtBob(toneHeard, "Ada's tone again after unmuting");
  } finally {
    await tone.stop();
  }
  await endCall(room, ada, bob, "leave");
});

test("a call in an encrypted room: keys by encrypted to-device messages, the sound passes", { timeout: 240_000 }, async () => {
  const { ada, bob } = world.people;
  const { hs } = world;
  const roomId = await ada.createEncryptedRoom("Huddle", bob);
  await bob.acceptInvite(roomId);
  const room = hs.state.rooms.get(roomId);
  assert.ok(room.state.has("m.room.encryption\u0000"), "the room is encrypted");
  const sentBefore = hs.state.log.length;
  await startCall(room);

  const tone = ada.pulse.tone(TONE_HZ);
  try {
    await hearAtBob(toneHeard, "Ada's tone at Bob's speakers, decrypted", 30_000);
  } finally {
    await tone.stop();
  }
  const sends = hs.state.log.slice(sentBefore).filter((line) => line.startsWith("PUT /_matrix/client/v3/sendToDevice/"));
  assert.ok(sends.some((line) => line.includes("/sendToDevice/m.room.encrypted/")), "keys went as encrypted to-device messages");
  assert.ok(!sends.some((line) => line.includes("zorv.call.encryption_keys")), "keys never travel in the clear");
  await Promise.all([ada.page.screenshot("program-call-encrypted-ada.png"), bob.page.screenshot("program-call-encrypted-bob.png")]);
  // Closing the call's panel drops Bob from the media server at once.
  await endCall(room, bob, ada, "close");
});
