// What people see of a call between two programs: the tile of whoever plays a tone rings at the
// other's while the tone plays and stops ringing soon after it ends, in a plain room and in an
// encrypted one, and both ring while both talk; Ada closing her window
// mid-call gets one desktop notice (the stand-in notification service on the programs' bus) and
// stays in the call, and the notice's click brings her window back; a new device of Bob's sees
// the room's messages from before the calls held in it.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { CALL_MEMBER, TONE_HZ, endCall, sharedRoom, silence, startCall, startCallWorld, tileOf, toneHeard } from "./callWorld.mjs";
import { startNotificationService } from "./notificationService.mjs";
import { signIn, startProgram, until } from "./programHarness.mjs";

// Bob's voice, apart from Ada's.
const BOB_TONE_HZ = 1_000;

let world;
let service;
before(async () => {
  world = await startCallWorld();
  // On the programs' own session bus.
  service = await startNotificationService(world.bus.env);
});
after(async () => {
  await world?.stop();
  service?.stop();
});

// Whether the tile shows its speaking ring: marked as speaking and drawn in a colour.
const ringing = (person) => `(() => {
  const t = ${tileOf(person)};
  if (!t) return null;
  const colour = getComputedStyle(t, "::after").borderTopColor;
  return t.classList.contains("zorv-speaking") && !/rgba\\(.*, 0\\)$|transparent/.test(colour);
})()`;

test("a call as people see it: the speaking ring, the window closed mid-call, a new device's history", { timeout: 280_000 }, async (t) => {
  const { ada, bob } = world.people;
  const room = sharedRoom(world, "Tea time");
  // An earlier message, then a long call's many membership changes.
  const { state } = world.hs;
  state.append(room, ada.userId, "m.room.message", { msgtype: "m.text", body: "Agenda: the release" });
  for (let i = 0; i < 30; i += 1)
    state.append(room, ada.userId, CALL_MEMBER, i % 2 ? {} : { application: "m.call", call_id: "", device_id: "OLD", expires: 14_400_000 }, { stateKey: `_${ada.userId}_OLD` });
  await ada.openRoom(room.id);
  await bob.openRoom(room.id);
  await startCall(room, ada, bob);

  // Ada's tone rings her tile at Bob's; silence ends the ring within a second.
  assert.equal(await bob.untilFrame(`${ringing(ada)} === false`, "Ada's tile quiet before the tone"), true);
  const tone = ada.pulse.tone(TONE_HZ);
  try {
    await bob.hear(toneHeard, "Ada's tone at Bob's speakers");
    await bob.untilFrame(ringing(ada), "Ada's tile ringing at Bob's");
    await bob.page.screenshot("program-call-ringing-bob.png");
    assert.equal(await bob.frame(ringing(bob)), false, "Bob's own tile does not ring");
    // Bob talks too, and Ada goes on: both tiles ring on both sides. In a tone of his own: the
    // echo canceller takes a microphone's tone of the very pitch the speakers play for an echo of
    // it, and takes it out.
    const bobTone = bob.pulse.tone(BOB_TONE_HZ);
    try {
      await bob.untilFrame(`${ringing(ada)} && ${ringing(bob)}`, "both tiles ringing at Bob's while both talk");
      await ada.untilFrame(`${ringing(ada)} && ${ringing(bob)}`, "both tiles ringing at Ada's while both talk");
    } finally {
      await bobTone.stop();
    }
    await bob.untilFrame(`${ringing(bob)} === false && ${ringing(ada)}`, "Bob's ring gone when he stops, Ada's stays");
  } finally {
    await tone.stop();
  }
  await bob.hear(silence, "silence at Bob's speakers");
  const quiet = Date.now();
  await bob.untilFrame(`${ringing(ada)} === false`, "Ada's ring gone", 1_000);
  t.diagnostic(`the ring went ${Date.now() - quiet} ms after silence was heard`);

  // Ada closes her window: one notice says she is still in the call, and she is.
  await ada.evaluate(`window.__ZORV__.invoke("plugin:window|close", {})`);
  await ada.until(`document.visibilityState === "hidden"`, "Ada's window out of sight");
  await until(async () => service.notices.length > 0, Date.now() + 10_000, "the notice");
  const [notice] = service.notices;
  assert.deepEqual({ title: notice.title, body: notice.body }, { title: "Zorv is still in the call in Tea time", body: "Click to bring the window back." });
  await ada.evaluate(`window.__ZORV__.invoke("plugin:window|close", {})`);
  assert.equal(await bob.frame(`!!${tileOf(ada)}`), true, "Ada is still in the call at Bob's");
  assert.equal(ada.program.child.exitCode, null);
  await service.click(notice.id);
  await ada.until(`document.visibilityState === "visible"`, "Ada's window back");
  await ada.until(`document.querySelector(".zorv-room")?.dataset.roomId === ${JSON.stringify(room.id)}`, "the call's room open");
  await ada.untilFrame(`!!d?.querySelector("[data-zorv-call-button=leave]")`, "the call's Leave at hand");
  assert.equal(service.notices.length, 1, "told once");
  await endCall(room, ada, bob, "leave");

  // In an encrypted room the media server cannot decode the tone, yet hears who speaks.
  const huddleId = await ada.createEncryptedRoom("Huddle", bob);
  await bob.acceptInvite(huddleId);
  const huddle = state.rooms.get(huddleId);
  await startCall(huddle, ada, bob);
  const sealedTone = ada.pulse.tone(TONE_HZ);
  try {
    await bob.hear(toneHeard, "Ada's tone at Bob's speakers, decrypted", 30_000);
    await bob.untilFrame(ringing(ada), "Ada's tile ringing at Bob's in the encrypted room");
  } finally {
    await sealedTone.stop();
  }
  await bob.untilFrame(`${ringing(ada)} === false`, "Ada's ring gone in the encrypted room");
  await endCall(huddle, ada, bob, "leave");

  // A new device of Bob's: the message before the calls is there to read.
  const program = await startProgram({ QTWEBENGINE_CHROMIUM_FLAGS: `--ignore-certificate-errors-spki-list=${world.hs.spki}` }, { logName: "program-call-view-new-device.log" });
  world.started.push(() => program.stop());
  const page = await program.page();
  world.started.push(async () => page.close());
  await signIn(page, world.hs.origin, "bob", "pw-bob");
  const row = `a.zorv-room-row[data-room-id=${JSON.stringify(room.id)}]`;
  await until(async () => page.evaluate(`!!document.querySelector(${JSON.stringify(row)})`), Date.now() + 40_000, "the room at the new device");
  await page.evaluate(`document.querySelector(${JSON.stringify(row)}).click()`);
  await until(async () => page.evaluate(`[...document.querySelectorAll(".zorv-message")].some((m) => m.textContent.includes("Agenda: the release"))`),
    Date.now() + 20_000, "the earlier message at the new device");
  await page.screenshot("program-new-device-history.png");
});
