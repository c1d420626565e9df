// Three programs in an encrypted call; the third leaves. The two who stay make new keys without
// it, each sending its own before using it: neither program finds the other's media
// undecryptable at any moment, nor goes without the other's voice, while the new keys go out
// and come into use.
import assert from "node:assert/strict";
import { performance } from "node:perf_hooks";
import { after, before, test } from "node:test";
import { callRecord, recordCall, undecryptableEvents } from "./callRecords.mjs";
import { TILE_LIMIT, memberships, sharedRoom, startCall, tileOf } from "./callWorld.mjs";
import { startGroupWorld } from "./groupCall.mjs";
import { GROUP_TONES, machineMade } from "./groupHearing.mjs";
import { startProbe } from "./machineProbe.mjs";
import { RATE, analyseSteady } from "./pulse.mjs";
import { until } from "./programHarness.mjs";

let world;
// Each plays a tone of their own from the start (two voices on one pitch would be each
// other's echo to the echo canceller).
before(async () => {
  world = await startGroupWorld(["ada", "bob", "cy"]);
});
after(() => world?.stop());

// A remote voice is heard while its tone is at least a third of what the speakers play: one of
// two voices, or the last of a leaver's beside it.
const oneOfTwo = ({ rms, share }) => rms > 0.01 && share > 0.3;

const STRETCH = 500;

// Records `person`'s speakers in half-second stretches for `ms`; the stretches without the tone
// of `other`, each with when it was recorded (performance.now()) and how much of it the recorder
// delivered.
async function gaps(person, other, ms, check = oneOfTwo) {
  const missed = [];
  for (const end = Date.now() + ms; Date.now() < end;) {
    const from = performance.now();
    const samples = await person.pulse.record(STRETCH);
    const heard = analyseSteady(samples, GROUP_TONES[other.name]);
    if (!check(heard)) missed.push({ ...heard, from, to: performance.now(), recorded: samples.length / RATE });
  }
  return missed;
}

// The stretches of `missed` that say something of the call: not those that fell in a stall of
// the whole machine (`stalls`, from the probe: the programs' network threads, at this priority,
// had no turn then either), nor those the recorder delivered less than three quarters of (it
// was held up itself, and a stretch of the tone's windows is too short to tell).
function judged(missed, stalls) {
  return missed.filter(({ from, to, recorded }) => recorded >= (0.75 * STRETCH) / 1000 && !machineMade(stalls, from, to));
}

// Waits until `person` hears the tone of `other` as one of two remote voices.
async function hears(person, other, limit) {
  for (const end = Date.now() + limit; Date.now() < end;) if ((await gaps(person, other, 1)).length === 0) return;
  throw new Error(`${person.name} did not hear ${other.name}'s tone`);
}

test("the third leaves an encrypted call: the two who stay make new keys, and decrypt and hear each other throughout", { timeout: 200_000 }, async (t) => {
  const { ada, bob, cy } = world.people;
  const room = sharedRoom(world, "Trio");
  world.hs.state.append(room, ada.userId, "m.room.encryption", { algorithm: "m.megolm.v1.aes-sha2" }, { stateKey: "" });
  for (const person of [ada, bob, cy]) {
    await person.openRoom(room.id);
    await recordCall(person);
  }
  await startCall(room, ada, bob);
  await cy.until(`document.querySelector("[data-zorv-call]")?.textContent.trim() === "Join call"`, "Join call at Cy's");
  await cy.clickCall();
  await cy.untilJoined();
  for (const [who, of] of [[ada, cy], [bob, cy], [cy, ada], [cy, bob]]) await who.untilFrame(`!!${tileOf(of)}`, `${of.name}'s tile`, TILE_LIMIT);
  await hears(bob, ada, 30_000);
  await hears(ada, bob, 30_000);
  const seen = await Promise.all([ada, bob].map(async (person) => (await callRecord(person)).events.length));
  const sentBefore = world.hs.state.log.length;
  const probe = startProbe();
  t.after(() => probe.stop());
  await cy.clickInCall("leave");
  await until(() => !memberships(room).find((m) => m.key === `_${cy.userId}_${cy.deviceId}`)?.content.device_id, Date.now() + 10_000, "Cy's membership emptied");
  // While the new keys go out and come into use (a few seconds each), and a while after; the
  // first stretch may still hold the last of Cy's voice.
  const [adaMissed, bobMissed] = await Promise.all([gaps(ada, bob, 12_000), gaps(bob, ada, 12_000)]);
  t.diagnostic(`stalls of the machine: ${JSON.stringify(probe.stalls.map(([from, to]) => [Math.round(from), Math.round(to - from)]))}`);
  t.diagnostic(`stretches without the other's tone, judged or not: ${JSON.stringify({ ada: adaMissed, bob: bobMissed })}`);
  assert.deepEqual({ ada: judged(adaMissed, probe.stalls), bob: judged(bobMissed, probe.stalls) }, { ada: [], bob: [] }, "half-second stretches without the other's tone after Cy left");
  const sends = world.hs.state.log.slice(sentBefore).filter((line) => line.startsWith("PUT /_matrix/client/v3/sendToDevice/"));
  assert.ok(sends.length >= 2, `each who stayed sent a new key (${sends.length} messages to devices)`);
  for (const [i, person] of [ada, bob].entries()) {
    const later = (await callRecord(person)).events.slice(seen[i]);
    t.diagnostic(`${person.name}'s undecryptable events after Cy left: ${JSON.stringify(undecryptableEvents({ events: later }))}`);
    assert.deepEqual(undecryptableEvents({ events: later }).filter(([, undecryptable]) => undecryptable), [], `${person.name}'s program decrypted throughout`);
  }
  await bob.clickInCall("leave");
  await ada.clickInCall("leave");
  await until(() => memberships(room).every((m) => !m.content.device_id), Date.now() + 10_000, "the memberships emptied");
});
