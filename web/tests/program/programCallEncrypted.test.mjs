// Two programs call each other in an encrypted room made through Ada's page: the media keys
// travel only as encrypted to-device messages, Ada's tone and test camera reach Bob decrypted,
// the media server only ever sees frames sealed by the frame cryptor, no tile ever says its media
// cannot be decrypted, and closing Bob's call panel drops him from the call at once. Then Bob's
// key is held back on its way: his tile at Ada's says so until it comes. Then, with memberships
// of a short lifetime, a call lasts three of them, each renewed in time.
import assert from "node:assert/strict";
import { after, afterEach, before, test } from "node:test";
import { callRecord, falseMarks, recordCall, undecryptableEvents } from "./callRecords.mjs";
import { CALL_MEMBER, CAMERA_REGIONS, TONE_HZ, cameraShown, endCall, framesAtServer, startCall, startCallWorld, tileOf, toneHeard } from "./callWorld.mjs";
import { until } from "./programHarness.mjs";

// How long the program must have said a participant's media cannot be decrypted before the page
// marks the tile (UNDECRYPTABLE_GRACE_MS of the call page).
const GRACE = 2_000;

let world;
let roomId;
before(async () => {
  world = await startCallWorld();
});
after(() => world?.stop());
// A test that failed midway leaves its call up: end it, so that the next one starts from "Call".
afterEach(async () => {
  const people = Object.values(world?.people ?? {});
  for (const person of people)
    if ((await person.callButtonText().catch(() => "Call")) !== "Call") await person.clickInCall("leave").catch(() => {});
  for (const person of people)
    await person.until(`document.querySelector("[data-zorv-call]")?.textContent.trim() === "Call"`, `${person.name}'s room offering a new call`, 15_000).catch(() => {});
});

test("a call in an encrypted room: keys by encrypted to-device messages, sound and camera pass, the server sees only sealed frames", { timeout: 150_000 }, async (t) => {
  const { ada, bob } = world.people;
  const { hs } = world;
  roomId = await ada.createEncryptedRoom("Huddle", bob);
  await bob.acceptInvite(roomId);
  const room = hs.state.rooms.get(roomId);
  assert.ok(room.state.has("m.room.encryption\u0000"), "the room is encrypted");
  const sentBefore = hs.state.log.length;
  await Promise.all([recordCall(ada), recordCall(bob)]);
  await startCall(room, ada, bob);

  const tone = ada.pulse.tone(TONE_HZ);
  try {
    await bob.hear(toneHeard, "Ada's tone at Bob's speakers, decrypted", 30_000);
    await ada.clickInCall("camera");
    const camera = await bob.untilPicture(ada, "camera", CAMERA_REGIONS, cameraShown, "Ada's camera at Bob's, decrypted", "program-call-encrypted-camera-bob.png");
    t.diagnostic(`Ada's camera at Bob's: ${JSON.stringify(camera)}`);
    // Everything sent in the call, from the first frame on, reached the server sealed.
    const frames = await framesAtServer(world, roomId);
    t.diagnostic(`frames at the media server: ${JSON.stringify(frames)}`);
    assert.deepEqual([frames.audio.clear, frames.video.clear], [0, 0], JSON.stringify(frames));
  } finally {
    await tone.stop();
  }
  // The keys came as they normally do: no tile said that its media could not be decrypted unless
  // the program had said so for longer than the grace (a key late on a busy machine), none says
  // it now, and whatever the program said of it at first it took back.
  for (const person of [ada, bob]) {
    const record = await callRecord(person);
    t.diagnostic(`${person.name}'s undecryptable events: ${JSON.stringify(undecryptableEvents(record))}, marks ${JSON.stringify(record.marks)}`);
    assert.deepEqual(falseMarks(record, GRACE), [], `${person.name}'s tiles`);
    assert.equal(await person.frame(`d.body.textContent.includes("cannot be decrypted")`), false, `${person.name}'s call page`);
    assert.notDeepEqual(undecryptableEvents(record).at(-1)?.[1], true, `${person.name}'s program decrypts`);
  }
  const sends = hs.state.log.slice(sentBefore).filter((line) => line.startsWith("PUT /_matrix/client/v3/sendToDevice/"));
  assert.ok(sends.some((line) => line.includes("/sendToDevice/m.room.encrypted/")), "keys went as encrypted to-device messages");
  assert.ok(!sends.some((line) => line.includes("zorv.call.encryption_keys")), "keys never travel in the clear");

  await Promise.all([ada.page.screenshot("program-call-encrypted-ada.png"), bob.page.screenshot("program-call-encrypted-bob.png")]);
  // Closing the call's panel drops Bob from the media server at once.
  await endCall(room, bob, ada, "close");
});

