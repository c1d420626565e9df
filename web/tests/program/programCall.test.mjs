// Two programs call each other through the test media server: Ada clicks Call in a room they
// share, Bob's room shows the call and he joins, each sees the other's tile, Ada's microphone
// tone reaches Bob's speakers, her mute shows and silences her at Bob's, her test camera and a
// window she shares show in her tile at Bob's, and her leaving takes her tile away and empties
// her call membership. The room is not encrypted: the media server sees her media in the clear.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import {
  CAMERA_REGIONS, TONE_HZ, WINDOW_REGIONS, cameraShown, endCall, framesAtServer, openWindow, sharedRoom, silence,
  startCall, startCallWorld, tileOf, toneHeard, windowShown,
} from "./callWorld.mjs";

const SHARED_WINDOW = "Ada's notes";
let world;
before(async () => {
  world = await startCallWorld();
  await openWindow(world, SHARED_WINDOW);
});
after(() => world?.stop());

test("a call between two programs: join, tiles, sound, mute, camera, a shared window, leave", { timeout: 150_000 }, async (t) => {
  const { ada, bob } = world.people;
  const room = sharedRoom(world, "Tea time");
  await ada.openRoom(room.id);
  await bob.openRoom(room.id);
  await startCall(room, ada, bob);

  // Ada's microphone tone reaches Bob's speakers.
  const tone = ada.pulse.tone(TONE_HZ);
  try {
    await bob.hear(toneHeard, "Ada's tone at Bob's speakers");
    await Promise.all([ada.page.screenshot("program-call-ada.png"), bob.page.screenshot("program-call-bob.png")]);

    // Ada mutes: Bob shows her muted and hears nothing of her.
    await ada.clickInCall("microphone");
    await bob.untilFrame(`${tileOf(ada)}?.dataset.muted === "true"`, "Ada shown muted");
    await bob.hear(silence, "silence while Ada is muted");
    await ada.clickInCall("microphone");
    await bob.untilFrame(`${tileOf(ada)}?.dataset.muted === "false"`, "Ada shown unmuted");
    await bob.hear(toneHeard, "Ada's tone again after unmuting");
  } finally {
    await tone.stop();
  }

  // Ada's test camera, then a window of another program, show in her tile on Bob's screen.
  await ada.clickInCall("camera");
  const camera = await bob.untilPicture(ada, "camera", CAMERA_REGIONS, cameraShown, "Ada's camera in her tile at Bob's", "program-call-camera-bob.png");
  t.diagnostic(`Ada's camera at Bob's: ${JSON.stringify(camera)}`);
  await ada.shareWindow(SHARED_WINDOW);
  const shared = await bob.untilPicture(ada, "screen_share", WINDOW_REGIONS, windowShown, "Ada's window in her tile at Bob's", "program-call-share-bob.png");
  t.diagnostic(`Ada's shared window at Bob's: ${JSON.stringify(shared)}`);
  await ada.page.screenshot("program-call-share-ada.png");

  // Without encryption the server sees the media in the clear (its probe tells one from the other).
  const frames = await framesAtServer(world, room.id);
  t.diagnostic(`frames at the media server: ${JSON.stringify(frames)}`);
  assert.ok(frames.audio.sealed * 8 < frames.audio.clear && frames.video.sealed * 8 < frames.video.clear, JSON.stringify(frames));

  await ada.clickInCall("share");
  await ada.clickInCall("camera");
  await bob.untilFrame(`!${tileOf(ada)}?.querySelector(".zorv-call-picture-holder")`, "Ada's pictures gone at Bob's");

  await endCall(room, ada, bob, "leave");
});
