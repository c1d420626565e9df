// Three programs in an encrypted call; the third leaves. The two who stay make new keys without
// it, each sending its own before using it: neither program finds the other's media
// undecryptable at any moment while the new keys go out and come into use. (What the speakers
// play meanwhile is recorded and told, not judged: the sound of a three-way call that shrinks to
// two stops for reasons of its own, in an unencrypted call too.)
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { callRecord, recordCall, undecryptableEvents } from "./callRecords.mjs";
import { TILE_LIMIT, TONE_HZ, memberships, sharedRoom, startCall, startCallWorld, tileOf, toneHeard } from "./callWorld.mjs";
import { analyseSteady } from "./pulse.mjs";
import { until } from "./programHarness.mjs";

let world;
before(async () => {
  world = await startCallWorld(["ada", "bob", "carol"]);
});
after(() => world?.stop());

// Records `person`'s speakers in half-second stretches for `ms`; the stretches without the tone.
async function gaps(person, ms) {
  const missed = [];
  for (const end = Date.now() + ms; Date.now() < end;) {
    const heard = analyseSteady(await person.pulse.record(500), TONE_HZ);
    if (!toneHeard(heard)) missed.push(heard);
  }
  return missed;
}

test("the third leaves an encrypted call: the two who stay make new keys, and decrypt each other throughout", { timeout: 200_000 }, async (t) => {
  const { ada, bob, carol } = world.people;
  const room = sharedRoom(world, "Trio");
  world.hs.state.append(room, ada.userId, "m.room.encryption", { algorithm: "m.megolm.v1.aes-sha2" }, { stateKey: "" });
  for (const person of [ada, bob, carol]) {
    await person.openRoom(room.id);
    await recordCall(person);
  }
  await startCall(room, ada, bob);
  await carol.until(`document.querySelector("[data-zorv-call]")?.textContent.trim() === "Join call"`, "Join call at Carol's");
  await carol.clickCall();
  await carol.untilJoined();
  for (const [who, of] of [[ada, carol], [bob, carol], [carol, ada], [carol, bob]]) await who.untilFrame(`!!${tileOf(of)}`, `${of.name}'s tile`, TILE_LIMIT);
  const tones = [ada.pulse.tone(TONE_HZ), bob.pulse.tone(TONE_HZ)];
  try {
    await bob.hear(toneHeard, "Ada's tone at Bob's", 30_000);
    await ada.hear(toneHeard, "Bob's tone at Ada's", 30_000);
    const seen = await Promise.all([ada, bob].map(async (person) => (await callRecord(person)).events.length));
    const sentBefore = world.hs.state.log.length;
    await carol.clickInCall("leave");
    await until(() => !memberships(room).find((m) => m.key === `_${carol.userId}_${carol.deviceId}`)?.content.device_id, Date.now() + 10_000, "Carol's membership emptied");
    // While the new keys go out and come into use (a few seconds each), and a while after.
    const [adaMissed, bobMissed] = await Promise.all([gaps(ada, 12_000), gaps(bob, 12_000)]);
    t.diagnostic(`half-second stretches without the other's tone after Carol left: Ada ${adaMissed.length}, Bob ${bobMissed.length} of 24`);
    const sends = world.hs.state.log.slice(sentBefore).filter((line) => line.startsWith("PUT /_matrix/client/v3/sendToDevice/"));
    assert.ok(sends.length >= 2, `each who stayed sent a new key (${sends.length} messages to devices)`);
    for (const [i, person] of [ada, bob].entries()) {
      const later = (await callRecord(person)).events.slice(seen[i]);
      t.diagnostic(`${person.name}'s undecryptable events after Carol left: ${JSON.stringify(undecryptableEvents({ events: later }))}`);
      assert.deepEqual(undecryptableEvents({ events: later }).filter(([, undecryptable]) => undecryptable), [], `${person.name}'s program decrypted throughout`);
    }
  } finally {
    for (const tone of tones) await tone.stop();
  }
  await bob.clickInCall("leave");
  await ada.clickInCall("leave");
  await until(() => memberships(room).every((m) => !m.content.device_id), Date.now() + 10_000, "the memberships emptied");
});