test("a key held back on its way: the sender's tile says its media cannot be decrypted until the key comes", { timeout: 150_000 }, async (t) => {
  const { ada, bob } = world.people;
  const room = world.hs.state.rooms.get(roomId);
  const from = (await callRecord(ada)).marks.length;
  const fromBob = (await callRecord(bob)).marks.length;
  // The changes of Bob's mark at Ada's (a new tile starts unmarked).
  const marksOfBob = async () => {
    const shown = (await callRecord(ada)).marks.slice(from).filter((m) => m.identity === bob.identity).map((m) => m.shown);
    return shown[0] === false ? shown.slice(1) : shown;
  };
  // Bob speaks from the start, so that his media reaches Ada before his key does.
  const tone = bob.pulse.tone(TONE_HZ);
  world.hs.state.toDeviceDelay.set(bob.userId, 3_000);
  try {
    await startCall(room, ada, bob);
    await ada.until(`window.__callRecord.marks.slice(${from}).some((m) => m.identity === ${JSON.stringify(bob.identity)} && m.shown)`,
      "Bob's tile marked at Ada's", 20_000);
    await ada.untilFrame(`${tileOf(bob)}?.dataset.undecryptable === "false"`, "Bob's mark cleared at Ada's once his key came", 20_000);
    assert.equal(await ada.frame(`${tileOf(bob)}.querySelector(".zorv-call-undecryptable").hidden`), true);
    assert.deepEqual(await marksOfBob(), [true, false]);
    // Ada's key was not held: Bob's tile of her said nothing the program had not said a grace before.
    const bobs = await callRecord(bob);
    assert.deepEqual(falseMarks({ ...bobs, marks: bobs.marks.slice(fromBob) }, GRACE), []);
    world.hs.state.toDeviceDelay.delete(bob.userId);
    await ada.hear(toneHeard, "Bob's tone at Ada's speakers, decrypted", 30_000);
  } finally {
    world.hs.state.toDeviceDelay.delete(bob.userId);
    await tone.stop();
  }
  t.diagnostic(`Ada's undecryptable events: ${JSON.stringify(undecryptableEvents(await callRecord(ada)))}`);
  await endCall(room, bob, ada, "leave");
});

test("memberships renewed before they run out: a call three lifetimes long keeps everyone in it, its media decrypting throughout", { timeout: 150_000 }, async (t) => {
  const { ada, bob } = world.people;
  const room = world.hs.state.rooms.get(roomId);
  const LIFETIME = 15_000;
  for (const person of [ada, bob]) await person.evaluate(`localStorage.setItem("zorv.callMembershipLifetime", "${LIFETIME}")`);
  const tone = ada.pulse.tone(TONE_HZ);
  const before = room.events.length;
  try {
    await startCall(room, ada, bob);
    await bob.hear(toneHeard, "Ada's tone at Bob's speakers", 30_000);
    // The memberships each device wrote in this call: its join, then its renewals.
    const written = (person) => room.events.slice(before).filter((e) => e.type === CALL_MEMBER && e.state_key === `_${person.userId}_${person.deviceId}` && e.content.device_id);
    const [adaJoin, bobJoin] = [written(ada)[0], written(bob)[0]];
    assert.equal(adaJoin.content.expires, LIFETIME);
    const settled = world.hs.state.log.length;
    const seen = await Promise.all([ada, bob].map(async (person) => (await callRecord(person)).events.length));
    // Past three lifetimes of the later membership, each renewed in time, from its own join.
    const last = Math.max(adaJoin.content.created_ts, bobJoin.content.created_ts);
    await until(() => Date.now() > last + 3 * LIFETIME && written(ada).length >= 4 && written(bob).length >= 4,
      Date.now() + 3 * LIFETIME + 30_000, "three lifetimes of renewed memberships");
    for (const person of [ada, bob]) {
      const [first, ...renewals] = written(person);
      assert.ok(renewals.every((e) => e.content.created_ts === first.content.created_ts), `${person.name}'s renewals keep the join's time`);
      for (const [before, after] of written(person).slice(0, -1).map((e, i, all) => [e, written(person)[i + 1]]))
        assert.ok(after.origin_server_ts < before.content.created_ts + before.content.expires, `${person.name} renewed before the end`);
    }
    // Nobody counted anyone gone: no new key went out, nothing turned undecryptable.
    const sends = world.hs.state.log.slice(settled).filter((line) => line.startsWith("PUT /_matrix/client/v3/sendToDevice/"));
    assert.deepEqual(sends, [], "no key was made anew");
    for (const [i, person] of [ada, bob].entries()) {
      const later = (await callRecord(person)).events.slice(seen[i]);
      assert.deepEqual(undecryptableEvents({ events: later }), [], `${person.name}'s program decrypted throughout`);
      assert.equal(await person.callButtonText(), "In call");
    }
    await bob.hear(toneHeard, "Ada's tone at Bob's speakers after three lifetimes", 10_000);
    t.diagnostic(`memberships written: Ada ${written(ada).length}, Bob ${written(bob).length}`);
  } finally {
    await tone.stop();
    for (const person of [ada, bob]) await person.evaluate(`localStorage.removeItem("zorv.callMembershipLifetime")`);
  }
  await endCall(room, ada, bob, "leave");
});
