// Two programs in an encrypted call whose media keys travel in the Matrix call convention's form:
// each keeping to that form alone, as another Matrix call client does, and a program of this
// version beside one of the last version (made by a setting: it sends and reads only the form it
// had), each way round. In every case each hears the other's tone decrypted, the keys went only
// as encrypted to-device messages, and the program ends up decrypting everyone.
import assert from "node:assert/strict";
import { after, afterEach, before, test } from "node:test";
import { callRecord, recordCall, undecryptableEvents } from "./callRecords.mjs";
import { TONE_HZ, endCall, startCall, startCallWorld, toneHeard } from "./callWorld.mjs";

const FORM_SETTING = "zorv.callKeysForm";

let world;
let roomId;
before(async () => {
  world = await startCallWorld();
  const { ada, bob } = world.people;
  roomId = await ada.createEncryptedRoom("Key forms", bob);
  await bob.acceptInvite(roomId);
  await Promise.all([recordCall(ada), recordCall(bob)]);
});
after(() => world?.stop());
afterEach(async () => {
  const people = Object.values(world?.people ?? {});
  for (const person of people) {
    await person.evaluate(`localStorage.removeItem(${JSON.stringify(FORM_SETTING)})`).catch(() => {});
    if ((await person.callButtonText().catch(() => "Call")) !== "Call") await person.clickInCall("leave").catch(() => {});
  }
  for (const person of people)
    await person.until(`document.querySelector("[data-zorv-call]")?.textContent.trim() === "Call"`, `${person.name}'s room offering a new call`, 15_000).catch(() => {});
});

// Each case: the form Ada's program keeps to and Bob's (null: this version's, which reads both).
for (const [what, forms] of [
  ["both in the convention's form only", { ada: "convention", bob: "convention" }],
  ["Ada's program of the last version, Bob's of this one", { ada: "old", bob: null }],
  ["Ada's program of this version, Bob's of the last one", { ada: null, bob: "old" }],
]) {
  test(`keys in an encrypted call, ${what}: each hears the other decrypted`, { timeout: 150_000 }, async (t) => {
    const { ada, bob } = world.people;
    const room = world.hs.state.rooms.get(roomId);
    for (const person of [ada, bob])
      if (forms[person.name]) await person.evaluate(`localStorage.setItem(${JSON.stringify(FORM_SETTING)}, ${JSON.stringify(forms[person.name])})`);
    const seen = await Promise.all([ada, bob].map(async (person) => (await callRecord(person)).events.length));
    const sentBefore = world.hs.state.log.length;
    await startCall(room, ada, bob);
    // One at a time, so that neither's echo canceller takes the other's tone for its echo.
    for (const [speaker, hearer] of [[ada, bob], [bob, ada]]) {
      const tone = speaker.pulse.tone(TONE_HZ);
      try {
        await hearer.hear(toneHeard, `${speaker.name}'s tone at ${hearer.name}'s speakers, decrypted`, 30_000);
      } finally {
        await tone.stop();
      }
    }
    const sends = world.hs.state.log.slice(sentBefore).filter((line) => line.startsWith("PUT /_matrix/client/v3/sendToDevice/"));
    assert.ok(sends.length > 0 && sends.every((line) => line.includes("/sendToDevice/m.room.encrypted/")), `keys only encrypted: ${JSON.stringify(sends)}`);
    for (const [i, person] of [ada, bob].entries()) {
      const said = undecryptableEvents({ events: (await callRecord(person)).events.slice(seen[i]) });
      t.diagnostic(`${person.name}'s undecryptable events: ${JSON.stringify(said)}`);
      assert.notDeepEqual(said.at(-1)?.[1], true, `${person.name}'s program decrypts`);
    }
    await endCall(room, bob, ada, "leave");
  });
}
