// Two programs call each other in an encrypted room made through Ada's page: the media keys
// travel only as encrypted to-device messages, Ada's tone and test camera reach Bob decrypted,
// the media server only ever sees frames sealed by the frame cryptor, and closing Bob's call
// panel drops him from the call at once.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { CAMERA_REGIONS, TONE_HZ, cameraShown, endCall, framesAtServer, startCall, startCallWorld, toneHeard } from "./callWorld.mjs";

let world;
before(async () => {
  world = await startCallWorld();
});
after(() => world?.stop());

test("a call in an encrypted room: keys by encrypted to-device messages, sound and camera pass, the server sees only sealed frames", { timeout: 150_000 }, async (t) => {
  const { ada, bob } = world.people;
  const { hs } = world;
  const roomId = await ada.createEncryptedRoom("Huddle", bob);
  await bob.acceptInvite(roomId);
  const room = hs.state.rooms.get(roomId);
  assert.ok(room.state.has("m.room.encryption\u0000"), "the room is encrypted");
  const sentBefore = hs.state.log.length;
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
  const sends = hs.state.log.slice(sentBefore).filter((line) => line.startsWith("PUT /_matrix/client/v3/sendToDevice/"));
  assert.ok(sends.some((line) => line.includes("/sendToDevice/m.room.encrypted/")), "keys went as encrypted to-device messages");
  assert.ok(!sends.some((line) => line.includes("zorv.call.encryption_keys")), "keys never travel in the clear");

  await Promise.all([ada.page.screenshot("program-call-encrypted-ada.png"), bob.page.screenshot("program-call-encrypted-bob.png")]);
  // Closing the call's panel drops Bob from the media server at once.
  await endCall(room, bob, ada, "close");
});
