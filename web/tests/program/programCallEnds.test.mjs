// A program killed in the middle of a call leaves no call behind: where the homeserver has
// delayed events, it empties the dead device's membership itself within seconds and the room
// shows no call; where it has none, the membership stays until that account's program starts
// again, which empties it.
import assert from "node:assert/strict";
import { after, test } from "node:test";
import {
  killProgram, memberships, restartProgram, sharedRoom, startCall, startCallWorld, tileOf, untilSessionKept,
} from "./callWorld.mjs";
import { until } from "./programHarness.mjs";

const worlds = [];
after(async () => {
  for (const world of worlds) await world.stop();
});

const keyOf = (person) => `_${person.userId}_${person.deviceId}`;
const held = (room, person) => memberships(room).find((m) => m.key === keyOf(person))?.content ?? null;
const inCall = (room, person) => typeof held(room, person)?.device_id === "string";
const noCallAt = (person, room) => person.until(`document.querySelector("[data-zorv-call]")?.textContent.trim() === "Call"
  && !document.querySelector('.zorv-room-row[data-room-id=${JSON.stringify(room.id)}] [data-zorv-call-mark]')`, "the room without a call", 30_000);

test("killed in a call on a server with delayed events: its membership is emptied within 30 s and the room shows no call", { timeout: 150_000 }, async () => {
  const world = await startCallWorld();
  worlds.push(world);
  const { ada, bob } = world.people;
  const room = sharedRoom(world, "Lighthouse");
  await ada.openRoom(room.id);
  await bob.openRoom(room.id);
  await startCall(room, ada, bob);
  // Ada goes; Bob stays on alone, then dies.
  await ada.clickInCall("leave");
  await until(() => !inCall(room, ada), Date.now() + 10_000, "Ada's membership emptied");
  await ada.until(`document.querySelector("[data-zorv-call]")?.textContent.trim() === "Join call"`, "Join call beside Bob");
  // Alive, Bob's device keeps restarting its delayed leave, well past the leave's own delay.
  const leaveOf = () => [...world.hs.state.delayed.pending.values()].find((e) => e.sender === bob.userId && e.stateKey === keyOf(bob));
  await until(() => leaveOf()?.restarts >= 4, Date.now() + 40_000, "Bob's delayed leave restarted");
  assert.ok(inCall(room, bob), "Bob's membership held while his program lives");
  const killed = Date.now();
  await killProgram(bob);
  await until(() => !inCall(room, bob), killed + 30_000, "Bob's membership emptied by the server");
  assert.deepEqual(held(room, bob), {});
  await noCallAt(ada, room);
  assert.ok(Date.now() - killed < 30_000, `the call was gone ${Date.now() - killed} ms after the kill`);
});

test("killed in a call on a server without delayed events: its next start empties its membership", { timeout: 280_000 }, async () => {
  const world = await startCallWorld(["ada", "bob"], { homeserver: { delayedEvents: false } });
  worlds.push(world);
  const { ada, bob } = world.people;
  const room = sharedRoom(world, "Old mill");
  await ada.openRoom(room.id);
  await bob.openRoom(room.id);
  await startCall(room, ada, bob);
  await bob.clickInCall("leave");
  await until(() => !inCall(room, bob), Date.now() + 10_000, "Bob's membership emptied");
  await ada.untilFrame(`!${tileOf(bob)}`, "Bob's tile gone");
  await untilSessionKept(ada);
  assert.ok(inCall(room, ada));
  const device = ada.deviceId;
  await killProgram(ada);
  // Nothing else empties it: Bob's room still shows the call it cannot know is gone.
  await bob.until(`document.querySelector("[data-zorv-call]")?.textContent.trim() === "Join call"`, "Join call beside Ada's membership");
  assert.ok(inCall(room, ada));

  await restartProgram(world, ada);
  assert.equal(ada.deviceId, device, "the same device, signed in with its kept session");
  assert.equal(await ada.evaluate(`JSON.parse(localStorage.getItem("mx_session_v3"))[${JSON.stringify(ada.userId)}].secrets`), "keychain",
    "its secrets came from the keyring");
  await until(() => !inCall(room, ada), Date.now() + 30_000, "Ada's membership emptied by her program's start");
  assert.deepEqual(held(room, ada), {});
  await noCallAt(bob, room);
});
